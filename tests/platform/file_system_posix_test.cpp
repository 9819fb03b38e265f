// The file-system interface on POSIX: the system's own words in its errors, modes whatever the
// creation mask, links never followed, a real file-size limit, and "/" as the separator. The
// behaviour every platform shares is in file_system_test.cpp.

#include "platform/file_system.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeText;

// Sets the process's creation mask for one scope.
class ScopedUmask {
 public:
  // The umask call sets the new mask and returns the previous one, so a single call does both. The
  // mask belongs to the whole process, which is why it must be put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileSystem, AtomicWriteGivesTheNewFileItsOwnMode) {
  TempDir tmp;
  const std::string path = tmp / "operation.json";
  writeText(path, "old\n");
  ::chmod(path.c_str(), 0644);
  // The target is 0644 at this point. The write puts a new file in its place, so the old mode is
  // not carried over.
  ASSERT_EQ(writeFileAtomically(path, "new\n"), std::nullopt);
  EXPECT_EQ(modeOf(path), 0600u); // the new file's mode, not the replaced one's
  ASSERT_EQ(writeFileAtomically(tmp / "script", "#!/bin/sh\n", kPrivateExecutable), std::nullopt);
  EXPECT_EQ(modeOf(tmp / "script"), 0700u);
}

TEST(FileSystem, AtomicWriteIntoAReadOnlyFolderFailsCleanly) {
  // The superuser could write into the 0500 folder, and the failure expected below would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir tmp;
  const std::string dir = tmp / "locked";
  fs::create_directory(dir);
  writeText(dir + "/record", "old");
  ::chmod(dir.c_str(), 0500);
  // The folder's mode is given back right after the call and before any assertion, because a
  // failed ASSERT leaves the test at once and would leave a folder that cannot be emptied.
  const Status failed = writeFileAtomically(dir + "/record", "new");
  ::chmod(dir.c_str(), 0700);
  ASSERT_NE(failed, std::nullopt);
  EXPECT_NE(failed->text().find(": Permission denied"), std::string::npos) << failed->text();
  // The record is the only name left, so the failed write leaves no temporary file behind.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"record"});
  EXPECT_EQ(readFile(dir + "/record"), "old");
}

// A file-size limit makes the write itself fail after the temporary file exists, also for the
// superuser, whom a read-only folder does not stop.
TEST(FileSystem, AtomicWriteThatCannotWriteLeavesTheOldFile) {
  TempDir tmp;
  const std::string path = tmp / "record";
  writeText(path, "old");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  rlimit small = old;
  small.rlim_cur = 4;
  // By default this signal ends the process, and the test program with it. It must be ignored
  // before the limit is set.
  const auto oldAction = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text has 22 bytes against a limit of 4. Nothing else runs under the limit, since it would
  // also hit other files the test program writes, and the results are checked only after both
  // settings are restored.
  const Status failed = writeFileAtomically(path, "longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldAction);
  ASSERT_NE(failed, std::nullopt);
  // The error names the temporary file, not the target: a hidden name beside it, made of the
  // target's name and an ending that varies. Searching backwards from position 0 can match only at
  // the start, so this is a prefix check.
  EXPECT_EQ(failed->text().rfind("write " + tmp.path() + "/.record.tmp-", 0), 0u) << failed->text();
  EXPECT_TRUE(failed->text().ends_with(": File too large")) << failed->text();
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"record"});
  EXPECT_EQ(readFile(path), "old");
}

