#include "platform/app_window_windows.hpp"

#include "platform/command_line.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace ordelt {

namespace {

// The environment variable `name`, empty when unset.
std::string environmentValue(const wchar_t* name) {
  // Asked without a buffer, the call answers the size with the terminating null included, so 0
  // means unset.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  // On success the count leaves out the null and is below size; n >= size means the value grew
  // between the two calls.
  if (n == 0 || n >= size) return "";
  value.resize(n);
  return fromWide(value);
}

bool programExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Status shellOpen(const std::string& url) {
  // ShellExecuteW answers a value above 32 for success; the error itself is GetLastError's.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", toWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return windowsError("open " + url, GetLastError());
  return std::nullopt;
}

} // namespace

std::vector<std::string> edgeCandidates() {
  std::vector<std::string> out;
  for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const std::string folder = environmentValue(variable);
    if (!folder.empty()) out.push_back(folder + "\\Microsoft\\Edge\\Application\\msedge.exe");
  }
  return out;
}

std::string edgeAppCommandLine(const std::string& url, const std::string& profile) {
  std::wstring line = L"msedge.exe";
  // A fresh profile would otherwise greet the technician with Edge's welcome pages and ask to
  // become the default browser, in front of the page.
  for (const std::string& arg :
       {"--app=" + url, "--user-data-dir=" + profile, std::string("--no-first-run"),
        std::string("--no-default-browser-check")}) {
    line += L' ';
    appendQuotedArgument(line, toWide(arg));
  }
  return fromWide(line);
}

Status openAppWindowWith(const std::string& url, const std::string& profile,
                         const std::vector<std::string>& candidates, const ProgramExists& exists,
                         const DetachedStart& start, const DefaultOpen& openDefault) {
  for (const std::string& edge : candidates) {
    if (!exists(edge)) continue;
    // A Status holds a value only on failure, so an empty one from start means Edge is running.
    if (!start(edge, edgeAppCommandLine(url, profile))) return std::nullopt;
    break; // an Edge that does not start: the default browser has the better chance
  }
  if (Status opened = openDefault(url)) {
    return Error::wrap("не удалось открыть окно программы: ", *opened);
  }
  return std::nullopt;
}

Status openAppWindow(const std::string& url, const std::string& profile) {
  return openAppWindowWith(url, profile, edgeCandidates(), programExists, startDetached, shellOpen);
}

} // namespace ordelt
