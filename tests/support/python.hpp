#pragma once
// The Python that runs the tests' Python helpers (the virtual board, the release server, the
// archive reader).

#include <string>
#include <unistd.h>

namespace ordelt::testing {

// The system's Python: a version manager's "python3" shim earlier in PATH can cost a second per
// start, which adds up over many runs of a helper.
inline std::string pythonInterpreter() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace ordelt::testing
