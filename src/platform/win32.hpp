#pragma once
// What the Windows parts of this folder share beyond UTF-16 text: errors worded from the
// system's own message for an error code. Only *_windows.cpp files include it.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace ordelt {

// The system's message for `code` without its line break (for example "The system cannot find
// the file specified."), or "error <code>" when the system has none.
std::string systemMessage(unsigned long code);

// "<what>: <systemMessage(code)>", for example "open C:\x: The system cannot find the file
// specified.".
Error windowsError(std::string_view what, unsigned long code);

} // namespace ordelt
