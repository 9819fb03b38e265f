#include "platform/standard_streams.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace ordelt {

void useStandardStreamsAsIs() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // A console shows what it is given in its output code page; a pipe or file takes the bytes.
  SetConsoleOutputCP(CP_UTF8);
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
