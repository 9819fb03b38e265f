#pragma once
// Background work, each task on a thread of its own, owned by one set: tasks that have finished
// are joined when the next one starts, and every task is joined by wait() or when the set is
// destroyed, so that no task outlives what it uses.
//
// Threads: start, running and wait may be called from any thread, a task of the set included
// (a task may start another), except that wait, and destruction, never from a task of the set:
// it would wait for itself.

#include "core/error.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace ordelt {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Asks every running task to stop through its token, then joins them all.
  ~TaskSet();

  // Runs `work` on a new thread. The error, with the system's reason as its text, when no thread
  // could be started; `work` has not run then.
  Status start(std::function<void()> work);
  // The same for work that can end early: its token is asked to stop when the set is destroyed.
  Status startStoppable(std::function<void(std::stop_token)> work);

  // Tasks whose work has not returned yet.
  std::size_t running();

  // Joins every task, including those that tasks start meanwhile; returns when none is left.
  void wait();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished; // set as the task's last act
    std::jthread thread;
  };

  void joinAll(bool askToStop);

  std::mutex mu_; // guards tasks_ only; never held while joining
  std::vector<Task> tasks_;
};

} // namespace ordelt
