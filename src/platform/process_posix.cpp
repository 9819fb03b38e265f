#include "platform/child_lifetime.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ordelt {

namespace {

// Owns the spawn attribute objects so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<std::string> buildEnvironment(const EnvironmentEntries& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : extra) {
      if (key == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra)
    env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items)
    out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

Status describeExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string name = descr ? descr : "signal " + std::to_string(sig);
    if (!name.empty()) {
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("unexpected wait status " + std::to_string(status));
}

// Every process id /proc shows.
std::vector<pid_t> listProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && end != entry->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// The parent of `pid` as /proc/<pid>/stat tells it; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so the last ")" ends it.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// Whether `pid` has a descriptor open on the pipe whose /proc link reads `pipeLink`.
bool holdsPipe(pid_t pid, const std::string& pipeLink) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  char target[64];
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == pipeLink) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

// A process held by a pidfd, so that a signal sent later cannot reach a process that took its
// id in between. Where the system has no pidfds the id itself is kept.
class PinnedProcess {
 public:
  explicit PinnedProcess(pid_t pid) : pid_(pid) {
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    usable_ = fd_ >= 0 || errno == ENOSYS;
  }
  ~PinnedProcess() {
    if (fd_ >= 0) close(fd_);
  }
  PinnedProcess(PinnedProcess&& other) noexcept
      : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)), usable_(other.usable_) {}
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  PinnedProcess& operator=(PinnedProcess&&) = delete;

  // False when the process was gone before it could be pinned.
  bool usable() const { return usable_; }
  void kill() const {
    if (fd_ >= 0) {
      syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    } else {
      ::kill(pid_, SIGKILL);
    }
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool usable_ = false;
};

// The helpers of `child` that a kill of its process group would miss because they left it
// (setsid, setpgid): every process below the child while it lives, and every other process
// still holding the child's output pipe, which is how a helper of a child that has already
// exited keeps a step waiting. Each is pinned and looked at again before it is kept, so that
// only a process that still is what was found can be signalled.
std::vector<PinnedProcess> findHelpers(pid_t child, const std::string& pipeLink) {
  std::map<pid_t, pid_t> parents;
  for (const pid_t pid : listProcesses()) {
    if (pid != child && pid != getpid()) parents[pid] = parentOf(pid);
  }
  // The process's own parent is read afresh, its ancestors' from the map.
  const auto isBelowChild = [&parents, child](pid_t pid) {
    pid_t parent = parentOf(pid);
    // Bounded: /proc read at different moments could, in theory, show a cycle.
    for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
      if (parent == child) return true;
      const auto above = parents.find(parent);
      if (above == parents.end()) return false;
      parent = above->second;
    }
    return false;
  };
  std::vector<PinnedProcess> helpers;
  for (const auto& entry : parents) {
    const pid_t pid = entry.first;
    const auto isHelper = [&] {
      return isBelowChild(pid) || (!pipeLink.empty() && holdsPipe(pid, pipeLink));
    };
    if (!isHelper()) continue;
    PinnedProcess pinned(pid);
    if (pinned.usable() && isHelper()) helpers.push_back(std::move(pinned));
  }
  return helpers;
}

// How often a read looks at an output file for growth and at the child for its exit.
constexpr auto kOutputFilePoll = std::chrono::milliseconds(20);

// The output of a child that must outlive this program: a file with no name, so that no end of
// ours can break it (a pipe without its reader fails the child's next write, and esptool dies
// of that in the middle of a write) and nothing is left on disk however the program ends. The
// child appends to its own descriptor; ours reads from a position of its own.
Status makeOutputFile(int& reader, int& writer) {
  Result<std::string> dir = makePrivateTempDirectory("ordelt-output-");
  if (!dir) return dir.error();
  const std::string path = joinPath(*dir, "output");
  writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kPrivateFile);
  int code = errno;
  if (writer >= 0) {
    reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    code = errno;
  }
  removeTree(*dir);
  if (writer >= 0 && reader >= 0) return std::nullopt;
  if (writer >= 0) close(std::exchange(writer, -1));
  return Error::fromErrno("open " + path, code);
}

// A read of the output file: what has been appended since the last one; with nothing new, waits
// for more until `timeoutMs` has passed, and gives the end once the child has exited and all it
// wrote has been read. Its exit is looked at before the last look at the file, so that nothing
// written before it is missed.
template <typename Exited>
Result<ProcessRead> readOutputFile(int fd, char* buffer, std::size_t capacity, int timeoutMs,
                                   Exited exited) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const bool gone = exited();
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0) return ProcessRead{static_cast<std::size_t>(n), false};
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno("read", errno));
    if (n == 0 && gone) return ProcessRead{0, true};
    const auto now = std::chrono::steady_clock::now();
    if (timeoutMs >= 0 && now >= deadline) return ProcessRead{};
    std::this_thread::sleep_for(timeoutMs < 0 ? kOutputFilePoll
                                              : std::min<std::chrono::steady_clock::duration>(
                                                    kOutputFilePoll, deadline - now));
  }
}

} // namespace