TEST(FileSystem, ExclusiveCreateRefusesAnythingAlreadyThere) {
  TempDir tmp;
  writeText(tmp / "existing", "keep me");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // exclusive creation must still see the link itself.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* name : {"existing", "dangling"}) {
    SCOPED_TRACE(name);
    Result<File> file = File::createExclusive(tmp / name, kPrivateFile);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "open " + (tmp / name) + ": File exists");
  }
  EXPECT_EQ(readFile(tmp / "existing"), "keep me");
  EXPECT_FALSE(fs::exists(tmp / "nowhere")); // the link was not followed to create its target

  Result<File> made = File::createExclusive(tmp / "new", kPrivateFile);
  ASSERT_TRUE(made) << made.error().text();
  // Write and close each report a status of their own, and the content is read back only after the
  // close.
  ASSERT_EQ(made->writeAll("line 1\nline 2\n"), std::nullopt);
  ASSERT_EQ(made->close(), std::nullopt);
  EXPECT_EQ(readFile(tmp / "new"), "line 1\nline 2\n");
  EXPECT_EQ(modeOf(tmp / "new"), 0600u);
}

TEST(FileSystem, CreateOrTruncateRefusesToFollowALink) {
  TempDir tmp;
  writeText(tmp / "target", "untouched");
  fs::create_symlink(tmp / "target", tmp / "link");
  Result<File> file = File::createOrTruncate(tmp / "link", kPrivateFile);
  ASSERT_FALSE(file);
  // Only the start of the message is fixed; the system's reason for refusing a link is left open.
  EXPECT_EQ(file.error().text().rfind("open " + (tmp / "link") + ": ", 0), 0u);
  EXPECT_EQ(readFile(tmp / "target"), "untouched");
}

TEST(FileSystem, WalkListsEveryEntryDepthFirstInByteOrderWithoutFollowingLinks) {
  // The second directory lies outside the walked tree and is reached only through a link, so its
  // file would appear in the list if links were followed.
  TempDir tmp;
  TempDir outside;
  writeText(outside / "secret", "not walked");
  const std::string root = tmp / "session";
  fs::create_directories(root + "/b/inner");
  writeText(root + "/b/z.log", "zz");
  writeText(root + "/b/a.log", "a");
  writeText(root + "/b/inner/deep", "");
  writeText(root + "/B", "upper case sorts first");
  writeText(root + "/a", "1234");
  fs::create_directory_symlink(outside.path(), root + "/link");

  Result<std::vector<DirectoryEntry>> walked = walkDirectory(root);
  ASSERT_TRUE(walked) << walked.error().text();
  // Names are sorted by byte value, "B" (0x42) before "a" (0x61), and a directory comes right
  // before its own content. That is why "b/z.log" follows everything in "b/inner". The link is
  // listed as an entry, with nothing below it.
  struct Expected {
    std::string name;
    FileType type;
  } expected[] = {
      {"B", FileType::kRegular},         {"a", FileType::kRegular},
      {"b", FileType::kDirectory},       {"b/a.log", FileType::kRegular},
      {"b/inner", FileType::kDirectory}, {"b/inner/deep", FileType::kRegular},
      {"b/z.log", FileType::kRegular},   {"link", FileType::kSymbolicLink},
  };
  // Must stop the test on a mismatch, since the loop and the fixed indexes below rely on the size.
  ASSERT_EQ(walked->size(), std::size(expected));
  for (std::size_t i = 0; i < walked->size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*walked)[i].name, expected[i].name);
    EXPECT_EQ((*walked)[i].path, root + "/" + expected[i].name);
    EXPECT_EQ((*walked)[i].type, expected[i].type);
  }
  // Index 1 is "a" with "1234", and index 6 is "b/z.log" with "zz".
  EXPECT_EQ((*walked)[1].size, 4);
  EXPECT_EQ((*walked)[6].size, 2);

  Result<std::vector<DirectoryEntry>> missing = walkDirectory(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (tmp / "missing") + ": No such file or directory");
}

