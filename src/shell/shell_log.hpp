#pragma once
// The shell's own log on standard error. App logs some of its lines while it holds its lock (the
// monitor's open), and a write to standard error can stop for as long as its reader wants: a
// console in which the user selects text, a pipe nobody reads. So the lines go to a writer thread,
// and whoever logs never waits for the stream.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ordelt {

// One line on standard error, "[info] " or "[error] " first (`level` is "info" or "error"), line
// breaks made spaces, written in the order of the calls by the process's one ShellLogWriter.
// Lines still waiting when the program ends normally are written first, for at most
// ShellLogWriter::kExitWait.
void writeShellLog(const char* level, const std::string& text);

// Lines handed to `write` on a thread of its own, one call per line, in the order they came.
// Threads: add and drain may be called from any thread; `write` runs on the writer's thread only.
class ShellLogWriter {
 public:
  // What may wait in all before a line is dropped, so that a reader that never reads costs a
  // bounded amount of memory.
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;
  // How long the program's end waits for lines still to be written.
  static constexpr std::chrono::milliseconds kExitWait{2000};

  explicit ShellLogWriter(std::function<void(const std::string&)> write);
  // Writes what is still waiting, however long `write` takes.
  ~ShellLogWriter();
  ShellLogWriter(const ShellLogWriter&) = delete;
  ShellLogWriter& operator=(const ShellLogWriter&) = delete;

  // Never waits for `write`; the line is dropped when kMaxPendingBytes are already waiting.
  void add(std::string line);
  // Waits until every line added so far has been written, at most `most`; whether they were.
  bool drain(std::chrono::milliseconds most);

 private:
  void run();

  std::function<void(const std::string&)> write_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> pending_; // guarded by mu_
  std::size_t pendingBytes_ = 0;    // guarded by mu_
  bool writing_ = false;            // guarded by mu_: a line taken from pending_ is being written
  bool stopping_ = false;           // guarded by mu_
  std::jthread thread_;
};

} // namespace ordelt
