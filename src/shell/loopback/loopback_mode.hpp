#pragma once
// Window mode without a window, chosen by ORDELT_UI_LISTEN.

#include "app/app.hpp"
#include "core/error.hpp"

#include <ostream>
#include <string>

namespace ordelt {

// Serves the page on `listen` (ORDELT_UI_LISTEN), prints the URL on `out` and runs until
// SIGINT or SIGTERM.
Status runLoopbackUntilSignalled(App& app, const std::string& listen, std::ostream& out);

} // namespace ordelt
