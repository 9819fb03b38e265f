#pragma once
// Starts the virtual board (tests/support/virtual_board.py; its scenario keys are documented at
// the top of that file) as a child process and stops it again in the destructor.
//
//   TempDir tmp;
//   VirtualBoard board(tmp.path(), R"({"steps": [{"boot": true}, {"can_timeout": true}]})");
//   ASSERT_TRUE(board.ready()) << board.startError();
//   ... open board.port() ...
//   board.waitForStatus("done");
//
// The board's standard input is a pipe held by this object: if the test process dies, the pipe
// closes and the board exits by itself. Its standard error goes to board-stderr.txt in `dir`.
// Use one object from one thread.

#include "support/python.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt::testing {

inline std::string virtualBoardPath() {
  return std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/support/virtual_board.py";
}

class VirtualBoard {
 public:
  // Writes `scenarioJson` into `dir`, starts the board with its link at dir/`linkName` and waits
  // up to `startTimeout` for "ready".
  VirtualBoard(const std::string& dir, const std::string& scenarioJson,
               const std::string& linkName = "ttyBOARD",
               std::chrono::milliseconds startTimeout = std::chrono::seconds(10))
      : port_(dir + "/" + linkName) {
    const std::string scenarioPath = dir + "/" + linkName + "-scenario.json";
    std::ofstream(scenarioPath, std::ios::binary | std::ios::trunc) << scenarioJson;
    start(dir, scenarioPath);
    if (!startError_.empty()) return;
    if (!waitForStatus("ready", startTimeout)) {
      startError_ = "the virtual board did not report ready; its output: " + output_;
    }
  }

  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  ~VirtualBoard() { stop(); }

  bool ready() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }
  // The link that tests open as the port.
  const std::string& port() const { return port_; }

  // Waits until the board prints the status line `line` after the line an earlier wait found
  // (lines in between are passed over); false after `timeout`.
  bool waitForStatus(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (takeLine(line)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd fd{out_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) {
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) {
          output_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(out_);
          out_ = -1;
        }
      }
    }
  }

  // Everything the board has printed on standard output so far (as far as waits have read).
  const std::string& output() const { return output_; }

  // Ends the board at once with SIGKILL, as a crash would: its pseudo-terminal goes with the
  // process, mid-read for whoever has it open. The link is then removed here, as the device
  // node of an unplugged adapter disappears; left in place it could point at a pseudo-terminal
  // that another program opens next under the same number. Reaps the board.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::unlink(port_.c_str());
  }

  // Ends the board (SIGTERM, then SIGKILL after a second) and reaps it. Idempotent.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      bool reaped = false;
      while (!reaped && std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        reaped = done == pid_ || (done < 0 && errno != EINTR);
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
    for (int* fd : {&in_, &out_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  void start(const std::string& dir, const std::string& scenarioPath) {
    const std::string python = pythonInterpreter();
    std::vector<std::string> args = {python, virtualBoardPath(), "--link",
                                     port_,  "--scenario",       scenarioPath};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = dir + "/board-stderr.txt";

    int inPipe[2];
    int outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe2: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe2: ") + std::strerror(errno);
      ::close(inPipe[0]);
      ::close(inPipe[1]);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (::dup2(inPipe[0], STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
          (err >= 0 && ::dup2(err, STDERR_FILENO) < 0)) {
        ::_exit(127);
      }
      ::execv(python.c_str(), argv.data());
      ::execvp(python.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (pid < 0) {
      startError_ = std::string("fork: ") + std::strerror(errno);
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      return;
    }
    pid_ = pid;
    in_ = inPipe[1];
    out_ = outPipe[0];
  }

  // Removes the first complete line equal to `line` from the unread output.
  bool takeLine(const std::string& line) {
    std::size_t start = consumed_;
    for (;;) {
      const std::size_t end = output_.find('\n', start);
      if (end == std::string::npos) return false;
      if (output_.compare(start, end - start, line) == 0 && end - start == line.size()) {
        consumed_ = end + 1;
        return true;
      }
      start = end + 1;
    }
  }

  std::string port_;
  std::string startError_;
  std::string output_;
  std::size_t consumed_ = 0;
  pid_t pid_ = -1;
  int in_ = -1;  // the board's standard input: closing it ends the board
  int out_ = -1; // the board's status lines
};

} // namespace ordelt::testing
