// The window of the Windows build: the page and its bridge on a random loopback port, shown in an
// app window of Edge (else the default browser), served until Ctrl-C or the console closes. The
// address, with the run's token, is printed as well, for a browser the user opens by hand.
#include "core/version.hpp"
#include "platform/app_window_windows.hpp"
#include "shell/loopback/loopback_mode.hpp"
#include "shell/window.hpp"

#include <iostream>

namespace ordelt {

Status runWindow(App& app) {
  return runLoopbackUntilSignalled(app, "127.0.0.1:0", std::cout, [](const std::string& url) {
    Result<std::string> profile = appWindowProfileDir();
    const Status opened = profile ? openAppWindow(url, *profile) : Status(profile.error());
    // The page is served all the same: the printed address still opens it.
    if (opened) std::cerr << kToolTitle << ": " << opened->text() << std::endl;
  });
}

} // namespace ordelt
