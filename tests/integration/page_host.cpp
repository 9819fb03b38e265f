// The real App, engine and compiled-in page served on a loopback address for the browser tests
// in web/e2e. Only what a test machine cannot offer is replaced, each from the environment:
//
//   ORDELT_TEST_PORTS       JSON file: an array of port records ({"name", "isUSB", "vendorID",
//                           "productID", "serialNumber", "manufacturer", "product"}), read at
//                           every ListPorts so a test can change the machine's ports; a file
//                           that is missing or not such an array makes ListPorts fail
//   ORDELT_TEST_REVEALED    file that gets one line per path the file manager would show
//   ORDELT_TEST_REVEAL_FAIL when set, showing a path fails with this text instead
//   ORDELT_TEST_CAPTURE_MS  length of the diagnose and startup device log captures
//
// Prints the page's URL on stdout and serves until SIGTERM or SIGINT, or until its standard
// input, when that is a pipe or a socket, reaches its end: a test runner that dies leaves no
// host behind.
#include "app/app.hpp"
#include "platform/stop_signals.hpp"
#include "shell/loopback/loopback_mode.hpp"
#include "shell/loopback/loopback_server.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::vector<PortDetails>> portsFromFile(const std::string& path) {
  if (path.empty()) return fail("ORDELT_TEST_PORTS is not set");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return fail(path + ": not a JSON array of ports");
  std::vector<PortDetails> ports;
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) return fail(path + ": a port is not a JSON object");
    PortDetails port;
    port.name = entry.value("name", "");
    port.isUSB = entry.value("isUSB", false);
    port.vendorID = entry.value("vendorID", "");
    port.productID = entry.value("productID", "");
    port.serialNumber = entry.value("serialNumber", "");
    port.manufacturer = entry.value("manufacturer", "");
    port.product = entry.value("product", "");
    ports.push_back(std::move(port));
  }
  return ports;
}

Status recordReveal(const std::string& path) {
  if (const std::string failure = envText("ORDELT_TEST_REVEAL_FAIL"); !failure.empty()) {
    return Error(failure);
  }
  const std::string record = envText("ORDELT_TEST_REVEALED");
  if (record.empty()) return Error("ORDELT_TEST_REVEALED is not set");
  std::ofstream out(record, std::ios::binary | std::ios::app);
  out << path << "\n";
  out.flush();
  if (!out) return Error("cannot write " + record);
  return std::nullopt;
}

Result<std::unique_ptr<operationEngine>> makeEngine(EmitFn emit) {
  EngineOptions options;
  options.emit = std::move(emit);
  if (const std::string ms = envText("ORDELT_TEST_CAPTURE_MS"); !ms.empty()) {
    const std::chrono::milliseconds capture{std::stoll(ms)};
    options.diagnoseCaptureTime = capture;
    options.startupCaptureTime = capture;
  }
  return operationEngine::create(std::move(options));
}

// Turns the end of a piped standard input into the SIGTERM the server waits for.
std::jthread watchStandardInput() {
  struct stat st {};
  // Node's child processes get a socket pair, a shell's pipeline a pipe.
  if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return {};
  return std::jthread([](std::stop_token stop) {
    // The server's stop watcher must be the one to take the signal, never this thread.
    ordelt::blockStopSignals();
    char buffer[256];
    while (!stop.stop_requested()) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 200) <= 0) continue;
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
}

} // namespace
} // namespace ordelt

int main() {
  try {
    std::unique_ptr<ordelt::App> app = ordelt::App::NewApp(ordelt::makeEngine);
    app->listPorts = [] { return ordelt::portsFromFile(ordelt::envText("ORDELT_TEST_PORTS")); };
    app->revealPath = ordelt::recordReveal;
    if (ordelt::Status failed = ordelt::catchStopSignals()) {
      std::cerr << "ordelt_page_host: " << failed->text() << "\n";
      return 1;
    }
    std::jthread watcher = ordelt::watchStandardInput();
    if (ordelt::Status failed =
            ordelt::runLoopbackUntilSignalled(*app, "127.0.0.1:0", std::cout, std::cerr)) {
      std::cerr << "ordelt_page_host: " << failed->text() << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ordelt_page_host: " << e.what() << "\n";
    return 1;
  }
}
