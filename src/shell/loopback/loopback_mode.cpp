#include "shell/loopback/loopback_mode.hpp"

#include "platform/stop_signals.hpp"
#include "shell/loopback/loopback_server.hpp"

namespace ordelt {

Status runLoopbackUntilSignalled(App& app, const std::string& listen, std::ostream& out) {
  Result<LoopbackAddress> address = parseLoopbackAddress(listen);
  if (!address) return address.error();

  // Blocked before any server thread exists, so that only the wait below receives them.
  blockStopSignals();

  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::bind(app, *address);
  if (!server) return server.error();
  (*server)->start();
  out << (*server)->url() << std::endl;
  (void)waitForBlockedStopSignal();
  (*server)->stop();
  return {};
}

} // namespace ordelt
