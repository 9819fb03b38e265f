// Explorer started with the file selected. Explorer reads its command line as fields separated by
// commas and equals signs, with double quotes around a field that holds them and two quotes for
// one, not by the C runtime's rules: backslashes are plain characters to it.
#include "platform/reveal_windows.hpp"

#include "platform/reveal.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <vector>
#include <windows.h>

namespace ordelt {

namespace {

// explorer.exe of the Windows folder, by its full path, so that no explorer.exe in the current
// or the program's folder is started in its place.
Result<std::string> explorerProgram() {
  std::vector<wchar_t> folder(MAX_PATH);
  for (;;) {
    const UINT n = GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return fail(windowsError("start explorer.exe", GetLastError()));
    if (n < folder.size()) {
      std::string program = fromWide(std::wstring_view(folder.data(), n));
      if (program.back() != '\\') program += '\\';
      return program + "explorer.exe";
    }
    folder.resize(n);
  }
}

} // namespace

Status startDetached(const std::string& program, const std::string& commandLine) {
  const std::wstring application = toWide(program);
  std::wstring line = toWide(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return windowsError("start " + program, GetLastError());
  }
  // Nothing waits for it; it stays open as long as the user keeps it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return std::nullopt;
}

std::string explorerSelectCommandLine(const std::string& path) {
  std::string line = "explorer.exe /select,\"";
  for (const char c : path) {
    if (c == '/') {
      line += '\\';
    } else if (c == '"') {
      line += "\"\"";
    } else {
      line += c;
    }
  }
  return line + '"';
}

Status revealInFileManagerWith(const std::string& path, const DetachedStart& start) {
  Result<std::string> program = explorerProgram();
  Status started = program ? start(*program, explorerSelectCommandLine(path)) : program.error();
  if (started) return Error::wrap("не удалось открыть Проводник: ", *started);
  return std::nullopt;
}

Status revealInFileManager(const std::string& path) {
  return revealInFileManagerWith(path, startDetached);
}

} // namespace ordelt
