#pragma once
// What the Windows parts of this folder share beyond UTF-16 text: errors worded from the
// system's own message for an error code. Only *_windows.cpp files include it.

#include "core/error.hpp"

#include <string_view>

namespace ordelt {

// "<what>: <the system's message for `code`>" (for example "open C:\x: The system cannot find
// the file specified."), or "<what>: error <code>" when the system has no message for it.
Error windowsError(std::string_view what, unsigned long code);

} // namespace ordelt
