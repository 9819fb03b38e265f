// The window of the Windows build, until it opens the page in an app window of its own: the page
// and its bridge on a random loopback port, whose address (with the run's token) is printed for a
// browser, served until Ctrl-C or the console closes.
#include "shell/loopback/loopback_mode.hpp"
#include "shell/window.hpp"

#include <iostream>

namespace ordelt {

Status runWindow(App& app) {
  return runLoopbackUntilSignalled(app, "127.0.0.1:0", std::cout);
}

} // namespace ordelt
