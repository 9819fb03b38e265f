#pragma once
// Starts tests/support/release_server.py (its scenario format is documented at the top of that
// file) as a child process on 127.0.0.1 and a free port, and stops it when the object goes.
//
//   ReleaseServer server(tmp.path(), {{"/a.bin", ReleaseServer::text("abc")}});
//   ASSERT_TRUE(server.started()) << server.startError();
//   ... server.url("/a.bin") ... server.requests()
//
// The server also exits by itself when this process ends (its stdin closes).

#include "core/text.hpp"
#include "support/python.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ordelt::testing {

// Where the shipped manifest's firmware release is asked for.
inline constexpr const char* kReleasePath = "/repos/ordelt/ordelt-firmware/releases/tags/v2026.3.4";

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers; // in the order sent

  // The value of the first header of that name (any letter case), if sent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      // Equal sizes are checked first because this form of std::equal reads as many characters
      // from `name` as `key` has.
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

class ReleaseServer {
 public:
  using Routes = nlohmann::json; // object: path -> response

  // Writes the scenario into `dir` (the test's temporary directory) and starts the server.
  ReleaseServer(const std::string& dir, const Routes& routes) {
    // Counts the servers of this process, so that two in one directory get separate files:
    // release-server-1.json, then release-server-2.json. The counter has no lock.
    static int serial = 0;
    const std::string stem = dir + "/release-server-" + std::to_string(++serial);
    scenarioPath_ = stem + ".json";
    logPath_ = stem + "-requests.jsonl";
    // The temporary stream is flushed and closed at the end of this statement, so the scenario is
    // complete before the child can read it.
    std::ofstream(scenarioPath_, std::ios::binary) << nlohmann::json{{"routes", routes}}.dump();
    start();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  ~ReleaseServer() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    // After a failed fork `pid_` is -1, and kill() with -1 would signal every process this user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The child gets five seconds to end after SIGTERM, then is killed. Either way it is waited
    // for, so no zombie stays behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      // waitpid returns 0 while the child still runs. An error other than an interruption means
      // there is no child left to wait for.
      if (done == pid_ || (done < 0 && errno != EINTR)) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool started() const { return port_ > 0; }
  const std::string& startError() const { return startError_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    // The log is read from its start on each call; while there is no log file the result is empty.
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const nlohmann::json record = nlohmann::json::parse(line);
      RecordedRequest r;
      r.method = record.at("method").get<std::string>();
      r.path = record.at("path").get<std::string>();
      for (const auto& h : record.at("headers")) {
        r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // --- responses ---
  static nlohmann::json text(const std::string& body, int status = 200) {
    return {{"status", status}, {"body", body}};
  }
  // Any bytes, sent as they are.
  static nlohmann::json binary(const std::string& body) {
    // Sent as hex because a JSON string must be UTF-8, and dump() throws on other bytes.
    return {{"status", 200}, {"body_hex", hexLower(body)}};
  }
  static nlohmann::json json(const nlohmann::json& body, int status = 200) {
    return {{"status", status}, {"body_json", body}};
  }
  static nlohmann::json generated(std::int64_t bytes) {
    return {{"status", 200}, {"body_generate", bytes}};
  }
  static nlohmann::json redirect(const std::string& location, int status = 302) {
    return {{"status", status}, {"headers", {{"Location", location}}}};
  }
  // The body in pieces of `chunkBytes`, each after a pause of `delayMs`.
  static nlohmann::json slow(const std::string& body, int chunkBytes, int delayMs) {
    return {
        {"status", 200}, {"body", body}, {"chunk_bytes", chunkBytes}, {"chunk_delay_ms", delayMs}};
  }

 private:
  void start() {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs the tests start; a stray copy of
    // the stdin write end would hold the server's input open. The copies dup2 makes in the child
    // lack the flag and survive exec.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe2: ") + std::strerror(errno);
      for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    const std::string python = pythonInterpreter();
    const std::string script =
        std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/support/release_server.py";
    // Built before the fork, so that the child only has to call dup2, execvp and _exit, which are
    // safe even if another thread held a lock at that moment. `argv` points into these strings, so
    // they must outlive it.
    std::vector<std::string> argvStore{python,        script,  "--scenario",
                                       scenarioPath_, "--log", logPath_};
    std::vector<char*> argv;
    for (std::string& a : argvStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(inPipe[0], STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (pid_ < 0) {
      startError_ = std::string("fork: ") + std::strerror(errno);
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      return;
    }
    // Held until the destructor; closing it ends the server's input.
    stdinFd_ = inPipe[1];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{outPipe[0], POLLIN, 0};
      // A timeout or an interrupting signal goes back to the top, where the time left is worked
      // out anew, so signals do not stretch the 20 seconds.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
      // End of file means the child has closed its stdout, for example by exiting with 127 when
      // exec failed. It is seen at once only because the parent has closed its own write end.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(outPipe[0]);
    try {
      // Reads the leading digits and ignores the newline: "40123\n" gives 40123. An empty line or
      // other text throws and becomes port 0, reported below with what did arrive.
      port_ = std::stoi(line);
    } catch (...) {
      port_ = 0;
    }
    if (port_ <= 0) startError_ = "release server did not report its port: \"" + line + "\"";
  }

  std::string scenarioPath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string startError_;
};

// The shipped manifest's firmware release at kReleasePath with `images` (asset name and bytes)
// as its assets in that order, each served whole at /assets/<name> and described by its size, the
// digest the server computes of what it serves and its address there.
inline ReleaseServer::Routes
firmwareReleaseRoutes(const std::vector<std::pair<std::string, std::string>>& images) {
  nlohmann::json assets = nlohmann::json::array();
  ReleaseServer::Routes routes = nlohmann::json::object();
  for (const auto& [asset, content] : images) {
    const std::string path = "/assets/" + asset;
    assets.push_back({{"name", asset},
                      {"size", content.size()},
                      {"digest", "sha256:{sha256:" + path + "}"},
                      {"browser_download_url", "{base}" + path}});
    routes[path] = ReleaseServer::binary(content);
  }
  routes[kReleasePath] = ReleaseServer::json(
      {{"tag_name", "v2026.3.4"}, {"draft", false}, {"name", "2026.3.4"}, {"assets", assets}});
  return routes;
}

} // namespace ordelt::testing
