/*
 * Runs each piece of work on its own std::jthread and lists the threads until they are joined. A
 * flag shared by thread and list entry tells when the work has returned, so start can pick out
 * finished threads, and running can count the others, without waiting for work in progress.
 */
#include "core/task_set.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace ordelt {

TaskSet::~TaskSet() {
  joinAll(true);
}

Status TaskSet::start(std::function<void()> work) {
  // Plain work never sees the stop token, so destroying the set waits until it returns by itself.
  return startStoppable([work = std::move(work)](std::stop_token) { work(); });
}

Status TaskSet::startStoppable(std::function<void(std::stop_token)> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
  try {
    thread = std::jthread([work = std::move(work), finished](std::stop_token stop) {
      work(std::move(stop));
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  std::vector<Task> ended;
  {
    std::lock_guard lock(mu_);
    auto done = std::partition(tasks_.begin(), tasks_.end(),
                               [](const Task& t) { return !t.finished->load(); });
    std::move(done, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(done, tasks_.end());
    tasks_.push_back({std::move(finished), std::move(thread)});
  }
  // `ended` is joined here, outside the lock; each of them is past its work already.
  return std::nullopt;
}

std::size_t TaskSet::running() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                                [](const Task& t) { return !t.finished->load(); }));
}

void TaskSet::wait() {
  joinAll(false);
}

// Joining happens without the lock, so a task may start another meanwhile; the next round collects
// it.
void TaskSet::joinAll(bool askToStop) {
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    // All are asked before the first join, so they wind down side by side.
    if (askToStop) {
      for (Task& t : all)
        t.thread.request_stop();
    }
    for (Task& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

} // namespace ordelt
