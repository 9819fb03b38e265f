// What ordelt_windows_resources (cmake/windows.cmake) gives an executable, seen from inside and
// outside: the manifest's UTF-8 code page in effect in this test program, the version records of
// this program, of the esptool launcher and of the window and console programs, and the icon,
// which this program carries as the program will.

#include "core/version.hpp"
#include "platform/dirs.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace ordelt {
namespace {

namespace fs = std::filesystem;

TEST(WindowsResources, TheManifestMakesUtf8TheCodePage) {
  EXPECT_EQ(GetACP(), 65001u);
  // So the "A" calls and the C runtime read UTF-8 as the program writes it.
  const char utf8[] = "порт";
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, utf8, -1, wide, 8), 5);
  EXPECT_EQ(std::wstring(wide), L"порт");
}

// The value `name` of the version record's English strings, or "<none>".
std::string versionString(const std::vector<char>& record, const wchar_t* name) {
  void* value = nullptr;
  UINT chars = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(record.data(), key.c_str(), &value, &chars) || chars == 0) return "<none>";
  const std::wstring wide(static_cast<const wchar_t*>(value));
  return std::string(wide.begin(), wide.end()); // the record is plain ASCII
}

TEST(WindowsResources, VersionRecords) {
  const fs::path tests = fs::path(executablePath().value()).parent_path();
  struct Case {
    fs::path program;
    std::string description;
    std::string fileName;
  } cases[] = {
      {tests / "ordelt_tests.exe", "Ordelt Tool tests", "ordelt_tests.exe"},
      {(tests / ORDELT_ESPTOOL_LAUNCHER).lexically_normal(), "Ordelt Tool esptool launcher",
       "ordelt-esptool-launcher.exe"},
      {(tests / ORDELT_TOOL_EXE).lexically_normal(), "Ordelt Tool", "ordelt-tool.exe"},
      {(tests / ORDELT_TOOL_COM).lexically_normal(), "Ordelt Tool", "ordelt-tool.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    DWORD ignored = 0;
    const DWORD bytes = GetFileVersionInfoSizeW(c.program.c_str(), &ignored);
    ASSERT_GT(bytes, 0u);
    std::vector<char> record(bytes);
    ASSERT_TRUE(GetFileVersionInfoW(c.program.c_str(), 0, bytes, record.data()));
    EXPECT_EQ(versionString(record, L"ProductName"), "Ordelt Tool");
    EXPECT_EQ(versionString(record, L"CompanyName"), "Ordelt Tool");
    EXPECT_EQ(versionString(record, L"ProductVersion"), kToolVersion);
    EXPECT_EQ(versionString(record, L"FileVersion"), kToolVersion);
    EXPECT_EQ(versionString(record, L"FileDescription"), c.description);
    EXPECT_EQ(versionString(record, L"OriginalFilename"), c.fileName);

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, kToolVersion);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  }
}

// The icon group the shell shows for the executable: resources/icons/ordelt-tool.ico, every
// size of it, 16 to 256 pixels (256 is written as 0).
TEST(WindowsResources, TheIconHasEverySize) {
  const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
  ASSERT_NE(group, nullptr);
  // GRPICONDIR: reserved, type 1, count; then 14 bytes per size, its width first.
  ASSERT_EQ(group[2], 1);
  const int count = group[4] | group[5] << 8;
  std::vector<int> widths;
  for (int i = 0; i < count; ++i)
    widths.push_back(group[6 + 14 * i] == 0 ? 256 : group[6 + 14 * i]);
  EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

} // namespace
} // namespace ordelt
