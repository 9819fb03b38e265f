#pragma once
// tests/support/forward_proxy.py as a child: a forward HTTP proxy on 127.0.0.1 and a free port
// that logs the first line of each request it gets.

#include "platform/process.hpp"
#include "support/python.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ordelt::testing {

// The proxy, ended with the object; `refuse` makes it answer every tunnel with 403.
class ForwardProxy {
 public:
  ForwardProxy(const std::string& dir, bool refuse) : log_(dir + "/proxy-requests.log") {
    std::vector<std::string> args = {
        std::string(ORDELT_TEST_SOURCE_DIR) + "/tests/support/forward_proxy.py", "--log", log_};
    if (refuse) args.push_back("--refuse");
    auto started = ChildProcess::start(pythonInterpreter(), args, {});
    if (!started) return;
    child_ = std::move(*started);
    std::string line;
    char buffer[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Result<ProcessRead> read = child_->read(buffer, sizeof buffer, 200);
      if (!read || read->ended) break;
      line.append(buffer, read->bytes);
    }
    port_ = std::atoi(line.c_str());
  }
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string log_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

} // namespace ordelt::testing
