// The file-system interface on real files, as every platform must behave: atomic replacement
// and its clean failures, exclusive creation, positioned access, the walk's order, tree
// removal, directory creation and file information. The system's own words, modes, links and
// the separator are each platform's: file_system_posix_test.cpp holds those of POSIX.

#include "platform/dirs.hpp"
#include "platform/file_system.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeText;

// Whether `text` is "<prefix><the system's words>", the form of every error of the interface.
::testing::AssertionResult namesTheCall(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // check. The strict size comparison asks for at least one character after the prefix: "open /x:
  // " with nothing behind it fails.
  if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << '"' << text << "\" is not \"" << prefix << "...\"";
}

TEST(FileSystem, AtomicWriteReplacesAnExistingFileAndLeavesNothingElse) {
  TempDir tmp;
  const std::string path = joinPath(tmp.path(), "operation.json");
  // The old text is longer than the four bytes that replace it, so a write over the old bytes
  // without truncation would leave a visible tail.
  writeText(path, "old and longer than the new content\n");

  ASSERT_EQ(writeFileAtomically(path, "new\n"), std::nullopt);
  EXPECT_EQ(readFile(path), "new\n");
  // The whole listing is compared, so a temporary file left beside the target fails the test.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"operation.json"});

  ASSERT_EQ(writeFileAtomically(joinPath(tmp.path(), "empty"), ""), std::nullopt);
  EXPECT_EQ(readFile(joinPath(tmp.path(), "empty")), "");
}

TEST(FileSystem, FailedAtomicWriteLeavesNoTemporaryFileAndTheTargetAsItWas) {
  TempDir tmp;
  const std::string missing = joinPath(tmp.path(), "missing");
  // Each errorPrefix stops right after "tmp-", which leaves the rest of the temporary name open.
  // The two cases fail at opposite ends of the write: one at the rename, the other at the first
  // open.
  struct Case {
    const char* name;
    std::string path;
    std::string errorPrefix;
  } cases[] = {
      // The rename is the last step, so everything before it has made the temporary file.
      {"a directory in the way", joinPath(tmp.path(), "taken"),
       "rename " + joinPath(tmp.path(), ".taken.tmp-")},
      {"a missing folder", joinPath(missing, "x.json"),
       "open " + joinPath(missing, ".x.json.tmp-")},
  };
  // The cases above hold only path strings, so the directory can be made after them, but it has to
  // stand before the loop. The file inside it shows that the failed rename did not empty or
  // replace the directory.
  fs::create_directory(joinPath(tmp.path(), "taken"));
  writeText(joinPath(joinPath(tmp.path(), "taken"), "inside"), "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status failed = writeFileAtomically(c.path, "content");
    ASSERT_NE(failed, std::nullopt);
    // substr stops at the end of a shorter text, and comparing strings instead of a bool makes a
    // failure print both of them.
    EXPECT_EQ(failed->text().substr(0, c.errorPrefix.size()), c.errorPrefix);
    // One listing checks two things: no ".taken.tmp-" file remains, and the missing folder was not
    // created on the way to the error.
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(readFile(joinPath(joinPath(tmp.path(), "taken"), "inside")), "kept");
  }
}

