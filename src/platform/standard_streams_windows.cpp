#include "platform/standard_streams.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace ordelt {

namespace {

// The console's output code page before this program changed it; 0 when it did not.
UINT consoleCodePageBefore = 0;

} // namespace

namespace {

// The window program started from the Start menu has no standard handles: its streams then
// write nowhere, and a mode set on them would be a call with no file to act on.
void useBinaryMode(FILE* stream, DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  const int fd = _fileno(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || fd < 0) return;
  (void)_setmode(fd, _O_BINARY);
}

} // namespace

void useStandardStreamsAsIs() {
  useBinaryMode(stdout, STD_OUTPUT_HANDLE);
  useBinaryMode(stderr, STD_ERROR_HANDLE);
  // A console shows what it is given in its output code page; a pipe or file takes the bytes.
  // The code page belongs to the console, not to this program: the technician's next command
  // in it would otherwise print in UTF-8 where it expects 866.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleCodePageBefore = before;
    (void)std::atexit(restoreStandardStreams);
  }
}

void restoreStandardStreams() {
  if (consoleCodePageBefore == 0) return;
  (void)fflush(stdout);
  (void)fflush(stderr);
  (void)SetConsoleOutputCP(consoleCodePageBefore);
  consoleCodePageBefore = 0;
}

namespace {

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

} // namespace

bool standardOutputIsTerminal() {
  return isConsole(STD_OUTPUT_HANDLE);
}

bool standardErrorIsTerminal() {
  return isConsole(STD_ERROR_HANDLE);
}

} // namespace ordelt
