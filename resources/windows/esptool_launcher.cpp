// Runs the esptool installed on this Windows system. Ordelt Tool writes this launcher as
// resources\tools\esptool.exe when it was built without an esptool of its own.
//
// PATH first (esptool.exe, or esptool.py.exe as pip installs esptool 4), then Python's esptool
// module through the Python launcher `py` or `python` on PATH, then the places where pip --user,
// the python.org and Microsoft Store Pythons of the user, pipx, ESP-IDF, PlatformIO and the
// Arduino ESP32 core keep esptool, which a program started from the Start menu may lack on its
// PATH. Where one of them keeps several versions side by
// side, the newest comes first. Nothing found: a message on standard error that names those
// places and how to install esptool, and exit status 127 (the program carries that message into
// its error).
//
// esptool gets this program's arguments, its standard handles and the environment, and its exit
// code becomes this program's. It runs in this program's job, so ending the job that Ordelt Tool
// runs this launcher in ends esptool too.
//
// Embedded as bytes in the program, so kept small: no iostream, the C++ library only for
// strings and lists (about 200 KB, most of it the runtime's support for exceptions).
#include "platform/command_line.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include <windows.h>

namespace {

using ordelt::appendQuotedArgument;

constexpr int kNotFoundExit = 127;

const wchar_t kNotFound[] =
    L"esptool не установлен: его нет ни в PATH, ни у Python (py -m esptool, python -m esptool), "
    L"ни в %APPDATA%\\Python\\Python3*\\Scripts (pip --user), "
    L"%LOCALAPPDATA%\\Programs\\Python\\Python3*\\Scripts (Python с python.org для пользователя), "
    L"%LOCALAPPDATA%\\Packages\\PythonSoftwareFoundation.Python.3*\\LocalCache\\local-packages\\"
    L"Python3*\\Scripts (Python из Microsoft Store), %USERPROFILE%\\.local\\bin (pipx), "
    L"%IDF_TOOLS_PATH%\\python_env\\*\\Scripts, %USERPROFILE%\\.espressif\\python_env\\*\\Scripts "
    L"(ESP-IDF), "
    L"%USERPROFILE%\\.platformio\\packages\\tool-esptoolpy (PlatformIO), "
    L"%LOCALAPPDATA%\\Arduino15\\packages\\esp32\\tools\\esptool_py\\* (Arduino ESP32). "
    L"Установите Python (python.org) и esptool командой «pip install esptool» и повторите\n";

std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD got = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got < value.size()) {
      value.resize(got); // 0 when unset
      return value;
    }
    value.resize(got);
  }
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool sameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The extensions of PATHEXT that CreateProcessW runs by itself, in PATHEXT's order. Batch files
// are left out: cmd.exe would read the arguments again by rules of its own, so they could not be
// passed through unchanged.
std::vector<std::wstring> runnableExtensions() {
  std::wstring pathext = environmentValue(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE";
  std::vector<std::wstring> found;
  std::size_t start = 0;
  while (start <= pathext.size()) {
    std::size_t end = pathext.find(L';', start);
    if (end == std::wstring::npos) end = pathext.size();
    const std::wstring ext = pathext.substr(start, end - start);
    if (sameText(ext, L".exe") || sameText(ext, L".com")) found.push_back(ext);
    start = end + 1;
  }
  if (found.empty()) found.push_back(L".exe");
  return found;
}

// Whether a PATH entry names a folder by itself: a drive's root ("C:\…") or a share ("\\…").
// A relative entry would be read against the current folder, which is never searched.
bool isAbsolute(const std::wstring& dir) {
  const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return (dir.size() >= 3 && dir[1] == L':' && slash(dir[2])) ||
         (dir.size() >= 2 && slash(dir[0]) && slash(dir[1]));
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
  return dir + L'\\' + name;
}

// The first <dir>\<name><ext> that exists, for each folder of PATH in turn.
std::wstring findOnPath(const std::wstring& name) {
  const std::vector<std::wstring> extensions = runnableExtensions();
  const std::wstring path = environmentValue(L"PATH");
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!isAbsolute(dir)) continue;
    for (const std::wstring& ext : extensions) {
      const std::wstring candidate = join(dir, name + ext);
      if (isFile(candidate)) return candidate;
    }
  }
  return {};
}

// esptool.exe, else esptool.py.exe, in `dir`.
std::wstring findIn(const std::wstring& dir) {
  for (const wchar_t* name : {L"esptool", L"esptool.py"}) {
    for (const std::wstring& ext : runnableExtensions()) {
      const std::wstring candidate = join(dir, name + ext);
      if (isFile(candidate)) return candidate;
    }
  }
  return {};
}

// Orders names as versions, newest first: runs of digits compare as numbers (5.10 after 5.9,
// Python312 after Python39), everything else by character, case aside.
bool newerVersion(const std::wstring& a, const std::wstring& b) {
  const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i < a.size() && a[i] == L'0')
        ++i;
      while (j < b.size() && b[j] == L'0')
        ++j;
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei]))
        ++ei;
      while (ej < b.size() && digit(b[ej]))
        ++ej;
      if (ei - i != ej - j) return ei - i > ej - j;
      const int order = a.compare(i, ei - i, b, j, ej - j);
      if (order != 0) return order > 0;
      i = ei;
      j = ej;
      continue;
    }
    const int order = CompareStringOrdinal(&a[i], 1, &b[j], 1, TRUE);
    if (order != CSTR_EQUAL) return order == CSTR_GREATER_THAN;
    ++i;
    ++j;
  }
  return a.size() - i > b.size() - j;
}