TEST(FileSystem, ExclusiveCreateRefusesAFileAlreadyThere) {
  TempDir tmp;
  const std::string existing = joinPath(tmp.path(), "existing");
  writeText(existing, "keep me");
  Result<File> refused = File::createExclusive(existing, kPrivateFile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(namesTheCall(refused.error().text(), "open " + existing + ": "));
  // An open that truncated the file before refusing would still return an error; only the content
  // tells the two apart.
  EXPECT_EQ(readFile(existing), "keep me");

  const std::string fresh = joinPath(tmp.path(), "new");
  Result<File> made = File::createExclusive(fresh, kPrivateFile);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(made->writeAll("line 1\nline 2\n"), std::nullopt);
  // The close has a Status of its own and is checked before the read back, since a system may
  // report a failed write only at this point.
  ASSERT_EQ(made->close(), std::nullopt);
  EXPECT_EQ(readFile(fresh), "line 1\nline 2\n");
}

TEST(FileSystem, PositionedReadsAndWritesAndTheFileSize) {
  TempDir tmp;
  const std::string path = joinPath(tmp.path(), "data");
  // The handle is asked to be readable because readAt below goes through it; the test above only
  // writes and leaves the argument out.
  Result<File> file = File::createExclusive(path, kPrivateFile, /*readable=*/true);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->writeAt(0, "abcdef", 6), std::nullopt);
  // The second write falls inside the first: "abcdef" becomes "abXYef" and the size stays 6.
  // Truncating that to 3 leaves the "abX" read at the end.
  ASSERT_EQ(file->writeAt(2, "XY", 2), std::nullopt);
  EXPECT_EQ(*file->size(), 6);
  char buffer[8] = {};
  // Eight bytes are asked for at offset 4 of 6, so two come back and that is no error. The count,
  // not a terminating zero, tells how much of the buffer is valid.
  Result<std::size_t> got = file->readAt(4, buffer, sizeof buffer); // past the end: what is there
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "ef");
  ASSERT_EQ(file->truncate(3), std::nullopt);
  EXPECT_EQ(*file->size(), 3);
  ASSERT_EQ(file->sync(), std::nullopt);
  ASSERT_EQ(file->close(), std::nullopt);
  EXPECT_EQ(readFile(path), "abX");
}

TEST(FileSystem, WholeFileReads) {
  TempDir tmp;
  const std::string path = joinPath(tmp.path(), "big");
  // That is 102407 bytes, an odd number, so reading in blocks of an even size ends with a partly
  // filled one. The zero byte at 5000 catches code that takes the content for a C string.
  std::string big(100 * 1024 + 7, 'x'); // several reads
  big[5000] = '\0';
  writeText(path, big);
  Result<std::string> read = readWholeFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  const std::string missing = joinPath(tmp.path(), "missing");
  Result<std::string> notThere = readWholeFile(missing);
  ASSERT_FALSE(notThere);
  EXPECT_TRUE(namesTheCall(notThere.error().text(), "open " + missing + ": "));

  // The token is cancelled before the read begins. The file is there and was read just above, so
  // the error can come only from the token being looked at.
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  cancel();
  Result<std::string> cancelled = readWholeFile(path, token);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCancelled));
}

TEST(FileSystem, WalkListsEveryEntryDepthFirstInByteOrder) {
  TempDir tmp;
  const std::string root = joinPath(tmp.path(), "session");
  const std::string b = joinPath(root, "b");
  fs::create_directories(joinPath(b, "inner"));
  writeText(joinPath(b, "z.log"), "zz");
  writeText(joinPath(b, "a.log"), "a");
  writeText(joinPath(joinPath(b, "inner"), "deep"), "");
  // Byte order puts "C" (0x43) before "a" (0x61), where an order that ignores case would put it
  // last.
  writeText(joinPath(root, "C"), "upper case sorts first");
  writeText(joinPath(root, "a"), "1234");

  Result<std::vector<DirectoryEntry>> walked = walkDirectory(root);
  ASSERT_TRUE(walked) << walked.error().text();
  // The name is relative to the root and joined with "/", while the path is built with joinPath
  // and so carries the platform's separator. The root itself is not an entry, and a directory
  // comes just before what it holds.
  struct Expected {
    std::string name;
    FileType type;
    std::string path;
  } expected[] = {
      {"C", FileType::kRegular, joinPath(root, "C")},
      {"a", FileType::kRegular, joinPath(root, "a")},
      {"b", FileType::kDirectory, b},
      {"b/a.log", FileType::kRegular, joinPath(b, "a.log")},
      {"b/inner", FileType::kDirectory, joinPath(b, "inner")},
      {"b/inner/deep", FileType::kRegular, joinPath(joinPath(b, "inner"), "deep")},
      {"b/z.log", FileType::kRegular, joinPath(b, "z.log")},
  };
  // This has to be an ASSERT: the loop runs to the walked size and indexes `expected` with it.
  ASSERT_EQ(walked->size(), std::size(expected));
  for (std::size_t i = 0; i < walked->size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*walked)[i].name, expected[i].name);
    EXPECT_EQ((*walked)[i].path, expected[i].path);
    EXPECT_EQ((*walked)[i].type, expected[i].type);
  }
  // Index 1 is "a" with its 4 bytes "1234" and index 6 is "b/z.log" with 2. Directory sizes are
  // not compared, as they depend on the file system.
  EXPECT_EQ((*walked)[1].size, 4);
  EXPECT_EQ((*walked)[6].size, 2);

  const std::string missing = joinPath(tmp.path(), "missing");
  // A root that is not there is an error, not an empty list.
  Result<std::vector<DirectoryEntry>> notThere = walkDirectory(missing);
  ASSERT_FALSE(notThere);
  EXPECT_TRUE(namesTheCall(notThere.error().text(), "open " + missing + ": "));
}

