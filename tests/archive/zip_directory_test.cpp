// Directories packed into ZIP files, read back with an independent ZIP reader.

#include "archive/zip_directory.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_inspect.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::inspectZip;
using testing::sha256Hex;
using testing::TempDir;
using testing::zipEntryNames;

// Fills the string from a linear congruential sequence, taking the top byte of each state. The
// 32-bit unsigned arithmetic wraps around by definition, so each run gets the same bytes, and they
// hardly compress.
std::string pseudoRandom(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 20261215;
  for (char& c : out) {
    state = state * 1664525 + 1013904223;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Missing parent folders are made first, so a test can name a nested file directly. The temporary
// stream is flushed and closed when its statement ends, so the file is complete on return.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ZipDirectory, EntriesInWalkOrderWithoutTimesOrAttributes) {
  TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "session-2026-12-15_10-00-00";
  // The map doubles as the list of expected contents: below, each entry is looked up by its name,
  // and an unknown name makes at() throw.
  const std::map<std::string, std::string> files = {
      {"b.txt", "второй файл\n"},
      {"A.txt", "upper case sorts first"},
      {"a/z.bin", pseudoRandom(700 * 1024)}, // larger than the writer's buffer
      {"a/b/c.txt", std::string(10000, 'c')},
      {"a/empty.log", ""},
  };
  for (const auto& [name, content] : files)
    writeFile(dir / name, content);
  fs::create_directories(dir / "empty-dir");

  Result<std::string> path = zipDirectory(CancelToken(), dir);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir.string() + ".zip");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The archive is readable and writable by its owner alone. The mask removes the file type bits
  // from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string why;
  const json archive = inspectZip(*path, &why);
  ASSERT_FALSE(archive.is_null()) << why;
  // Names compare byte by byte, so 'A' comes before 'a', and the folder "a" is walked before
  // "b.txt". The empty folder leaves no entry.
  EXPECT_EQ(zipEntryNames(archive),
            (std::vector<std::string>{"A.txt", "a/b/c.txt", "a/empty.log", "a/z.bin", "b.txt"}));
  EXPECT_EQ(archive.at("comment"), "");
  for (const json& entry : archive.at("entries")) {
    SCOPED_TRACE(entry.dump());
    const std::string& content = files.at(entry.at("name"));
    // Method 8 is deflate in the ZIP format, and it is expected even for the empty file.
    EXPECT_EQ(entry.at("method"), 8);
    // A ZIP date counts years from 1980, so stored zeros read back as year 1980, month 0 and day
    // 0.
    EXPECT_EQ(entry.at("date_time"), json::parse("[1980, 0, 0, 0, 0, 0]"));
    EXPECT_EQ(entry.at("local_time"), 0);
    EXPECT_EQ(entry.at("local_date"), 0);
    EXPECT_EQ(entry.at("extra"), "");
    EXPECT_EQ(entry.at("local_extra"), "");
    EXPECT_EQ(entry.at("external_attr"), 0);
    EXPECT_EQ(entry.at("comment"), "");
    EXPECT_EQ(entry.at("size"), content.size());
    EXPECT_EQ(entry.at("sha256"), sha256Hex(content));
  }
}

// Only the directory's own regular files leave the machine: a link to a file elsewhere, a link
// to a directory, a FIFO (which would keep the packing waiting for a writer) and a link to a
// device that never ends are left out and named.
TEST(ZipDirectory, PacksRegularFilesOnlyAndNamesTheRest) {
  TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "s";
  writeFile(dir / "session.log", "our own log\n");
  writeFile(fs::path(tmp.path()) / "secret.txt", "not the session's");
  fs::create_directories(fs::path(tmp.path()) / "elsewhere");
  writeFile(fs::path(tmp.path()) / "elsewhere" / "inside.txt", "nor this");
  fs::create_directories(dir / "op");
  fs::create_symlink(fs::path(tmp.path()) / "secret.txt", dir / "op" / "linked.txt");
  fs::create_directory_symlink(fs::path(tmp.path()) / "elsewhere", dir / "op" / "linked-dir");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "gone", dir / "op" / "dangling.txt");
  ASSERT_EQ(::mkfifo((dir / "op" / "fifo").c_str(), 0600), 0);

  std::vector<std::string> skipped;
  Result<std::string> path = zipDirectory(CancelToken(), dir, {}, &skipped);
  ASSERT_TRUE(path) << path.error().text();
  const json archive = inspectZip(*path);
  ASSERT_FALSE(archive.is_null());
  // The folder "op" holds nothing but left-out items, so it does not appear in the archive at all.
  EXPECT_EQ(zipEntryNames(archive), std::vector<std::string>{"session.log"});
  // Skipped paths are relative to the packed folder and come in walk order: "op/linked-dir"
  // precedes "op/linked.txt" because '-' sorts before '.'.
  EXPECT_EQ(skipped, (std::vector<std::string>{"op/dangling.txt", "op/fifo", "op/linked-dir",
                                               "op/linked.txt", "zero"}));
}

TEST(ZipDirectory, AnEmptyDirectoryGivesAnEmptyArchive) {
  TempDir tmp;
  // The folder contains only another empty folder. The result must be a readable archive with no
  // entries, not an error.
  fs::create_directories(fs::path(tmp.path()) / "s" / "nothing");
  Result<std::string> path = zipDirectory(CancelToken(), fs::path(tmp.path()) / "s");
  ASSERT_TRUE(path) << path.error().text();
  const json archive = inspectZip(*path);
  ASSERT_FALSE(archive.is_null());
  EXPECT_TRUE(archive.at("entries").empty());
}

TEST(ZipDirectory, CancelledTokenLeavesNoArchive) {
  TempDir tmp;
  writeFile(fs::path(tmp.path()) / "s" / "a.txt", "a");
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // Cancelling before the call needs no timing. Even a single tiny file must not be packed under a
  // cancelled token.
  cancel();
  Result<std::string> path = zipDirectory(token, fs::path(tmp.path()) / "s");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "context canceled");
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "s.zip"));
}

TEST(ZipDirectory, ArchiveNamesCountUpAndRunOut) {
  TempDir tmp;
  // The folder itself is not created: the search for a name looks only at the candidates beside
  // it.
  const std::string dir = fs::path(tmp.path()) / "session";
  EXPECT_EQ(uniqueArchivePath(dir).value(), dir + ".zip");
  writeFile(dir + ".zip", "");
  EXPECT_EQ(uniqueArchivePath(dir).value(), dir + "-001.zip");
  writeFile(dir + "-001.zip", "");
  // A directory under a candidate name counts as taken as well.
  fs::create_directories(dir + "-002.zip");
  EXPECT_EQ(uniqueArchivePath(dir).value(), dir + "-003.zip");
  // The plain name, -001 and -002 are already taken, so the loop fills 3 to 999. "%03d" pads to
  // three digits as the archive names do, for example "-003.zip".
  for (int i = 3; i <= 999; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "-%03d.zip", i);
    writeFile(dir + name, "");
  }
  // All 1000 candidates are now in use. The search must end with an error and not go on to a
  // four-digit suffix.
  Result<std::string> none = uniqueArchivePath(dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "не удалось подобрать уникальное имя архива");
}

} // namespace
} // namespace ordelt
