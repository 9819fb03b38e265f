#include "shell/shell_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ordelt {

ShellLogWriter::ShellLogWriter(std::function<void(const std::string&)> write)
    : write_(std::move(write)) {
  thread_ = std::jthread([this] { run(); });
}

ShellLogWriter::~ShellLogWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ShellLogWriter::add(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (pendingBytes_ + line.size() > kMaxPendingBytes) return;
    pendingBytes_ += line.size();
    pending_.push_back(std::move(line));
  }
  changed_.notify_all();
}

bool ShellLogWriter::drain(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, most, [this] { return pending_.empty() && !writing_; });
}

void ShellLogWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return; // stopping, and everything written
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    pendingBytes_ -= line.size();
    writing_ = true;
    lock.unlock();
    write_(line);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

namespace {

void writeToStandardError(const std::string& line) {
  // One write per line, so that a line never mixes with what others write there.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Never destroyed: its thread may be stuck in a write that never returns, which the process's
// end must not wait for.
ShellLogWriter& processWriter() {
  static ShellLogWriter* writer = [] {
    auto* made = new ShellLogWriter(writeToStandardError);
    (void)std::atexit([] { (void)processWriter().drain(ShellLogWriter::kExitWait); });
    return made;
  }();
  return *writer;
}

} // namespace

void writeShellLog(const char* level, const std::string& text) {
  std::string line = std::string("[") + level + "] " + text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  processWriter().add(std::move(line));
}

} // namespace ordelt
