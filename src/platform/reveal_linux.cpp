#include "core/task_set.hpp"
#include "platform/reveal.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <stop_token>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ordelt {

namespace {

// A file URI with every byte outside the unreserved set and "/" percent-encoded, so the path
// can neither end the D-Bus array literal it is placed in nor be read as anything but a path.
std::string fileURI(const std::string& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += kDigits[byte >> 4];
      uri += kDigits[byte & 0x0F];
    }
  }
  return uri;
}

// The threads that collect started helpers. The file manager may stay in the foreground for as
// long as the user keeps it open, so the program's exit does not wait for it: the set's
// destruction at exit asks each collector to stop looking.
TaskSet& helpers() {
  static TaskSet set;
  return set;
}

// Collects `pid` once it has ended, looking again every short while until `stop` is requested.
void collect(pid_t pid, const std::stop_token& stop) {
  constexpr auto kLookAgain = std::chrono::milliseconds(100);
  std::mutex mu;
  std::condition_variable_any idle;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    idle.wait_for(lock, stop, kLookAgain, [] { return false; });
  }
}

// Starts `program` detached from this process's terminal and signals, with its standard
// streams on the null device; a task of helpers() collects it whenever it ends.
Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The page mode blocks the stop signals in its threads; the file manager must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error::fromErrno("start " + program, err);
  // Without a thread the helper still runs; only its exit goes uncollected until this process ends.
  (void)helpers().startStoppable([pid](std::stop_token stop) { collect(pid, stop); });
  return std::nullopt;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // A relative folder must not be taken for an option.
  const std::string folder = path.substr(0, slash);
  return folder[0] == '-' ? "./" + folder : folder;
}

} // namespace

Status revealInFileManager(const std::string& path) {
  const Status shown = startDetached(
      "gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + fileURI(path) + "']", ""});
  if (!shown) return std::nullopt;
  if (Status opened = startDetached("xdg-open", {folderOf(path)})) {
    return Error::wrap("не удалось открыть Проводник: ", *opened);
  }
  return std::nullopt;
}

} // namespace ordelt
