#pragma once
// How revealInFileManager starts Explorer on Windows, with the start itself replaceable, so that
// a test can see the command line without a window opening. Only the Windows build has it.

#include "core/error.hpp"

#include <functional>
#include <string>

namespace ordelt {

// Starts `program` (a full path) with the whole `commandLine`, both UTF-8, and never waits for
// it. None once started; otherwise "start <program>: " and the system's message.
using DetachedStart =
    std::function<Status(const std::string& program, const std::string& commandLine)>;

// The system's start: CreateProcessW, no handle inherited, the child's handles closed at once.
Status startDetached(const std::string& program, const std::string& commandLine);

// The command line that shows `path` selected: explorer.exe /select,"<path>" with every "/"
// turned into "\" and every quote doubled, as Explorer reads its comma-separated fields, so that
// whatever the path holds stays one field.
std::string explorerSelectCommandLine(const std::string& path);

// revealInFileManager with `start` in place of the system's: starts the Windows folder's
// explorer.exe with explorerSelectCommandLine(path).
Status revealInFileManagerWith(const std::string& path, const DetachedStart& start);

} // namespace ordelt
