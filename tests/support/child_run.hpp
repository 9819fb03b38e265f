#pragma once
// Reading a test's child process to its end: everything it wrote on its one output pipe, then
// its collected status and exit code.

#include "platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ordelt::testing {

struct ChildRun {
  int pid = 0;
  std::string output; // standard output and error as they arrived on the one pipe
  Status status;
  std::optional<int> exitCode;
};

// Reads in pieces of `chunk` bytes (small ones make output arrive in several reads) until the
// pipe ends, that is until every writer, grandchildren included, is gone; then collects the
// child. A failed read is kept in the output as "<read failed: …>"; a child still running after
// `limit` is ended, and the test fails.
inline ChildRun readChildToEnd(ChildProcess& child, std::size_t chunk = 4096,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  ChildRun done;
  done.pid = child.pid();
  std::vector<char> buffer(chunk);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child did not end; output so far:\n" << done.output;
      child.terminate();
      break;
    }
    Result<ProcessRead> read = child.read(buffer.data(), buffer.size(), 200);
    if (!read) {
      done.output += "<read failed: " + read.error().text() + ">";
      break;
    }
    done.output.append(buffer.data(), read->bytes);
    if (read->ended) break;
  }
  done.status = child.wait();
  done.exitCode = child.exitCode();
  return done;
}

// Reads a running child's output until a whole line starting with `prefix` has arrived, and
// returns the rest of that line ("\r" dropped). Nothing when the child's output ended first or
// `limit` passed; `seen` then holds what it wrote, for the failure message.
inline std::optional<std::string>
readLineStartingWith(ChildProcess& child, const std::string& prefix, std::string& seen,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t start = 0; start < seen.size();) {
      const std::size_t end = seen.find('\n', start);
      if (end == std::string::npos) break;
      if (seen.compare(start, prefix.size(), prefix) == 0) {
        std::string rest = seen.substr(start + prefix.size(), end - start - prefix.size());
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        return rest;
      }
      start = end + 1;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    Result<ProcessRead> read = child.read(buffer, sizeof buffer, 200);
    if (!read || read->ended) return std::nullopt;
    seen.append(buffer, read->bytes);
  }
}

} // namespace ordelt::testing