TEST(FileSystem, TreeRemovalNeverFollowsALinkOutOfTheTree) {
  TempDir tmp;
  TempDir outside;
  fs::create_directory(outside / "dir");
  writeText(outside / "dir/kept", "kept");
  writeText(outside / "file", "kept too");

  const std::string tree = tmp / "tree";
  fs::create_directories(tree + "/sub/deeper");
  writeText(tree + "/sub/deeper/file", "gone");
  ::chmod((tree + "/sub/deeper/file").c_str(), 0400); // read-only files go as well
  // Links to a directory and to a file sit at different depths of the tree, and a third is handed
  // over directly. Following any of them would delete content in the outside directory.
  fs::create_directory_symlink(outside / "dir", tree + "/sub/dirlink");
  fs::create_symlink(outside / "file", tree + "/filelink");
  fs::create_directory_symlink(outside / "dir", tmp / "toplink");

  removeTree(tree);
  // The status is taken without following links, so a leftover link would count as existing even
  // if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  removeTree(tmp / "toplink"); // a link given itself is removed as a link
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "toplink")));
  // A path that does not exist is passed over quietly.
  removeTree(tmp / "never there");

  EXPECT_EQ(readFile(outside / "dir/kept"), "kept");
  EXPECT_EQ(readFile(outside / "file"), "kept too");
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(FileSystem, DirectoriesGetExactlyTheirModeWhateverTheMask) {
  TempDir tmp;
  ScopedUmask mask(0277); // would take the owner's write and search rights away
  // Under this mask a plain mkdir asking for 0700 gives 0500, and an ordinary user could then not
  // create "b" inside "a". Each level therefore needs its full mode before the next one is made.
  const std::string deep = tmp / "a/b/c";
  ASSERT_EQ(makeDirectories(deep), std::nullopt);
  for (const std::string& dir : {tmp / "a", tmp / "a/b", deep}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(modeOf(dir), 0700u);
  }
  EXPECT_EQ(makeDirectories(deep), std::nullopt); // there already: fine

  writeText(tmp / "file", "");
  // Both paths fail at the same component. With "file/below" the error names "file", the part that
  // is in the way, and not the whole path asked for.
  for (const std::string& path : {tmp / "file", tmp / "file/below"}) {
    SCOPED_TRACE(path);
    Status inTheWay = makeDirectories(path);
    ASSERT_NE(inTheWay, std::nullopt);
    EXPECT_EQ(inTheWay->text(), "mkdir " + (tmp / "file") + ": Not a directory");
  }

  // The result has three outcomes: true when the directory was made, false when it was there
  // already, and an error otherwise. Unlike makeDirectories, this call does not create missing
  // parents.
  Result<bool> made = createDirectory(tmp / "once", kPrivateDirectory);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  Result<bool> again = createDirectory(tmp / "once", kPrivateDirectory);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  Result<bool> noParent = createDirectory(tmp / "none/x", kPrivateDirectory);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().text(), "mkdir " + (tmp / "none/x") + ": No such file or directory");
}

// Points the system's temporary directory at `dir` for one scope.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // A variable that was not set before is removed again, as an empty value is not the same as
    // none.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(FileSystem, PrivateTemporaryDirectories) {
  TempDir tmp;
  ScopedTmpdir tmpdir(tmp.path());
  // A mask of 0 takes no rights away, so the 0700 below must come from the function itself.
  ScopedUmask mask(0);
  // The same prefix is used twice, so the different names must come from the part added to it.
  Result<std::string> first = makePrivateTempDirectory("ordelt-x-");
  Result<std::string> second = makePrivateTempDirectory("ordelt-x-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& dir : {*first, *second}) {
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(tmp.path()));
    EXPECT_EQ(baseName(dir).rfind("ordelt-x-", 0), 0u);
    EXPECT_EQ(modeOf(dir), 0700u);
  }

  // Set on top of the first override. The scopes end in reverse order, so this one gives back the
  // first test directory and the earlier one then gives back the original value.
  ScopedTmpdir gone(tmp / "missing");
  Result<std::string> failed = makePrivateTempDirectory("p-");
  ASSERT_FALSE(failed);
  const std::string prefix = "mkdtemp " + (tmp / "missing") + "/p-";
  const std::string suffix = ": No such file or directory";
  const std::string& text = failed.error().text();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(text.ends_with(suffix)) << text;
  // The letters are random, so only their number is checked, by the length left between the fixed
  // start and the fixed end.
  EXPECT_EQ(text.size(), prefix.size() + 6 + suffix.size()) << text; // the pattern's 6 letters
}

