#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <string>
#include <windows.h>

namespace ordelt {

std::string systemMessage(unsigned long code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) text = fromWide(std::wstring_view(message, length));
  if (message != nullptr) LocalFree(message);
  // The system ends its messages with a line break, which a log line must not carry.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error windowsError(std::string_view what, unsigned long code) {
  return Error(std::string(what) + ": " + systemMessage(code));
}

} // namespace ordelt
