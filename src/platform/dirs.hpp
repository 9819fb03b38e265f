#pragma once
// The user's directories and the running program's own path.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// $XDG_CONFIG_HOME, else $HOME/.config; an error when neither can be determined.
Result<std::string> userConfigDir();
// $HOME/Downloads.
Result<std::string> downloadsDir();
// Absolute path of the running executable.
Result<std::string> executablePath();

// The system's temporary directory ($TMPDIR, else /tmp).
std::string tempDir();

} // namespace ordelt
