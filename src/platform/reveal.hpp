#pragma once
// Showing a file to the user in the desktop's file manager.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// Shows the file at the absolute `path` selected in the file manager. Linux: asks the file
// manager over D-Bus; where that program cannot be started, opens the containing folder
// instead. Windows: starts Explorer with the file selected. The helper is started and never
// waited for. "не удалось открыть Проводник: " and the start error's text when nothing can be
// started.
Status revealInFileManager(const std::string& path);

} // namespace ordelt
