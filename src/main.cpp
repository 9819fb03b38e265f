// Picks window or command-line mode, nothing else.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "cli/cli.hpp"
#include "core/cancel_token.hpp"
#include "core/version.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("ordelt-tool");
    if (ordelt::wantsCommandLine(args)) {
      return ordelt::runCLI(ordelt::CancelToken(), args, std::cout, std::cerr);
    }
    auto app = ordelt::App::NewApp();
    if (ordelt::Status failed = ordelt::runWindow(*app)) {
      std::cerr << ordelt::kToolTitle << ": " << failed->text() << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << ordelt::kToolTitle << ": " << e.what() << "\n";
    return 1;
  }
}