TEST(FileSystem, FileInformationAndLinks) {
  TempDir tmp;
  writeText(tmp / "file", "12345");
  fs::create_symlink(tmp / "file", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");

  // Links are followed here: 5 is the length of the target's content, and the type is the target's
  // too. A link to nothing is therefore an error.
  EXPECT_EQ(fileInfo(tmp / "link")->size, 5);
  EXPECT_EQ(fileInfo(tmp / "link")->type, FileType::kRegular);
  EXPECT_EQ(fileInfo(tmp.path())->type, FileType::kDirectory);
  EXPECT_EQ(fileInfo(tmp / "dangling").error().text(),
            "stat " + (tmp / "dangling") + ": No such file or directory");

  // This call looks at the link itself, so a dangling one is found. The first star opens the
  // result, the arrow the optional inside it.
  EXPECT_EQ((*linkInfoIfExists(tmp / "dangling"))->type, FileType::kSymbolicLink);
  EXPECT_EQ(*linkInfoIfExists(tmp / "missing"), std::nullopt);
  // A missing parent counts as absent, just like a missing file. A regular file used as a parent
  // is an error instead, as the case below shows.
  EXPECT_EQ(*linkInfoIfExists(tmp / "missing/below"), std::nullopt);
  Result<std::optional<FileInfo>> belowFile = linkInfoIfExists(tmp / "file/below");
  ASSERT_FALSE(belowFile);
  EXPECT_EQ(belowFile.error().text(), "stat " + (tmp / "file/below") + ": Not a directory");

  EXPECT_EQ(readWholeFile(tmp / "missing").error().text(),
            "open " + (tmp / "missing") + ": No such file or directory");

  ASSERT_EQ(replaceFile(tmp / "file", tmp / "renamed"), std::nullopt);
  EXPECT_EQ(readFile(tmp / "renamed"), "12345");
  // The first rename moved the file away, so its old name is no longer there to be renamed.
  EXPECT_EQ(replaceFile(tmp / "file", tmp / "x")->text(),
            "rename " + (tmp / "file") + " " + (tmp / "x") + ": No such file or directory");
  removeFileQuietly(tmp / "renamed");
  removeFileQuietly(tmp / "renamed"); // gone already: no complaint
  EXPECT_FALSE(fs::exists(tmp / "renamed"));
}

TEST(FileSystem, PathJoiningAndBaseNames) {
  struct Case {
    std::string dir, name, joined;
  } joins[] = {
      {"", "a", "a"},   {"dir", "a", "dir/a"},           {"dir/", "a", "dir/a"},
      {"/", "a", "/a"}, {"/x/y", "b.bin", "/x/y/b.bin"},
  };
  // A separator is added only between a directory that is not empty and does not already end in
  // one: "dir" and "dir/" both give "dir/a", while an empty directory leaves the name as it is.
  for (const Case& c : joins) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(joinPath(c.dir, c.name), c.joined);
  }
  struct Base {
    std::string path, base;
  } bases[] = {
      {"a/b.bin", "b.bin"},           {"b.bin", "b.bin"}, {"/x/", ""},
      {"../../etc/passwd", "passwd"}, {"", ""},
  };
  // The base name is whatever follows the last slash, so "/x/" gives an empty string and not "x".
  // A path without a slash comes back whole.
  for (const Base& b : bases) {
    SCOPED_TRACE(b.path);
    EXPECT_EQ(baseName(b.path), b.base);
  }
}

} // namespace
} // namespace ordelt
