// Picks window or command-line mode, nothing else.
#include "app/app.hpp"
#include "cli/cli.hpp"
#include "core/cancel_token.hpp"
#include "core/terminal_text.hpp"
#include "core/version.hpp"
#include "platform/standard_streams.hpp"
#include "platform/stop_signals.hpp"
#include "shell/loopback/loopback_mode.hpp"
#include "shell/window.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  ordelt::useStandardStreamsAsIs();
  ordelt::ignoreFileSizeLimit();
  // A reader of our output that goes away (`| head`) must not end an operation half-way.
  ordelt::ignoreClosedPipes();
  try {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("ordelt-tool");
    if (ordelt::wantsCommandLine(args)) {
      // Without them the signals keep their default action, as before.
      const bool caught = !ordelt::catchStopSignals();
      // What the device and esptool print reaches a terminal as text, not as its commands; a
      // pipe or file gets the bytes as they are.
      ordelt::TerminalSafeBuffer safeOut(std::cout.rdbuf());
      ordelt::TerminalSafeBuffer safeErr(std::cerr.rdbuf());
      std::ostream out(ordelt::standardOutputIsTerminal() ? &safeOut : std::cout.rdbuf());
      std::ostream err(ordelt::standardErrorIsTerminal() ? &safeErr : std::cerr.rdbuf());
      return ordelt::runCLI(ordelt::CancelToken(), args, out, err, nullptr,
                            caught ? ordelt::StopSignals::kAnswer : ordelt::StopSignals::kLeave);
    }
    auto app = ordelt::App::NewApp();
    // Serves the page to a browser instead of opening the window, for testing the real page
    // end to end.
    const char* listen = std::getenv("ORDELT_UI_LISTEN");
    ordelt::Status failed;
    if (listen != nullptr && *listen != '\0') {
      // Serving needs them: without a way to stop, the page would be served for ever.
      failed = ordelt::catchStopSignals();
      if (!failed) failed = ordelt::runLoopbackUntilSignalled(*app, listen, std::cout, std::cerr);
    } else {
      // The window answers them as closing it does; without the handlers a stop request keeps
      // its default action and ends the program at once, as it always did.
      (void)ordelt::catchStopSignals();
      failed = ordelt::runWindow(*app);
    }
    if (failed) {
      std::cerr << ordelt::kToolTitle << ": " << failed->text() << "\n";
    }
    // A page that cannot be served is a failed start a script must see; so is a Windows start
    // that got no page. A GTK window that cannot open still ends with 0, as it always has.
    const bool served = listen != nullptr && *listen != '\0';
    return failed && (served || ordelt::windowErrorFailsTheStart()) ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << ordelt::kToolTitle << ": " << e.what() << "\n";
    return 1;
  }
}
