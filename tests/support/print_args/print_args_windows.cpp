// A stand-in for one installed program in the Windows launcher's tests, copied under whatever
// name the test needs (esptool.exe, py.exe, python.exe): it prints its own path without ".exe"
// and its arguments, each in brackets, as UTF-8 on one line, and exits with the number in the
// file <that path>.exit beside it, 0 without one. Given "sleep" as its first argument it
// prints its process id on the next line and waits a minute, to be ended from outside.
#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const std::wstring& text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

void print(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

int exitCodeBeside(const std::wstring& self) {
  const HANDLE file = CreateFileW((self + L".exit").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char digits[16] = {};
  DWORD got = 0;
  ReadFile(file, digits, sizeof digits - 1, &got, nullptr);
  CloseHandle(file);
  return std::atoi(digits);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  self.resize(self.size() - 4); // ".exe", in whatever case the launcher wrote it
  std::string line = utf8(self);
  for (int i = 1; i < argc; ++i)
    line += " [" + utf8(argv[i]) + "]";
  print(line + "\n");
  if (argc > 1 && std::wstring(argv[1]) == L"sleep") {
    print("pid " + std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(60000);
  }
  return exitCodeBeside(self);
}
