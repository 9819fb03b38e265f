#pragma once
// The page in an app window of the system's browser on Windows: Microsoft Edge with --app, so the
// window has no tabs or address bar and is a process of its own whose end the program can see,
// else the user's default browser. The starts are replaceable, so a test sees what would be
// started without a window opening. Only the Windows build has it.

#include "core/error.hpp"
#include "platform/reveal_windows.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ordelt {

// Opens `url` with the handler Windows has for it (the default browser). None once started.
using DefaultOpen = std::function<Status(const std::string& url)>;
// Whether a program file exists at `path`.
using ProgramExists = std::function<bool(const std::string& path)>;

// Where Edge is installed, in the order tried: per machine under Program Files (x86) and Program
// Files, then per user under the local application data, from the environment's
// ProgramFiles(x86), ProgramFiles and LOCALAPPDATA (an unset variable gives no place).
std::vector<std::string> edgeCandidates();

// msedge.exe --app=<url> --user-data-dir=<profile> --no-first-run --no-default-browser-check,
// each argument quoted by the Windows rules.
// A profile of our own makes Edge start a process for the window instead of handing it to a
// running Edge, which would end at once.
std::string edgeAppCommandLine(const std::string& url, const std::string& profile);

// openAppWindow with the system's parts replaced: the first of `candidates` that `exists` is
// started through `start`; when there is none or it cannot be started, `openDefault` opens the
// address in the default browser. "не удалось открыть окно программы: " and the last error when
// nothing could be started.
Status openAppWindowWith(const std::string& url, const std::string& profile,
                         const std::vector<std::string>& candidates, const ProgramExists& exists,
                         const DetachedStart& start, const DefaultOpen& openDefault);

// The system's: Edge from edgeCandidates(), else ShellExecute's "open" of the address.
Status openAppWindow(const std::string& url, const std::string& profile);

// The folder of the app window's browser profile: the local application data's
// "Ordelt Tool\browser" (not roamed with the user), which Edge creates.
Result<std::string> appWindowProfileDir();

} // namespace ordelt
