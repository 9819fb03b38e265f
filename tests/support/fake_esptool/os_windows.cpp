#include "os.hpp"
#include "platform/dirs.hpp"
#include "platform/utf16.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <thread>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace ordelt::fake_esptool {

namespace {

// The first argument of a sleeper's command line; esptool has no such argument.
constexpr std::string_view kSleeperArgument = "--ordelt-fake-esptool-sleeper";

} // namespace

long processId() {
  return static_cast<long>(GetCurrentProcessId());
}

std::vector<std::string> arguments(int argc, char** argv) {
  // The C runtime's argv is in the system's code page, which cannot hold every path.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i)
    args.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return args;
}

const char* environment(const char* name) {
  // Kept for the process's life, as getenv's answer is; the stand-in asks a few dozen names.
  static std::map<std::string, std::string> values;
  const std::wstring wideName = toWide(name);
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return nullptr;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (length >= size) return nullptr;
  value.resize(length);
  return values.insert_or_assign(name, fromWide(value)).first->second.c_str();
}

std::string executablePath(const char* argv0) {
  // GetModuleFileNameW names the file this process was started from, a hard link's own name.
  if (Result<std::string> path = ordelt::executablePath()) return *path;
  return argv0 != nullptr ? argv0 : "";
}

void useBinaryOutput() {
  // The C runtime would turn every "\n" into "\r\n"; esptool's output is compared byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void ignoreBrokenPipeSignal() {}

long startSleeper(int seconds) {
  const Result<std::string> self = ordelt::executablePath();
  if (!self) return -1;
  // A file name cannot hold a quote, so quoting it needs no escapes.
  std::wstring line =
      L"\"" + toWide(*self) + L"\" " + toWide(kSleeperArgument) + L" " + std::to_wstring(seconds);

  // Only standard output and error are inherited; they were handed to this process
  // inheritable, but are made so again in case this process was started otherwise.
  std::vector<HANDLE> inherited;
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherited.push_back(h);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<char> attributeStorage;
  DWORD flags = CREATE_NO_WINDOW;
  if (!inherited.empty()) {
    SIZE_T bytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
    attributeStorage.resize(bytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &bytes)) return -1;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      DeleteProcThreadAttributeList(attributes);
      return -1;
    }
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // No breakaway: the sleeper joins this process's job, so ending the job ends it too.
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(toWide(*self).c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                     flags, nullptr, nullptr, &startup.StartupInfo, &info);
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return -1;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
}

bool runAsSleeper(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != kSleeperArgument) return false;
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[1])));
  return true;
}

} // namespace ordelt::fake_esptool
