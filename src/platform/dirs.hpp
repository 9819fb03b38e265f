#pragma once
// The user's directories and the running program's own path.

#include "core/error.hpp"

#include <string>

namespace ordelt {

// $XDG_CONFIG_HOME, else $HOME/.config; an error when neither can be determined.
// Windows: the roaming application data folder (%APPDATA%).
Result<std::string> userConfigDir();
// $HOME/Downloads. Windows: the user's Downloads folder.
Result<std::string> downloadsDir();
// Absolute path of the running executable.
Result<std::string> executablePath();

// The system's temporary directory ($TMPDIR, else /tmp; Windows: GetTempPath's, without the
// final separator).
std::string tempDir();

} // namespace ordelt
