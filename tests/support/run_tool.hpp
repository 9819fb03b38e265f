#pragma once
// Test support: run a program as a real child process and capture its whole outcome.
// Header-only so that any test file can include it.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace ordelt::testing {

struct ToolRun {
  int exitCode = -1;      // the exit status, or 128 + the signal number when killed by one
  bool timedOut = false;  // the child outlived the limit and was killed
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  std::string startError; // why the child could not be started; empty when it ran
};

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// A reader of the child's output that goes away in the middle of the run, as `| head` does:
// once `when` returns true (asked about every 100 ms), the test closes its end of the standard
// output pipe, and of standard error too with `standardError`, and collects nothing more there.
struct OutputCut {
  std::function<bool()> when;
  bool standardError = false;
};

namespace detail {

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available; closes the descriptor at end of output or on a read error.
inline void drain(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    closeFd(fd);
  }
}

} // namespace detail

// Starts `program` (an absolute or relative path, not searched in PATH) with `args` after
// argv[0] = program, in its own process group, standard input from /dev/null, standard output
// and standard error on separate pipes, and the environment of this process with `env` set on
// top. Returns when the child has exited and both pipes are closed. After `timeout` the child's
// process group is killed and timedOut is set. `started`, when given, receives the child's pid
// once it runs (on the calling thread, before any output is read), e.g. for a test that ends the
// child from another thread. `cut` closes the test's end of the output pipes during the run.
// With `terminal` both streams go to one pseudo-terminal instead, as in a terminal window, and
// everything it shows arrives in `out` (the terminal's "\r\n" line ends included).
// Call from one thread at a time.
inline ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                       const EnvOverrides& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const std::function<void(pid_t)>& started = {}, const OutputCut& cut = {},
                       bool terminal = false) {
  ToolRun run;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [k, v] : env)
      overridden = overridden || k == key;
    if (!overridden) envStore.push_back(entry);
  }
  for (const auto& [k, v] : env)
    envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1}; // carries errno when exec fails; closed by a successful exec
  const auto openOutput = [&]() -> bool {
    if (!terminal) return ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(errPipe, O_CLOEXEC) == 0;
    outPipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (outPipe[0] < 0 || ::grantpt(outPipe[0]) != 0 || ::unlockpt(outPipe[0]) != 0) return false;
    const char* name = ::ptsname(outPipe[0]);
    if (name == nullptr) return false;
    outPipe[1] = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (outPipe[1] < 0) return false;
    errPipe[1] = ::fcntl(outPipe[1], F_DUPFD_CLOEXEC, 0);
    return errPipe[1] >= 0;
  };
  if (!openOutput() || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    run.startError = std::string(terminal ? "pseudo-terminal: " : "pipe2: ") + std::strerror(errno);
    for (int* p : {outPipe, errPipe, execPipe}) {
      detail::closeFd(p[0]);
      detail::closeFd(p[1]);
    }
    return run;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    run.startError = std::string("fork: ") + std::strerror(errno);
    for (int* p : {outPipe, errPipe, execPipe}) {
      detail::closeFd(p[0]);
      detail::closeFd(p[1]);
    }
    return run;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(errPipe[1], STDERR_FILENO) < 0) {
      const int e = errno;
      (void)!::write(execPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }

  detail::closeFd(outPipe[1]);
  detail::closeFd(errPipe[1]);
  detail::closeFd(execPipe[1]);

  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(execPipe[0], &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  detail::closeFd(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    run.startError = "execve " + program + ": " + std::strerror(execErrno);
  } else if (started) {
    started(pid);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto killOnce = [&] {
    if (run.timedOut) return;
    run.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  bool outputCut = false;
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    if (!outputCut && cut.when && cut.when()) {
      outputCut = true;
      detail::closeFd(outPipe[0]);
      if (cut.standardError) detail::closeFd(errPipe[0]);
      if (outPipe[0] < 0 && errPipe[0] < 0) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killOnce();
      // The group is gone, but a stray holder of a pipe must not keep the test waiting.
      if (left < -std::chrono::seconds(5)) break;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) detail::drain(outPipe[0], run.out);
    if (fds[1].revents != 0) detail::drain(errPipe[0], run.err);
  }
  detail::closeFd(outPipe[0]);
  detail::closeFd(errPipe[0]);

  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) killOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.exitCode = 128 + WTERMSIG(status);
  }
  return run;
}

} // namespace ordelt::testing