struct ChildProcess::Native {
  int output = -1;       // the reading end of the pipe or output file; -1 once closed
  bool fromFile = false; // the output goes to a file (the child outlives the program)
  std::string pipeLink;  // how /proc names the pipe ("pipe:[inode]"); set once at the start
};

ChildProcess::ChildProcess(int pid, std::unique_ptr<Native> native)
    : pid_(pid), native_(std::move(native)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const EnvironmentEntries& environment) {
  // Everything is prepared before the spawn: posix_spawn runs the child side itself, so no
  // allocation or lock is ever needed between fork and exec.
  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argStrings);
  std::vector<std::string> envStrings = buildEnvironment(environment);
  std::vector<char*> envp = pointers(envStrings);

  int fds[2];
  const bool fromFile = ChildrenOutliveProgram::active();
  if (fromFile) {
    if (Status failed = makeOutputFile(fds[0], fds[1])) return fail(*failed);
  } else {
    // Close-on-exec, so children started by other threads meanwhile do not keep the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  // Descriptors that some library opened without close-on-exec must not leak into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
  // Dispositions set to "ignore" survive exec; the child gets the ordinary ones.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
    sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(Error::fromErrno("start " + program, rc));
  }
  auto native = std::make_unique<Native>();
  native->output = fds[0];
  native->fromFile = fromFile;
  if (fromFile) return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(native)));
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  if (struct stat pipeStat{}; fstat(fds[0], &pipeStat) == 0) {
    native->pipeLink = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(native)));
}

ChildProcess::~ChildProcess() {
  bool collected;
  {
    std::lock_guard lock(mu_);
    collected = collected_;
  }
  if (!collected) {
    terminate();
    wait();
  }
  closeOutput();
}

Result<ProcessRead> ChildProcess::read(char* buffer, std::size_t capacity, int timeoutMs) {
  const int fd = native_->output;
  if (fd < 0) return ProcessRead{0, true};
  if (native_->fromFile) {
    return readOutputFile(fd, buffer, capacity, timeoutMs, [this] { return hasExited(); });
  }
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return ProcessRead{};
    return fail(Error::fromErrno("poll", errno));
  }
  if (ready == 0) return ProcessRead{};
  const ssize_t n = ::read(fd, buffer, capacity);
  if (n > 0) return ProcessRead{static_cast<std::size_t>(n), false};
  if (n == 0) return ProcessRead{0, true};
  if (errno == EAGAIN || errno == EINTR) return ProcessRead{};
  return fail(Error::fromErrno("read", errno));
}

void ChildProcess::closeOutput() {
  if (native_->output >= 0) close(std::exchange(native_->output, -1));
}

Status ChildProcess::signalLocked(bool wholeGroup) {
  if (collected_) return Error("process already finished");
  // The child was started as leader of a group whose id is its own pid. While it is not
  // collected, that pid cannot be reused, so the signal cannot reach a stranger.
  if (wholeGroup && killpg(pid_, SIGKILL) == 0) return std::nullopt;
  if (::kill(pid_, SIGKILL) == 0) return std::nullopt;
  return Error::fromErrno("kill", errno);
}

Status ChildProcess::terminate() {
  std::lock_guard lock(mu_);
  if (collected_) return Error("process already finished");
  // Found before the group goes, while the child still stands above them.
  const std::vector<PinnedProcess> helpers = findHelpers(pid_, native_->pipeLink);
  Status ended = signalLocked(true);
  for (const PinnedProcess& helper : helpers)
    helper.kill();
  return ended;
}

bool ChildProcess::hasExited() {
  std::lock_guard lock(mu_);
  if (collected_) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_;
}

Status ChildProcess::kill() {
  std::lock_guard lock(mu_);
  return signalLocked(false);
}

Status ChildProcess::wait() {
  {
    std::lock_guard lock(mu_);
    if (collected_) return outcome_;
  }
  // Block without collecting: the child stays a zombie, so terminate and kill from other
  // threads stay safe until the lock below is taken.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard lock(mu_);
    collected_ = true;
    outcome_ = Error::fromErrno("wait", errno);
    return outcome_;
  }
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  collected_ = true;
  outcome_ = r < 0 ? Status(Error::fromErrno("wait", errno)) : describeExit(status);
  if (r >= 0 && WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  return outcome_;
}

std::optional<int> ChildProcess::exitCode() {
  std::lock_guard lock(mu_);
  return exitCode_;
}

} // namespace ordelt
