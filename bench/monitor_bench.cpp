// Serial monitor throughput: a writer pushes device output (ASCII and Cyrillic lines) into a
// pseudo-terminal as fast as it takes it, and either the program's monitor (App::Connect, with
// the session records of a real engine) or pyserial's miniterm reads it.
//
// Usage: monitor_bench ordelt|ordelt-bare|miniterm SECONDS WORKDIR
// ordelt-bare is the monitor without an engine: events only, no session records.
// Prints one line: name bytes_written bytes_delivered bytes_logged seconds cpu_seconds
// (bytes_logged is the device text in session.log without its line ends; "-" for miniterm).
#include "app/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

using namespace ordelt;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string deviceOutput() {
  const std::string ascii = "I (123456) can: frame 0x123 len 8 data 01 02 03 04 05 06 07 08\r\n";
  const std::string cyrillic = "[CAN] Шина запущена, 500 кбит/с; температура платы 36.6 °C\r\n";
  std::string block;
  while (block.size() < 64 * 1024)
    block += ascii + cyrillic;
  return block;
}

struct Pty {
  int master = -1;
  std::string slave;
};

Pty openPty() {
  Pty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
    std::perror("posix_openpt");
    std::exit(1);
  }
  p.slave = ::ptsname(p.master);
  return p;
}

// Writes the block round and round for `seconds`; returns the bytes written and the writer
// thread's own CPU time through `cpu`.
std::size_t feed(int master, double seconds, double& cpu) {
  const std::string block = deviceOutput();
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::size_t written = 0;
  std::size_t at = 0;
  // Past the deadline only the line in progress is finished, so that no letter is left cut; a
  // reader that stopped reading (or died) ends the feed a little later instead of never.
  const auto giveUp = deadline + std::chrono::seconds(5);
  while (Clock::now() < deadline || (at != 0 && block[at - 1] != '\n' && Clock::now() < giveUp)) {
    pollfd fd{master, POLLOUT, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    const std::size_t lineEnd = block.find('\n', at) + 1;
    const std::size_t want = Clock::now() < deadline ? block.size() - at : lineEnd - at;
    const ssize_t n = ::write(master, block.data() + at, want);
    if (n <= 0) continue;
    written += static_cast<std::size_t>(n);
    at = (at + static_cast<std::size_t>(n)) % block.size();
  }
  rusage self{};
  ::getrusage(RUSAGE_THREAD, &self);
  cpu = cpuSeconds(self);
  return written;
}

std::size_t crlfBytes(std::size_t written) {
  const std::string block = deviceOutput();
  std::size_t perBlock = 0;
  for (char c : block)
    perBlock += (c == '\r' || c == '\n');
  std::size_t total = (written / block.size()) * perBlock;
  for (std::size_t i = 0; i < written % block.size(); ++i) {
    total += (block[i] == '\r' || block[i] == '\n');
  }
  return total;
}

// Counts the device text that reaches the page.
class CountingShell : public ShellContext {
 public:
  std::atomic<std::size_t> delivered{0};
  void emitEvent(const std::string& name, const JsonValue& payload) override {
    if (name != "serial:data") return;
    delivered += std::get<std::string>(payload.storage()).size();
  }
  void logInfo(const std::string&) override {}
  void logError(const std::string& line) override { std::cerr << line << '\n'; }
};

int runOrdelt(double seconds, const std::string& work, bool records) {
  auto app = App::NewApp([&](EmitFn emit) -> Result<std::unique_ptr<operationEngine>> {
    if (!records) return fail("left out");
    EngineOptions options;
    options.emit = std::move(emit);
    options.sessionRoot = work + "/records";
    return operationEngine::create(std::move(options));
  });
  if (records && app->engine() == nullptr) {
    std::cerr << "no engine\n";
    return 1;
  }
  auto shell = std::make_shared<CountingShell>();
  app->startup(shell);
  Pty pty = openPty();

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  if (Status s = app->Connect(pty.slave, 4000000)) {
    std::cerr << s->text() << '\n';
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  double writerCpu = 0;
  const std::size_t written = feed(pty.master, seconds, writerCpu);
  const auto drainUntil = Clock::now() + std::chrono::seconds(5);
  while (shell->delivered < written && Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)app->Disconnect();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double cpu = cpuSeconds(after) - cpuSeconds(before) - writerCpu;

  std::string logged = "-";
  if (records) {
    std::ifstream log(app->engine()->records().currentSessionDir() + "/session.log");
    std::size_t bytes = 0;
    for (std::string line; std::getline(log, line);) {
      const std::size_t tag = line.find("] [device] ");
      if (tag != std::string::npos) bytes += line.size() - tag - 11;
    }
    logged = std::to_string(bytes);
  }
  std::cout << (records ? "ordelt " : "ordelt-bare ") << written << ' ' << shell->delivered << ' '
            << logged << ' ' << elapsed << ' ' << cpu << " " << crlfBytes(written) << '\n';
  ::close(pty.master);
  return 0;
}

bool hasOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    char target[256];
    const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) return true;
  }
  return false;
}

int runMiniterm(double seconds, const std::string& work) {
  Pty pty = openPty();
  Pty console = openPty(); // miniterm insists on a terminal as its standard input
  const std::string outPath = work + "/miniterm.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(console.slave.c_str(), O_RDWR);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((work + "/miniterm.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The full path as argv[0] too: Python finds its own library from argv[0], and a bare
    // "python3" would be looked up in PATH, where another Python without pyserial may come first.
    ::execl("/usr/bin/python3", "/usr/bin/python3", "-m", "serial.tools.miniterm", "--raw", "-q",
            pty.slave.c_str(), "115200", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !hasOpen(pid, pty.slave); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its line settings first
  const auto start = Clock::now();
  double writerCpu = 0;
  const std::size_t written = feed(pty.master, seconds, writerCpu);
  struct stat st {};
  const auto drainUntil = Clock::now() + std::chrono::seconds(5);
  while (::stat(outPath.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) < written &&
         Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage child{};
  ::wait4(pid, &status, 0, &child);
  ::stat(outPath.c_str(), &st);
  std::cout << "miniterm " << written << ' ' << st.st_size << " - " << elapsed << ' '
            << cpuSeconds(child) << " -\n";
  ::close(pty.master);
  ::close(console.master);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: monitor_bench ordelt|ordelt-bare|miniterm SECONDS WORKDIR\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  const double seconds = std::atof(argv[2]);
  if (mode == "ordelt") return runOrdelt(seconds, argv[3], true);
  if (mode == "ordelt-bare") return runOrdelt(seconds, argv[3], false);
  if (mode == "miniterm") return runMiniterm(seconds, argv[3]);
  std::cerr << "unknown mode " << mode << '\n';
  return 2;
}
