#pragma once
// The few things the esptool stand-in needs from the operating system, one file per system
// (os_posix.cpp, os_windows.cpp), so the stand-in itself stays plain C++. Text is UTF-8
// throughout, paths and arguments included, as in the program.

#include <filesystem>
#include <string>
#include <vector>

namespace ordelt::fake_esptool {

// This process's id, as the call log and the pid files give it.
long processId();

// The arguments after the program's name. Windows: from the wide command line, so that any
// character arrives whole.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable, or nullptr when unset. The text stays valid until the process ends.
const char* environment(const char* name);

// The path this program was started as (a hard link or copy keeps its own name), from which
// the settings file beside it is found; `argv0` when the system cannot tell.
std::string executablePath(const char* argv0);

// Standard output and error carry bytes as written: no line-end translation.
void useBinaryOutput();

// A write to a pipe with no reader fails (EPIPE) rather than ending the process by a signal, as
// Python arranges for itself. Nothing to do on Windows, which has no such signal.
void ignoreBrokenPipeSignal();

// Starts a process that sleeps for `seconds` with this process's standard output, standard
// error and process group (Windows: job), and returns its id without waiting for it; -1 when
// it cannot start.
long startSleeper(int seconds);

// Windows starts the sleeper as this program again with arguments of its own: for those, sleeps
// and returns true. False for every other command line, and always on POSIX.
bool runAsSleeper(const std::vector<std::string>& args);

// A UTF-8 path as the file functions take it: a plain string would be read in the system's
// code page on Windows.
inline std::filesystem::path filePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The UTF-8 text of `path`.
inline std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

} // namespace ordelt::fake_esptool
