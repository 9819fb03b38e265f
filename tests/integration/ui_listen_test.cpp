// The program serving its page on ORDELT_UI_LISTEN, as a script starts it: the built
// executable, its exit code and its standard error.
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using testing::TempDir;

// A socket bound to a free loopback port; `listening` keeps the port taken.
struct LoopbackPort {
  // The port stays 0 in the zeroed address, which asks the kernel for any free port; getsockname
  // then tells which one it picked.
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listening) ::listen(fd, 1);
  }
  // Closing gives the port back, so the lifetime of the object decides how long the number stays
  // taken.
  ~LoopbackPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Returns a connected socket that the caller must close, or -1. With nobody listening, a loopback
// connect is refused at once instead of waiting, so callers that poll for the program's start
// sleep between tries.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Points the home and configuration folders into the test's own directory and leaves both display
// variables empty, so a run depends on neither the user's settings nor a desktop session.
testing::EnvOverrides environment(const TempDir& home, const std::string& listen) {
  return {{"ORDELT_UI_LISTEN", listen},
          {"HOME", home.path()},
          {"XDG_CONFIG_HOME", home / "config"},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

TEST(UiListen, ARefusedAddressEndsWithItsMessageAndExitCodeOne) {
  TempDir home;
  // Has to live until the loop ends: the last case needs its port still in use when the program
  // tries to open it.
  LoopbackPort taken(true);
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.port);
  struct Case {
    std::string listen;
    std::string message;
  } cases[] = {
      {"0.0.0.0:8080",
       "адрес страницы \"0.0.0.0:8080\": разрешены только адреса loopback (127.0.0.0/8, ::1)"},
      {"192.168.1.20:80",
       "адрес страницы \"192.168.1.20:80\": разрешены только адреса loopback (127.0.0.0/8, ::1)"},
      {"127.0.0.1:65536", "адрес страницы \"127.0.0.1:65536\": неверный порт \"65536\""},
      {"example.com:80", "адрес страницы \"example.com:80\": хост должен быть адресом loopback, а "
                         "не \"example.com\""},
      {takenAddress,
       "не удалось открыть адрес страницы " + takenAddress + ": порт занят или недоступен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    // A program that wrongly accepted an address would go on serving; the limit turns that into a
    // timedOut failure instead of a hang.
    const testing::ToolRun run = testing::runTool(
        ORDELT_TOOL_BINARY, {}, environment(home, c.listen), std::chrono::seconds(60));
    ASSERT_EQ(run.startError, "");
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "Ordelt Tool: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A second program started on the port the first one serves ends at once, as for any port in
// use; it never listens beside the first one and takes its requests.
TEST(UiListen, ASecondProgramOnTheSamePortIsRefused) {
  TempDir home;
  // The two programs get separate homes, so they share the port but no configuration folder.
  TempDir otherHome;
  int port = 0;
  {
    // The inner scope closes this socket before the program starts, since the program must bind
    // the same number itself.
    LoopbackPort free(false);
    port = free.port;
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::atomic<pid_t> first{0};
  testing::ToolRun firstRun;
  // runTool returns only when the program has ended, so the first run needs its own thread. That
  // thread fills firstRun, which may be read only after the join.
  std::jthread serving([&] {
    firstRun = testing::runTool(ORDELT_TOOL_BINARY, {}, environment(home, listen),
                                std::chrono::seconds(60), [&](pid_t pid) { first = pid; });
  });
  bool listening = false;
  // Up to 300 tries 100 ms apart give the program about 30 seconds to start listening.
  for (int i = 0; i < 300 && !listening; ++i) {
    const int fd = connectTo(port);
    listening = fd >= 0;
    if (listening)
      ::close(fd);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening);

  const testing::ToolRun second = testing::runTool(
      ORDELT_TOOL_BINARY, {}, environment(otherHome, listen), std::chrono::seconds(60));
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_EQ(second.err, "Ordelt Tool: не удалось открыть адрес страницы " + listen +
                            ": порт занят или недоступен\n");
  EXPECT_EQ(second.out, "");

  ::kill(first.load(), SIGTERM);
  serving.join();
  EXPECT_EQ(firstRun.exitCode, 0) << firstRun.err;
}

// Clients that trickle their headers in or never send a byte do not keep the program alive
// after SIGTERM.
TEST(UiListen, SigtermEndsTheProgramWhateverClientsDo) {
  TempDir home;
  int port = 0;
  {
    LoopbackPort free(false);
    port = free.port;
  }
  std::atomic<pid_t> child{0};
  std::atomic<bool> serving{false};
  std::chrono::steady_clock::time_point signalledAt;
  // Declared outside the callback, so the callback can return at once while the clients go on
  // beside the running program.
  std::jthread clients;
  const testing::ToolRun run = testing::runTool(
      ORDELT_TOOL_BINARY, {}, environment(home, "127.0.0.1:" + std::to_string(port)),
      std::chrono::seconds(60), [&](pid_t pid) {
        child = pid;
        clients = std::jthread([&, port] {
          std::vector<int> fds;
          // The first connection, fds[0], never sends a byte: it is the silent client, which is
          // why the sending loops below start at index 1.
          for (int i = 0; i < 300 && fds.empty(); ++i) {
            const int fd = connectTo(port);
            if (fd >= 0)
              fds.push_back(fd);
            else
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          // Without a connection there is nothing to test; killing the program lets runTool return
          // early, and `serving`, still false, fails the assertion afterwards.
          if (fds.empty()) {
            ::kill(child, SIGKILL);
            return;
          }
          serving = true;
          for (int i = 0; i < 3; ++i) {
            const int fd = connectTo(port);
            if (fd < 0) continue;
            // Only the request line goes out, and the blank line that ends the headers never
            // follows, so the request stays unfinished. MSG_NOSIGNAL keeps a send to a closed
            // connection from killing the test with SIGPIPE.
            const std::string line = "GET / HTTP/1.1\r\n";
            (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
          }
          // Five rounds of 200 ms keep the headers trickling for about a second before the signal.
          for (int round = 0; round < 5; ++round) {
            for (std::size_t i = 1; i < fds.size(); ++i) {
              (void)!::send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
          signalledAt = std::chrono::steady_clock::now();
          ::kill(child, SIGTERM);
          // They go on trickling until the program has ended.
          for (int round = 0; round < 100 && ::kill(child, 0) == 0; ++round) {
            for (std::size_t i = 1; i < fds.size(); ++i) {
              (void)!::send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            }
            // Signal 0 in the loop's condition delivers nothing and only asks whether the process
            // still exists; 100 rounds of 100 ms cap the wait at about 10 seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          // Closed only after that loop, so it is not the clients' leaving that lets the program
          // end in time.
          for (int fd : fds)
            ::close(fd);
        });
      });
  // Taken before the join, so the time the clients need to wind down does not count towards the
  // program's.
  const auto endedAt = std::chrono::steady_clock::now();
  // The thread writes signalledAt, which is not atomic, so it must have finished before the value
  // is read below.
  clients.join();
  ASSERT_TRUE(serving) << run.err;
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_LT(endedAt - signalledAt, std::chrono::seconds(4));
  // rfind from position 0 can match only at the very start, which makes this a prefix check; the
  // token after it differs from run to run.
  EXPECT_EQ(run.out.rfind("http://127.0.0.1:" + std::to_string(port) + "/?token=", 0), 0u)
      << run.out;
}

} // namespace
} // namespace ordelt
