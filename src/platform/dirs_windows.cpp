// The user's folders as the shell knows them; paths go to and from the system as UTF-16.
#include "platform/app_window_windows.hpp"
#include "platform/dirs.hpp"
#include "platform/utf16.hpp"

#include <cstdio>
#include <vector>

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

namespace ordelt {

namespace {

Result<std::string> knownFolder(const KNOWNFOLDERID& id, const char* name) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    CoTaskMemFree(path);
    char text[96];
    std::snprintf(text, sizeof text, "the %s folder is not known (HRESULT 0x%08lx)", name,
                  static_cast<unsigned long>(hr));
    return fail(text);
  }
  std::string out = fromWide(path);
  CoTaskMemFree(path);
  return out;
}

} // namespace

Result<std::string> userConfigDir() {
  return knownFolder(FOLDERID_RoamingAppData, "application data");
}

Result<std::string> appWindowProfileDir() {
  Result<std::string> local = knownFolder(FOLDERID_LocalAppData, "local application data");
  if (!local) return local;
  return *local + "\\Ordelt Tool\\browser";
}

Result<std::string> downloadsDir() {
  return knownFolder(FOLDERID_Downloads, "Downloads");
}

Result<std::string> executablePath() {
  // GetModuleFileNameW truncates silently to the buffer; a full buffer means try a larger one.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return fail(
          Error("GetModuleFileNameW failed (error " + std::to_string(GetLastError()) + ")"));
    }
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return fail("GetModuleFileNameW: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  // GetTempPathW ends the path with a separator; the other platforms' answer has none.
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return fromWide(dir);
}

} // namespace ordelt
