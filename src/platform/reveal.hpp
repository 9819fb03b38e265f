#pragma once
// Showing a file to the user in the desktop's file manager.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// Asks the file manager over D-Bus to show `path` selected; where that program cannot be
// started, opens the containing folder instead. The helper is started and never waited for.
// "не удалось открыть Проводник: " and the start error's text when neither can be started.
Status revealInFileManager(const std::string& path);

} // namespace ordelt