TEST(FileSystem, TreeRemovalTakesEverythingBelow) {
  TempDir tmp;
  const std::string tree = joinPath(tmp.path(), "tree");
  const std::string deeper = joinPath(joinPath(tree, "sub"), "deeper");
  fs::create_directories(deeper);
  writeText(joinPath(deeper, "file"), "gone");
  fs::permissions(joinPath(deeper, "file"), fs::perms::owner_read); // read-only files go as well
  writeText(joinPath(tree, "top"), "gone too");

  removeTree(tree);
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  removeTree(joinPath(tmp.path(), "never there"));
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(FileSystem, DirectoryCreation) {
  TempDir tmp;
  const std::string a = joinPath(tmp.path(), "a");
  const std::string deep = joinPath(joinPath(a, "b"), "c");
  ASSERT_EQ(makeDirectories(deep), std::nullopt);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(makeDirectories(deep), std::nullopt); // there already: fine

  const std::string file = joinPath(tmp.path(), "file");
  writeText(file, "");
  // Both paths must give the same error, naming the element in the way and not the path asked for:
  // for "file/below" the text still begins "mkdir <tmp>/file: ".
  for (const std::string& path : {file, joinPath(file, "below")}) {
    SCOPED_TRACE(path);
    Status inTheWay = makeDirectories(path);
    ASSERT_NE(inTheWay, std::nullopt);
    EXPECT_TRUE(namesTheCall(inTheWay->text(), "mkdir " + file + ": "));
  }

  const std::string once = joinPath(tmp.path(), "once");
  // There are three outcomes: true when this call made the directory, false when it was there
  // already, and an error for everything else. A caller can thus tell whether the directory is its
  // own.
  Result<bool> made = createDirectory(once, kPrivateDirectory);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  Result<bool> again = createDirectory(once, kPrivateDirectory);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Unlike makeDirectories, createDirectory does not make the missing parent and reports the full
  // path it was given.
  const std::string noParent = joinPath(joinPath(tmp.path(), "none"), "x");
  Result<bool> orphan = createDirectory(noParent, kPrivateDirectory);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(namesTheCall(orphan.error().text(), "mkdir " + noParent + ": "));
}

TEST(FileSystem, PrivateTemporaryDirectoriesAreNewEachTime) {
  Result<std::string> first = makePrivateTempDirectory("ordelt-x-");
  Result<std::string> second = makePrivateTempDirectory("ordelt-x-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& dir : {*first, *second}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    // fs::equivalent compares what the paths lead to, not their text, so a trailing separator or a
    // link in tempDir() does not matter.
    EXPECT_TRUE(fs::equivalent(fs::path(dir).parent_path(), fs::path(tempDir()))) << dir;
    EXPECT_EQ(baseName(dir).rfind("ordelt-x-", 0), 0u);
    // These directories lie in the system's temporary folder, outside any TempDir, so the test has
    // to remove them itself.
    removeTree(dir);
  }
}

TEST(FileSystem, FileInformationRenamesAndQuietRemoval) {
  TempDir tmp;
  const std::string file = joinPath(tmp.path(), "file");
  writeText(file, "12345");
  EXPECT_EQ(fileInfo(file)->size, 5);
  EXPECT_EQ(fileInfo(file)->type, FileType::kRegular);
  EXPECT_EQ(fileInfo(tmp.path())->type, FileType::kDirectory);
  EXPECT_EQ((*linkInfoIfExists(file))->type, FileType::kRegular);
  const std::string missing = joinPath(tmp.path(), "missing");
  // Absence is a success here: the outer Result holds a value and the optional inside it is empty.
  // A missing parent folder counts as absence too, while fileInfo below turns the same path into
  // an error.
  EXPECT_EQ(*linkInfoIfExists(missing), std::nullopt);
  EXPECT_EQ(*linkInfoIfExists(joinPath(missing, "below")), std::nullopt);
  EXPECT_TRUE(namesTheCall(fileInfo(missing).error().text(), "stat " + missing + ": "));

  const std::string renamed = joinPath(tmp.path(), "renamed");
  writeText(renamed, "replaced");
  ASSERT_EQ(replaceFile(file, renamed), std::nullopt); // over an existing file
  EXPECT_EQ(readFile(renamed), "12345");
  const std::string x = joinPath(tmp.path(), "x");
  // The rename above has taken `file` away, so this second one has no source and must fail. The
  // order of the two calls matters, and the error names both paths.
  EXPECT_TRUE(namesTheCall(replaceFile(file, x)->text(), "rename " + file + " " + x + ": "));
  removeFileQuietly(renamed);
  removeFileQuietly(renamed); // gone already: no complaint
  EXPECT_FALSE(fs::exists(renamed));
}

// Windows profiles are often named in Cyrillic letters. The path functions must hand such a
// path to the system whole: a narrow path read in the ANSI code page loses letters ("И" is
// D0 98 in UTF-8, and 0x98 means nothing in cp1251), and the program looks in the wrong place.
TEST(FileSystem, PathTextKeepsCyrillicNames) {
  TempDir tmp;
  const std::string program = joinPath(tmp.path(), "Пользователь Иванов");
  const std::string bin = joinPath(program, "bin");
  const std::string tools = joinPath(program, "tools");
  ASSERT_EQ(makeDirectories(bin), std::nullopt);
  ASSERT_EQ(makeDirectories(tools), std::nullopt);
  const std::string exe = joinPath(bin, "программа.exe");
  ASSERT_EQ(writeFileAtomically(exe, "x"), std::nullopt);
  ASSERT_EQ(writeFileAtomically(joinPath(tools, "esptool.exe"), "x"), std::nullopt);

  EXPECT_EQ(parentPath(exe), bin);
  EXPECT_EQ(parentPath(bin), program);
  // A bare name has an empty parent, not ".".
  EXPECT_EQ(parentPath("программа.exe"), "");
  EXPECT_TRUE(isAbsolutePath(exe));
  EXPECT_FALSE(isAbsolutePath("bin/программа.exe"));

  // From the program's folder to its tools, "." and ".." taken away by the text.
  const std::string found = joinNormalized(parentPath(exe), "./../tools/esptool.exe");
  // The text is worked out element by element: "." is dropped, ".." takes "bin" away, and
  // "tools/esptool.exe" is added to the program's folder. fileInfo then proves that the result
  // leads to the real file.
  ASSERT_TRUE(fileInfo(found)) << fileInfo(found).error().text();
  EXPECT_EQ(fileInfo(found)->type, FileType::kRegular);
  const std::vector<std::string> elements = pathElements(found);
  // This guards the `end() - 3` below, and asks for at least one element ahead of the three
  // compared.
  ASSERT_GE(elements.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(elements.end() - 3, elements.end()),
            (std::vector<std::string>{"Пользователь Иванов", "tools", "esptool.exe"}));
  // Elements are compared instead of strings, so the kind of separator in the two paths has no
  // say.
  EXPECT_EQ(pathElements(joinNormalized(tools, "..")), pathElements(program));
  // When ".." takes away the only element, the result is "." and not an empty string.
  EXPECT_EQ(joinNormalized("Иванов", ".."), ".");

  // Elements as they stand: a doubled separator counts once, a trailing one adds an empty name.
  EXPECT_EQ(pathElements("Иванов//bin/./.."),
            (std::vector<std::string>{"Иванов", "bin", ".", ".."}));
  EXPECT_EQ(pathElements("Иванов/архив.zip/"),
            (std::vector<std::string>{"Иванов", "архив.zip", ""}));
}

} // namespace
} // namespace ordelt
