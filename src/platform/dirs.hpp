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
// Creates `path` and its missing parents, each with mode 0700 (owner only); an existing
// directory is fine, anything else in the way is an error ("mkdir <path>: ...").
Status makePrivateDirectories(const std::string& path);

// The system's temporary directory ($TMPDIR, else /tmp).
std::string tempDir();

} // namespace ordelt
