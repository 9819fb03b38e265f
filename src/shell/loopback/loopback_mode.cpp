#include "shell/loopback/loopback_mode.hpp"

#include "platform/stop_signals.hpp"
#include "shell/loopback/loopback_server.hpp"

#include <condition_variable>
#include <mutex>

namespace ordelt {

namespace {

// The first stop request ends the serving; every request is answered on the error stream.
class StopRequests {
 public:
  explicit StopRequests(std::ostream& err) : err_(err) {}

  void answer(App& app) {
    const Result<std::string> said = app.requestStop();
    std::lock_guard lock(mu_);
    // Nothing that may be stopped runs: the request only ends the serving.
    if (said) err_ << *said << '\n' << std::flush;
    requested_ = true;
    arrived_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [this] { return requested_; });
  }

 private:
  std::mutex mu_; // guards requested_ and the error stream
  std::condition_variable arrived_;
  bool requested_ = false;
  std::ostream& err_;
};

} // namespace

Status runLoopbackUntilSignalled(App& app, const std::string& listen, std::ostream& out,
                                 std::ostream& err) {
  Result<LoopbackAddress> address = parseLoopbackAddress(listen);
  if (!address) return address.error();

  // Blocked before any server thread exists, so that only the watcher's thread takes them.
  blockStopSignals();
  StopRequests stops(err);
  StopSignalWatcher watcher([&app, &stops](StopSignal) { stops.answer(app); });

  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::bind(app, *address);
  if (!server) return server.error();
  (*server)->start();
  out << (*server)->url() << std::endl;
  stops.wait();
  // Returns once the calls still running have: a write ends first, and the stop it refused
  // cancels its read-back. Later signals are answered meanwhile.
  (*server)->stop();
  return {};
}

} // namespace ordelt
