#pragma once
// Window mode without a window, chosen by ORDELT_UI_LISTEN.

#include "app/app.hpp"
#include "core/error.hpp"

#include <ostream>
#include <string>

namespace ordelt {

// Serves the page on `listen` (ORDELT_UI_LISTEN), prints the URL on `out` and runs until
// SIGINT, SIGTERM or SIGHUP, which main must have caught (catchStopSignals). A stop request
// during an erase or write is refused on `err` as the command line refuses it ("Операцию
// сейчас нельзя прервать, дождитесь её завершения (…)"); the erase or write runs to its end,
// what follows it is cancelled, and the program ends once the operation has written its
// records.
Status runLoopbackUntilSignalled(App& app, const std::string& listen, std::ostream& out,
                                 std::ostream& err);

} // namespace ordelt
