#pragma once
// The few things the esptool stand-in needs from the operating system, one file per system
// (os_posix.cpp), so the stand-in itself stays plain C++.

#include <string>

namespace ordelt::fake_esptool {

// This process's id, as the call log and the pid files give it.
long processId();

// The path this program was started as (a hard link or copy keeps its own name), from which
// the settings file beside it is found; `argv0` when the system cannot tell.
std::string executablePath(const char* argv0);

// Standard output and error carry bytes as written: no line-end translation.
void useBinaryOutput();

// Starts a process that sleeps for `seconds` with this process's standard output, standard
// error and process group, and returns its id without waiting for it; -1 when it cannot start.
long startSleeper(int seconds);

} // namespace ordelt::fake_esptool