// The folders that `pattern` (a path whose last part has wildcards) names, each joined with
// `below`, newest version first.
std::vector<std::wstring> newestFirst(const std::wstring& parent, const wchar_t* pattern,
                                      const wchar_t* below) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(join(parent, pattern).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchLimitToDirectories, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return {};
  do {
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." && name != L"..")
      names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end(), newerVersion);
  std::vector<std::wstring> dirs;
  for (const std::wstring& name : names)
    dirs.push_back(below[0] == L'\0' ? join(parent, name) : join(join(parent, name), below));
  return dirs;
}

BOOL WINAPI ignoreControl(DWORD) {
  // Ctrl+C in a console reaches esptool too, which ends as it chooses; this program waits for
  // it and passes its exit code on.
  return TRUE;
}

HANDLE inheritable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// Runs `program` (a full path) with `args` and waits for it. Its output goes to the null
// device when `quiet`, else to this program's standard handles. Returns its exit code, or -1
// when it could not be started.
long long run(const std::wstring& program, const std::vector<std::wstring>& args, bool quiet) {
  std::wstring line;
  appendQuotedArgument(line, program);
  for (const std::wstring& arg : args) {
    line += L' ';
    appendQuotedArgument(line, arg);
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null =
      quiet ? CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr)
            : INVALID_HANDLE_VALUE;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = quiet ? null : inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = quiet ? null : inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = quiet ? null : inheritable(STD_ERROR_HANDLE);
  // Without a console window of its own (as Ordelt Tool starts it), esptool gets none either
  // instead of a new one.
  const DWORD flags = GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &startup, &info);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

void printError(const wchar_t* text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const int length = lstrlenW(text);
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, text, static_cast<DWORD>(length), &written, nullptr);
    return;
  }
  // A pipe or a file gets UTF-8, as Ordelt Tool reads it.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), bytes, nullptr, nullptr);
  WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::vector<std::wstring> with(std::vector<std::wstring> first,
                               const std::vector<std::wstring>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(ignoreControl, TRUE);
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  long long code = -1;
  const auto tryRun = [&](const std::wstring& program, const std::vector<std::wstring>& list) {
    if (!program.empty()) code = run(program, list, false);
    return code >= 0;
  };

  for (const wchar_t* name : {L"esptool", L"esptool.py"}) {
    if (tryRun(findOnPath(name), args)) return static_cast<int>(code);
  }
  for (const wchar_t* name : {L"py", L"python"}) {
    const std::wstring python = findOnPath(name);
    if (!python.empty() && run(python, {L"-c", L"import esptool"}, true) == 0 &&
        tryRun(python, with({L"-m", L"esptool"}, args))) {
      return static_cast<int>(code);
    }
  }

  const std::wstring appData = environmentValue(L"APPDATA");
  const std::wstring profile = environmentValue(L"USERPROFILE");
  const std::wstring localAppData = environmentValue(L"LOCALAPPDATA");
  const std::wstring idfTools = environmentValue(L"IDF_TOOLS_PATH");
  std::vector<std::wstring> dirs;
  const auto add = [&dirs](const std::vector<std::wstring>& more) {
    dirs.insert(dirs.end(), more.begin(), more.end());
  };
  // pip install --user: one Scripts folder per Python version.
  if (!appData.empty()) add(newestFirst(join(appData, L"Python"), L"Python3*", L"Scripts"));
  if (!localAppData.empty()) {
    // python.org's installer for the user alone, which leaves PATH as it is unless asked.
    add(newestFirst(join(localAppData, L"Programs\\Python"), L"Python3*", L"Scripts"));
    // The Microsoft Store's Python: pip puts scripts in the package's own local cache, one
    // package per Python version.
    for (const std::wstring& package :
         newestFirst(join(localAppData, L"Packages"), L"PythonSoftwareFoundation.Python.3*",
                     L"LocalCache\\local-packages"))
      add(newestFirst(package, L"Python3*", L"Scripts"));
  }
  // pipx
  if (!profile.empty()) dirs.push_back(join(profile, L".local\\bin"));
  // ESP-IDF: one Python environment per IDF and Python version, e.g. idf5.3_py3.11_env; where
  // IDF_TOOLS_PATH is set, the tools were installed there instead of the profile.
  if (!idfTools.empty()) add(newestFirst(join(idfTools, L"python_env"), L"*", L"Scripts"));
  if (!profile.empty())
    add(newestFirst(join(profile, L".espressif\\python_env"), L"*", L"Scripts"));
  for (const std::wstring& dir : dirs) {
    if (tryRun(findIn(dir), args)) return static_cast<int>(code);
  }

  if (!profile.empty()) {
    // PlatformIO: esptool.py with its own Python, which has esptool's dependencies.
    const std::wstring script = join(profile, L".platformio\\packages\\tool-esptoolpy\\esptool.py");
    if (isFile(script)) {
      const std::wstring penv = join(profile, L".platformio\\penv\\Scripts\\python.exe");
      const std::vector<std::wstring> pythons = {isFile(penv) ? penv : L"", findOnPath(L"py"),
                                                 findOnPath(L"python")};
      for (const std::wstring& python : pythons) {
        if (tryRun(python, with({script}, args))) return static_cast<int>(code);
      }
    }
  }
  if (!localAppData.empty()) {
    // The ESP32 core for Arduino: one folder per esptool version.
    for (const std::wstring& dir : newestFirst(
             join(localAppData, L"Arduino15\\packages\\esp32\\tools\\esptool_py"), L"*", L"")) {
      if (tryRun(findIn(dir), args)) return static_cast<int>(code);
    }
  }

  printError(kNotFound);
  return kNotFoundExit;
}
