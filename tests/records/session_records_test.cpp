#include "core/json_writer.hpp"
#include "device/command_runner.hpp"
#include "platform/build_info.hpp"
#include "platform/dirs.hpp"
#include "records/operation_json.hpp"
#include "records/session_records.hpp"
#include "support/file_mode.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

using testing::modeOf;
using testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-04 09:05:03 in the fixture's zone (UTC+3).
const WallClock::time_point kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 6h + 5min + 3s;

using testing::readFile;

// Directory iteration has no fixed order, so the names are sorted to be compared with a literal
// list. Subdirectories are listed but not entered.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own directory, time zone and clock. The constructor only prepares records_;
// directories appear with the first call that needs a session. Member order matters: tz_ is set
// before anything formats a time, and tmp_ is initialised from dir_, so dir_ has to stand before
// it.
class SessionRecordsTest : public ::testing::Test {
 protected:
  // A POSIX TZ value counts westward, so "MSK-3" is three hours ahead of UTC, which turns the
  // 06:05:03 of kStart into 09:05:03.
  SessionRecordsTest() : tz_("TZ", "MSK-3") {
    root_ = tmp_ / "config" / "diagnostics";
    useRoot(root_);
  }
  // Makes the records anew with their sessions under `root` ("" for the user configuration
  // directory), the test's clock and a fixed firmware version.
  void useRoot(const std::string& root) {
    // Replacing the object also forgets its current session. The clock, the reading count and the
    // hook belong to the fixture and carry on. The callback holds this, so the records may read
    // the clock only while the fixture lives.
    records_ = std::make_unique<SessionRecords>(
        RecordsOptions{root, [this] { return readClock(); }, "2026.3.4"});
  }
  // Returns the time as it was before the step is added, so the first reading after setClock(t,
  // 1s) is t and the next t + 1s. The hook is copied under the lock but called after it is
  // released: a hook that sleeps holds up no other reader, and one that calls setClock does not
  // deadlock.
  WallClock::time_point readClock() {
    std::function<void(int)> hook;
    WallClock::time_point t;
    int reading;
    {
      std::lock_guard lock(clockMu_);
      t = clock_;
      clock_ += clockStep_;
      reading = ++readings_;
      hook = onRead_;
    }
    if (hook) hook(reading);
    return t;
  }
  // With the default step of zero the clock stands still, which puts everything a test does into
  // the same second. The reading count is not reset.
  void setClock(WallClock::time_point t, std::chrono::seconds step = 0s) {
    std::lock_guard lock(clockMu_);
    clock_ = t;
    clockStep_ = step;
  }
  // Called after every clock reading with its number (1 for the first).
  void onClockRead(std::function<void(int)> hook) {
    std::lock_guard lock(clockMu_);
    onRead_ = std::move(hook);
  }

  ScopedEnv tz_;
  testing::TempDir dir_;
  fs::path tmp_ = dir_.path();
  fs::path root_;
  std::unique_ptr<SessionRecords> records_;

  std::mutex clockMu_;
  WallClock::time_point clock_ = kStart;
  std::chrono::seconds clockStep_{0};
  int readings_ = 0;
  std::function<void(int)> onRead_;
};

TEST_F(SessionRecordsTest, SessionDirectoryAndRecordExactly) {
  setClock(kStart, 1s); // the name takes the first reading, startedAt the second
  Result<std::string> dir = records_->ensureSessionDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (root_ / "session-2026-03-04_09-05-03").string());

  // The members are in alphabetical order, indented by two spaces, with a line end after the
  // closing brace. The value under "goVersion" comes from toolchainVersion().
  const std::string expected = std::string("{\n") + "  \"architecture\": \"" + buildArchitecture() +
                               "\",\n" + "  \"firmwareVersion\": \"2026.3.4\",\n" +
                               "  \"goVersion\": \"" + toolchainVersion() + "\",\n" +
                               "  \"operatingSystem\": \"linux\",\n" +
                               "  \"startedAt\": \"2026-03-04T09:05:04+03:00\",\n" +
                               "  \"toolVersion\": \"0.4.10\"\n" + "}\n";
  EXPECT_EQ(readFile(fs::path(*dir) / "session.json"), expected);
  EXPECT_EQ(entries(*dir), std::vector<std::string>{"session.json"}); // no temporary left
  EXPECT_EQ(modeOf(*dir), 0700u);
  EXPECT_EQ(modeOf(fs::path(*dir) / "session.json"), 0600u);
  // Neither the root nor its parent "config" existed before the call, so both were made by it and
  // both have to be closed to other users.
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_.parent_path()), 0700u);

  // Later calls return the same directory and make nothing new.
  Result<std::string> again = records_->ensureSessionDir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(records_->currentSessionDir(), *dir);
  EXPECT_EQ(entries(root_).size(), 1u);
}

TEST_F(SessionRecordsTest, UtcOffsetIsWrittenAsZ) {
  // Overrides the fixture's zone until the test ends. The same instant is now 06:05:03, in the
  // directory name as well as in startedAt.
  ScopedEnv utc("TZ", "UTC");
  Result<std::string> dir = records_->ensureSessionDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(*dir).filename(), "session-2026-03-04_06-05-03");
  EXPECT_NE(
      readFile(fs::path(*dir) / "session.json").find("\"startedAt\": \"2026-03-04T06:05:03Z\""),
      std::string::npos);
}

TEST_F(SessionRecordsTest, DefaultRootIsInTheUserConfigDirectory) {
  useRoot("");
  // Set after useRoot(""), so the test also shows that an empty root is resolved when the session
  // is made, not when SessionRecords is constructed.
  ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str());
  Result<std::string> dir = records_->ensureSessionDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(
      *dir,
      (tmp_ / "xdg" / "Ordelt Tool" / "diagnostics" / "session-2026-03-04_09-05-03").string());
}

TEST_F(SessionRecordsTest, PlatformErrorsAreReturnedUnchanged) {
  {
    useRoot("");
    // With neither variable set userConfigDir() itself fails, and its text has to come through
    // without a prefix such as the one a failed session.json gets.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    Result<std::string> dir = records_->ensureSessionDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), userConfigDir().error().text());
  }
  {
    // A file where the session root's parent should be.
    std::ofstream(tmp_ / "file") << "x";
    useRoot((tmp_ / "file" / "diagnostics").string());
    Result<std::string> dir = records_->ensureSessionDir();
    ASSERT_FALSE(dir);
    // The path named is that of the regular file in the way, not the session root below it,
    // because creating the parents already stops there.
    EXPECT_EQ(dir.error().text(), "mkdir " + (tmp_ / "file").string() + ": Not a directory");
  }
  // A failed attempt leaves no current session behind.
  EXPECT_EQ(records_->currentSessionDir(), "");
}

TEST_F(SessionRecordsTest, UnwritableSessionRecordFailsAndNextCallUsesNewDirectory) {
  // Between making the directory and writing the record, put a directory in the record's way.
  const fs::path first = root_ / "session-2026-03-04_09-05-03";
  // Reading 1 goes into the directory name and reading 2 into startedAt, so at reading 2 the
  // directory exists and the record does not. A file cannot be renamed over a directory, which
  // makes the last step of writing the record fail.
  onClockRead([&](int reading) {
    if (reading == 2) fs::create_directory(first / "session.json");
  });
  Result<std::string> dir = records_->ensureSessionDir();
  ASSERT_FALSE(dir);
  // rfind(text, 0) can match only at position 0, so this tests the beginning of the message and
  // leaves the paths after "rename " open.
  EXPECT_EQ(dir.error().text().rfind("не удалось записать сведения о сессии: rename ", 0), 0u)
      << dir.error().text();
  EXPECT_EQ(records_->currentSessionDir(), "");
  // The folder without its record is gone: a start on a full disk leaves nothing behind.
  EXPECT_EQ(entries(root_), std::vector<std::string>{});

  // The clock stands still and the failed folder is gone, so the retry gets the same name without
  // a suffix. Its readings are the third and fourth, so the hook does not get in the way again.
  Result<std::string> retry = records_->ensureSessionDir();
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(*retry, first.string());
  EXPECT_TRUE(fs::is_regular_file(fs::path(*retry) / "session.json"));
}

TEST_F(SessionRecordsTest, ConcurrentFirstCallsCreateOneDirectory) {
  // A slow clock widens the window in which unguarded callers would each make a directory.
  onClockRead([](int) { std::this_thread::sleep_for(2ms); });
  constexpr int kThreads = 8;
  std::vector<std::string> seen(kThreads);
  {
    // The threads are joined when this vector leaves its block, so seen is complete before it is
    // read. Each thread writes only its own element, so the vector needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Result<std::string> dir = records_->ensureSessionDir();
        seen[static_cast<std::size_t>(i)] = dir ? *dir : dir.error().text();
      });
    }
  }
  // Eight equal error texts would also give a set of one; the directory listing on the next line
  // rules that out.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(entries(root_), std::vector<std::string>{"session-2026-03-04_09-05-03"});
}

// Both calls fall in the same second and ask for the same kind, so the base name is equal: the
// first takes it as it is and the second gets "-001". The session directory is shared.
TEST_F(SessionRecordsTest, OperationsInTheSameSecondGetSuffixedDirectories) {
  OperationDirs a = records_->newOperationDir("flash");
  OperationDirs b = records_->newOperationDir("flash");
  ASSERT_FALSE(a.error) << a.error->text();
  ASSERT_FALSE(b.error) << b.error->text();
  const fs::path session = root_ / "session-2026-03-04_09-05-03";
  EXPECT_EQ(a.sessionDir, session.string());
  EXPECT_EQ(b.sessionDir, session.string());
  EXPECT_EQ(a.operationDir, (session / "2026-03-04_09-05-03_flash").string());
  EXPECT_EQ(b.operationDir, (session / "2026-03-04_09-05-03_flash-001").string());
  EXPECT_EQ(modeOf(a.operationDir), 0700u);
  EXPECT_EQ(modeOf(b.operationDir), 0700u);
}

TEST_F(SessionRecordsTest, UniqueNameGivesUpAfterAThousandAttempts) {
  Result<std::string> session = records_->ensureSessionDir();
  ASSERT_TRUE(session);
  const fs::path parent = *session;
  const std::string base = "2026-03-04_09-05-03_erase";
  // Any entry takes a name. Empty files stand in for the directories because removing a
  // thousand directories costs seconds on a busy disk, and files only milliseconds.
  auto name = [&](int i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%03d", i);
    return parent / (i == 0 ? base : base + suffix);
  };
  // Takes the bare name and the suffixes 001 to 999, a thousand names in all, so that no candidate
  // is left. The check for "-1000" below shows that the search ends there.
  for (int i = 0; i < 1000; ++i)
    std::ofstream{name(i)};

  Result<std::string> dir = createUniqueDirectory(parent, base);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "не удалось подобрать уникальное имя каталога");
  EXPECT_FALSE(fs::exists(parent / (base + "-1000")));
  EXPECT_TRUE(fs::is_regular_file(name(0))); // nothing was replaced

  // The clock still shows the second used in base and the kind is "erase", so this call runs into
  // the same taken names. The session was already made, so sessionDir is filled even though the
  // operation has no directory.
  OperationDirs op = records_->newOperationDir("erase");
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->text(),
            "не удалось создать каталог операции: не удалось подобрать уникальное имя каталога");
  EXPECT_EQ(op.operationDir, "");
  EXPECT_EQ(op.sessionDir, *session);

  // One name fewer taken: the last number is used.
  fs::remove(name(999));
  // Only "-999" is free again, so a result with that name proves that the upper bound itself is
  // still tried.
  dir = createUniqueDirectory(parent, base);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, name(999).string());
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(SessionRecordsTest, SessionDirectoryFailureIsWrapped) {
  // The session root disappears between its creation and the session directory's.
  onClockRead([&](int reading) {
    if (reading == 1) fs::remove(root_);
  });
  Result<std::string> session = records_->ensureSessionDir();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "не удалось создать каталог сессии: mkdir " +
                                        (root_ / "session-2026-03-04_09-05-03").string() +
                                        ": No such file or directory");
  EXPECT_EQ(records_->currentSessionDir(), "");
}

TEST_F(SessionRecordsTest, UniqueDirectoryMakesOneLevelAndReportsOtherFailures) {
  const std::string missing = (tmp_ / "missing").string();
  // Parents are not created here: a missing parent is an error, and the mkdir text comes back
  // without the prefix that newOperationDir puts before it.
  Result<std::string> dir = createUniqueDirectory(missing, "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "mkdir " + missing + "/x: No such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // A session that cannot be made leaves the operation without any directory.
  std::ofstream(tmp_ / "file") << "x";
  // Here the root itself is a regular file, not its parent. The session's own error is passed on
  // without the prefix about the operation directory.
  useRoot((tmp_ / "file").string());
  OperationDirs op = records_->newOperationDir("flash");
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->text(), "mkdir " + (tmp_ / "file").string() + ": Not a directory");
  EXPECT_EQ(op.operationDir, "");
  EXPECT_EQ(op.sessionDir, "");
}

struct LogCase {
  const char* name;
  std::string text;
  std::string expected; // "@" stands for "[2026-03-04 09:05:03] [info] "
};

// Writes out the stamp for each "@", so "@a\n@b\n" stands for two stamped lines. The stamp is
// fixed, so it fits only a clock that stands at kStart and the level "info".
std::string expand(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '@') {
      out += "[2026-03-04 09:05:03] [info] ";
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(SessionRecordsTest, LogLineFormat) {
  // A line end at the very end adds no empty line, while a blank line between others is kept with
  // its stamp. Text made only of line ends shrinks to one stamped empty line. One carriage return
  // is dropped from the end of a line: "x\r\r\ny" splits into "x\r\r" and "y" and is written as
  // "x\r" and "y".
  const LogCase cases[] = {
      {"crlf line ends", "a\r\nb\r\n", "@a\n@b\n"},
      {"empty text", "", "@\n"},
      {"blank line inside", "a\n\nb", "@a\n@\n@b\n"},
      {"only line ends", "\r\n\n\r", "@\n"},
      {"lone carriage return inside", "a\rb", "@a\rb\n"},
      {"one carriage return removed per line", "x\r\r\ny", "@x\r\n@y\n"},
      {"partial line", "no line end", "@no line end\n"},
      {"utf-8 kept as is", "Стираю flash", "@Стираю flash\n"},
  };
  const fs::path log = root_ / "session-2026-03-04_09-05-03" / "session.log";
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases append to the same file, so each one is judged by what it added. Before the first
    // case the log does not exist and counts as empty.
    const std::string before = fs::exists(log) ? readFile(log) : "";
    records_->logExternal("info", c.text);
    const std::string after = readFile(log);
    // Earlier lines have to stay untouched. It is an ASSERT because substr below would throw if
    // the file had become shorter than before.
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.substr(before.size()), expand(c.expected));
  }
  EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(SessionRecordsTest, FirstMessageCreatesTheSessionAndEachLineReadsTheClock) {
  setClock(kStart, 1s);
  records_->logExternal("app", "one\ntwo");
  const fs::path session = root_ / "session-2026-03-04_09-05-03";
  EXPECT_TRUE(fs::is_regular_file(session / "session.json"));
  // Readings 1 and 2 went to the session directory's name and startedAt.
  EXPECT_EQ(readFile(session / "session.log"), "[2026-03-04 09:05:05] [app] one\n"
                                               "[2026-03-04 09:05:06] [app] two\n");
}

TEST_F(SessionRecordsTest, MessagesReachTheOperationLogOnlyWhileItIsSet) {
  OperationDirs op = records_->newOperationDir("erase");
  ASSERT_FALSE(op.error);
  const fs::path opLog = fs::path(op.operationDir) / "operation.log";
  const fs::path sessionLog = fs::path(op.sessionDir) / "session.log";

  records_->logExternal("phase", "Подготавливаю операцию");
  // From here until close() a message goes to both logs; the session log also takes the ones
  // before and after. That is why the block in during is expected whole in one file and in the
  // middle of the other.
  CurrentOperationLog current = records_->makeOperationLogCurrent(opLog);
  records_->logExternal("info", "Сессия: " + op.sessionDir);
  records_->logExternal("tool", "line 1\nline 2");
  current.close();
  records_->logExternal("phase", "Завершаю операцию");

  const std::string stamp = "[2026-03-04 09:05:03] ";
  const std::string during = stamp + "[info] Сессия: " + op.sessionDir + "\n" + stamp +
                             "[tool] line 1\n" + stamp + "[tool] line 2\n";
  EXPECT_EQ(readFile(opLog), during);
  EXPECT_EQ(readFile(sessionLog), stamp + "[phase] Подготавливаю операцию\n" + during + stamp +
                                      "[phase] Завершаю операцию\n");
  EXPECT_EQ(modeOf(opLog), 0600u);
}

TEST_F(SessionRecordsTest, MessagesFromTwoThreadsNeverInterleave) {
  OperationDirs op = records_->newOperationDir("flash");
  ASSERT_FALSE(op.error);
  // Has to be kept in a variable: letting go of it would end the copying to operation.log. It is
  // still current when the files are read below, so each line has to be in the file, not in a
  // buffer, once logExternal returns.
  const CurrentOperationLog current =
      records_->makeOperationLogCurrent(fs::path(op.operationDir) / "operation.log");
  constexpr int kMessages = 100;
  constexpr int kLines = 5;
  // Tags each line with writer, message and line number, for example "a12.0" to "a12.4", so that a
  // block can be checked from its own first line.
  auto writer = [&](char who) {
    for (int m = 0; m < kMessages; ++m) {
      std::string text;
      for (int l = 0; l < kLines; ++l) {
        text += std::string(1, who) + std::to_string(m) + "." + std::to_string(l) + "\n";
      }
      records_->logExternal(std::string(1, who), text);
    }
  };
  {
    std::jthread a(writer, 'a');
    std::jthread b(writer, 'b');
  }
  for (const fs::path& log :
       {fs::path(op.sessionDir) / "session.log", fs::path(op.operationDir) / "operation.log"}) {
    SCOPED_TRACE(log.string());
    std::istringstream in(readFile(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    // Two writers with 100 messages of 5 lines make 1000 lines in each file. The check also keeps
    // the indexing below within bounds.
    ASSERT_EQ(lines.size(), 2u * kMessages * kLines);
    const std::string prefix = "[2026-03-04 09:05:03] ";
    for (std::size_t i = 0; i < lines.size(); i += kLines) {
      // Every block of five lines is one whole message in order.
      const std::string first = lines[i].substr(prefix.size());
      // Without the time stamp a first line reads "[a] a12.0": index 1 is the writer, and the
      // message starts at index 4 and ends before the dot, which gives "a12". The other four lines
      // have to carry the same message with the numbers 1 to 4.
      const char who = first[1];
      const std::string message = first.substr(4, first.find('.') - 4);
      for (int l = 0; l < kLines; ++l) {
        EXPECT_EQ(lines[i + static_cast<std::size_t>(l)],
                  prefix + "[" + who + "] " + message + "." + std::to_string(l));
      }
    }
  }
}

TEST_F(SessionRecordsTest, MessageIsDroppedWhenNoSessionCanBeMade) {
  std::ofstream(tmp_ / "file") << "x";
  useRoot((tmp_ / "file" / "diagnostics").string());
  records_->logExternal("error", "lost");
  // The default root "config" is absent as well, since the records made by the fixture were never
  // asked for a session.
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{"file"});
  EXPECT_EQ(readFile(tmp_ / "file"), "x");
}

// Lines a log could not take are not lost without a word: the files that missed some are named
// once, then forgotten until they miss more.
TEST_F(SessionRecordsTest, LogsThatMissedLinesAreNamedOnce) {
  ASSERT_TRUE(records_->ensureSessionDir());
  records_->logExternal("info", "kept");
  EXPECT_EQ(records_->takeLogsMissingLines(), std::vector<std::string>{});

  const fs::path session = records_->currentSessionDir();
  {
    // The folder "gone" is never made, so operation.log cannot be opened. The session log still
    // takes the line and therefore is not named.
    CurrentOperationLog log =
        records_->makeOperationLogCurrent((session / "gone" / "operation.log").string());
    records_->logExternal("info", "the operation's folder is gone");
    EXPECT_EQ(records_->takeLogsMissingLines(), std::vector<std::string>{"operation.log"});
    EXPECT_EQ(records_->takeLogsMissingLines(), std::vector<std::string>{});
  }
  // The block above has ended, so session.log is no longer held open. Otherwise the line below
  // could still go into the removed file through its descriptor, and nothing would be missed.
  fs::remove(session / "session.log");
  fs::create_directory(session / "session.log");
  records_->logExternal("info", "session.log is a folder now");
  EXPECT_EQ(records_->takeLogsMissingLines(), std::vector<std::string>{"session.log"});
}

TEST_F(SessionRecordsTest, AppendPrivateLogCreatesOwnerOnlyFileAndIgnoresFailures) {
  const fs::path log = tmp_ / "a.log";
  appendPrivateLog(log, "one\n");
  appendPrivateLog(log, "two\n");
  EXPECT_EQ(readFile(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);
  appendPrivateLog(tmp_ / "missing" / "a.log", "lost\n"); // no report, no crash
  fs::create_directory(tmp_ / "dir.log");
  // A directory cannot be opened for writing, which is a second kind of failure that has to pass
  // in silence.
  appendPrivateLog(tmp_ / "dir.log", "lost\n");
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

// This process's descriptors, and the files under `dir` that some of them hold open.
std::size_t openDescriptors() {
  // The count includes the descriptor with which the iterator reads the directory. That surplus is
  // the same in each call, so compare two counts rather than rely on one.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}
std::vector<std::string> openFilesUnder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor whose link cannot be read is skipped. The "/" added to dir keeps a neighbour
    // such as "/tmp/ab" from matching "/tmp/a".
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) names.push_back(target.filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SessionRecordsTest, LogFilesStayOpenOnlyWhileAnOperationLogIsCurrent) {
  OperationDirs first = records_->newOperationDir("monitor");
  OperationDirs second = records_->newOperationDir("monitor");
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  const fs::path firstLog = fs::path(first.operationDir) / "operation.log";
  const fs::path secondLog = fs::path(second.operationDir) / "operation.log";
  const std::vector<std::string> both = {"operation.log", "session.log"};

  records_->logExternal("app", "before");
  const std::size_t before = openDescriptors();
  EXPECT_TRUE(openFilesUnder(root_).empty());
  EXPECT_FALSE(records_->holdsLogFiles());

  CurrentOperationLog firstCurrent = records_->makeOperationLogCurrent(firstLog);
  records_->logExternal("device", "one");
  records_->logExternal("device", "two");
  EXPECT_TRUE(records_->holdsLogFiles());
  EXPECT_EQ(openFilesUnder(root_), both);
  EXPECT_EQ(openDescriptors(), before + 2);

  // Another operation's log: the first one's files are let go before the new ones open.
  CurrentOperationLog secondCurrent = records_->makeOperationLogCurrent(secondLog);
  EXPECT_FALSE(records_->holdsLogFiles());
  EXPECT_EQ(openDescriptors(), before);
  records_->logExternal("device", "three");
  EXPECT_EQ(openDescriptors(), before + 2);

  // The first one's late close leaves the second one's log current.
  firstCurrent.close();
  EXPECT_TRUE(records_->holdsLogFiles());
  secondCurrent.close();
  EXPECT_FALSE(records_->holdsLogFiles());
  EXPECT_TRUE(openFilesUnder(root_).empty());
  EXPECT_EQ(openDescriptors(), before);
  records_->logExternal("app", "after");
  EXPECT_TRUE(openFilesUnder(root_).empty());

  const std::string stamp = "[2026-03-04 09:05:03] ";
  EXPECT_EQ(readFile(firstLog), stamp + "[device] one\n" + stamp + "[device] two\n");
  EXPECT_EQ(readFile(secondLog), stamp + "[device] three\n");
  EXPECT_EQ(readFile(fs::path(first.sessionDir) / "session.log"),
            stamp + "[app] before\n" + stamp + "[device] one\n" + stamp + "[device] two\n" + stamp +
                "[device] three\n" + stamp + "[app] after\n");
  EXPECT_EQ(modeOf(firstLog), 0600u);
  EXPECT_EQ(modeOf(secondLog), 0600u);
}

TEST_F(SessionRecordsTest, AnOperationLogLetGoClosesItsFiles) {
  const fs::path otherRoot = tmp_ / "other";
  RecordsOptions options;
  options.root = otherRoot.string();
  SessionRecords records(options);
  OperationDirs op = records.newOperationDir("flash");
  ASSERT_FALSE(op.error);
  {
    // There is no close() here: leaving the block destroys the object, and that alone has to close
    // both files. The records are declared outside the block and outlive it.
    const CurrentOperationLog current =
        records.makeOperationLogCurrent(fs::path(op.operationDir) / "operation.log");
    records.logExternal("tool", "still writing");
    EXPECT_EQ(openFilesUnder(otherRoot).size(), 2u);
  }
  EXPECT_FALSE(records.holdsLogFiles());
  EXPECT_TRUE(openFilesUnder(otherRoot).empty());
}

// esptool runs while an operation's logs are held open; it must not get them.
TEST_F(SessionRecordsTest, ChildProcessesInheritNoHeldLogFile) {
  OperationDirs op = records_->newOperationDir("flash");
  ASSERT_FALSE(op.error);
  CurrentOperationLog current =
      records_->makeOperationLogCurrent(fs::path(op.operationDir) / "operation.log");
  records_->logExternal("info", "held");
  ASSERT_EQ(openFilesUnder(root_).size(), 2u);

  std::vector<std::string> lines;
  const CommandOutput listed =
      runCommand(CancelToken(), "/bin/ls", {"-l", "/proc/self/fd/"}, {},
                 [&lines](const std::string& line) { lines.push_back(line); });
  current.close();
  ASSERT_FALSE(listed.error) << listed.error->text();
  ASSERT_GE(lines.size(), 3u) << listed.output; // at least its standard streams
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(tmp_.string()), std::string::npos) << line;
  }
}

// Adds an existing operation directory and a half-filled result to the session fixture. Tests set
// what differs, call writeOperationJson and compare the file with record().
class OperationRecordTest : public SessionRecordsTest {
 protected:
  void SetUp() override {
    OperationDirs op = records_->newOperationDir("erase");
    ASSERT_FALSE(op.error);
    result_.kind = "erase";
    result_.device = "/dev/ttyUSB0";
    result_.target = "esp32s3-wt32";
    result_.sessionDir = op.sessionDir;
    result_.operationDir = op.operationDir;
    // Moved only after the directories are made, so their names keep 09-05-03 while finishedAt
    // becomes 09:05:45. startedAt does not come from the clock: the tests pass kStart for it.
    setClock(kStart + 42s); // finishedAt
  }
  std::string record() { return readFile(fs::path(result_.operationDir) / "operation.json"); }

  OperationResult result_;
};

TEST_F(OperationRecordTest, SuccessRecordExactly) {
  result_.success = true;
  result_.summary = "Flash стерт <полностью> & проверен";
  writeOperationJson(*records_, kStart, true, std::nullopt, result_);
  EXPECT_EQ(record(), "{\n"
                      "  \"device\": \"/dev/ttyUSB0\",\n"
                      "  \"finishedAt\": \"2026-03-04T09:05:45+03:00\",\n"
                      "  \"kind\": \"erase\",\n"
                      "  \"startedAt\": \"2026-03-04T09:05:03+03:00\",\n"
                      "  \"success\": true,\n"
                      "  \"summary\": \"Flash стерт \\u003cполностью\\u003e \\u0026 проверен\",\n"
                      "  \"target\": \"esp32s3-wt32\",\n"
                      "  \"toolVersion\": \"0.4.10\"\n"
                      "}\n");
  EXPECT_EQ(modeOf(fs::path(result_.operationDir) / "operation.json"), 0600u);
  EXPECT_EQ(entries(result_.operationDir), std::vector<std::string>{"operation.json"});
}

TEST_F(OperationRecordTest, FailureRecordCarriesErrorAndAnalysis) {
  result_.target.clear(); // no target chosen yet: the member stays, empty
  // The record keeps the raw text under "error" and adds under "analysis" the advice derived from
  // it, here the one about the link because the text names esptool.
  writeOperationJson(*records_, kStart, false, Error("esptool завершился с ошибкой: exit status 2"),
                     result_);
  EXPECT_EQ(record(), "{\n"
                      "  \"analysis\": \"Не удалось стабильно связаться с контроллером. Проверьте "
                      "выбранный порт, USB-кабель и другие программы, использующие порт.\",\n"
                      "  \"device\": \"/dev/ttyUSB0\",\n"
                      "  \"error\": \"esptool завершился с ошибкой: exit status 2\",\n"
                      "  \"finishedAt\": \"2026-03-04T09:05:45+03:00\",\n"
                      "  \"kind\": \"erase\",\n"
                      "  \"startedAt\": \"2026-03-04T09:05:03+03:00\",\n"
                      "  \"success\": false,\n"
                      "  \"summary\": \"\",\n"
                      "  \"target\": \"\",\n"
                      "  \"toolVersion\": \"0.4.10\"\n"
                      "}\n");
}

TEST_F(OperationRecordTest, FlashRecordCarriesTheRateOfItsTransfers) {
  result_.kind = "flash";
  result_.success = true;
  result_.summary = "Прошивка записана, проверена чтением и успешно запущена";
  // Setting the rate is what brings the member into the record, as a number and in its
  // alphabetical place between "finishedAt" and "kind".
  result_.flashBaud = 460800;
  writeOperationJson(*records_, kStart, true, std::nullopt, result_);
  EXPECT_EQ(record(),
            "{\n"
            "  \"device\": \"/dev/ttyUSB0\",\n"
            "  \"finishedAt\": \"2026-03-04T09:05:45+03:00\",\n"
            "  \"flashBaud\": 460800,\n"
            "  \"kind\": \"flash\",\n"
            "  \"startedAt\": \"2026-03-04T09:05:03+03:00\",\n"
            "  \"success\": true,\n"
            "  \"summary\": \"Прошивка записана, проверена чтением и успешно запущена\",\n"
            "  \"target\": \"esp32s3-wt32\",\n"
            "  \"toolVersion\": \"0.4.10\"\n"
            "}\n");
}

TEST_F(OperationRecordTest, SecondWriteReplacesTheRecord) {
  writeOperationJson(*records_, kStart, true, std::nullopt, result_);
  // The directory is the same, so the failure has to replace the earlier success. The listing
  // below also shows that no temporary file stays beside the record.
  writeOperationJson(*records_, kStart, false, Error("операция отменена пользователем"), result_);
  const std::string text = record();
  EXPECT_NE(text.find("\"success\": false"), std::string::npos);
  EXPECT_NE(text.find("\"analysis\": \"Операция безопасно остановлена пользователем; это не сбой "
                      "устройства.\""),
            std::string::npos);
  EXPECT_EQ(entries(result_.operationDir), std::vector<std::string>{"operation.json"});
}

// A record that cannot be written is told, with the logs that missed lines, in the words the
// result carries.
TEST_F(OperationRecordTest, RecordsThatCouldNotBeWrittenAreNamed) {
  // std::nullopt means that the record was written. With no failed record and no log that missed
  // lines, recordFailures has nothing to tell and gives an empty string.
  EXPECT_EQ(writeOperationJson(*records_, kStart, true, std::nullopt, result_), std::nullopt);
  EXPECT_EQ(recordFailures(*records_, std::nullopt), "");

  fs::remove(fs::path(result_.operationDir) / "operation.json");
  // Puts a directory where the record belongs, so the final rename fails and its error comes back
  // as the Status.
  fs::create_directory(fs::path(result_.operationDir) / "operation.json");
  const Status failed = writeOperationJson(*records_, kStart, true, std::nullopt, result_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text().rfind("rename ", 0), 0u) << failed->text();
  {
    CurrentOperationLog log = records_->makeOperationLogCurrent(
        (fs::path(result_.operationDir) / "gone" / "operation.log").string());
    // Only operation.log misses this line, as its folder does not exist; session.log takes it and
    // stays out of the report.
    records_->logExternal("info", "lost");
  }
  std::vector<std::string> warnings;
  // One call joins both kinds of failure into one sentence, the record first with its cause in
  // brackets and then the logs by name. The same sentence goes out as a single warning and into
  // result_.recordError, from where toJson carries it on.
  reportRecordFailures(
      *records_, failed,
      [&](const std::string& level, const std::string& message, int, int) {
        warnings.push_back(level + ": " + message);
      },
      result_);
  const std::string expected = "не удалось сохранить записи операции: operation.json (" +
                               failed->text() + "), operation.log";
  EXPECT_EQ(result_.recordError, expected);
  EXPECT_EQ(warnings, std::vector<std::string>{"warning: " + expected});
  EXPECT_NE(writeJson(toJson(result_), JsonStyle::kCompact)
                .find(",\"recordError\":\"не удалось сохранить записи операции: "),
            std::string::npos);
}

TEST_F(OperationRecordTest, NothingIsWrittenWithoutAnOperationDirectory) {
  OperationResult early;
  early.kind = "flash";
  early.device = "COM3";
  early.sessionDir = result_.sessionDir;
  // operationDir is empty, so there is no place for a record. It must not land in the session
  // directory or in the fixture's own operation directory, which the two listings check.
  writeOperationJson(*records_, kStart, false, Error("операция прошивки не подтверждена"), early);
  EXPECT_EQ(entries(result_.sessionDir),
            (std::vector<std::string>{"2026-03-04_09-05-03_erase", "session.json"}));
  EXPECT_EQ(entries(result_.operationDir), std::vector<std::string>{});

  // A directory that has gone away is ignored, not created.
  early.operationDir = (fs::path(result_.sessionDir) / "gone").string();
  writeOperationJson(*records_, kStart, true, std::nullopt, early);
  EXPECT_FALSE(fs::exists(early.operationDir));
}

// A program that ended in the middle of an operation (killed, a power cut) left its folder
// without operation.json; the next start that makes records writes one.
class InterruptedOperationTest : public SessionRecordsTest {
 protected:
  fs::path running() const { return root_.parent_path() / "running"; }
  // An operation begun by the current records, which then end as a killed program's would: the
  // session's lock goes, the operation's mark stays.
  OperationDirs leftUnfinished(const std::string& kind, const std::string& device) {
    OperationDirs op = records_->newOperationDir(kind, device);
    EXPECT_FALSE(op.error);
    records_.reset();
    return op;
  }
};

TEST_F(InterruptedOperationTest, TheNextStartCompletesTheRecord) {
  const struct {
    const char* kind;
    std::string error;
  } cases[] = {
      {"flash", "Ordelt Tool завершился до окончания операции (программа закрыта, остановлена или "
                "компьютер выключен); запись во flash могла остаться незавершенной — установите "
                "firmware на устройство заново"},
      {"erase", "Ordelt Tool завершился до окончания операции (программа закрыта, остановлена или "
                "компьютер выключен); запись во flash могла остаться незавершенной — установите "
                "firmware на устройство заново"},
      {"diagnose", "Ordelt Tool завершился до окончания операции (программа закрыта, остановлена "
                   "или компьютер выключен)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(tmp_ / "config");
    useRoot(root_);
    setClock(kStart);
    const OperationDirs op = leftUnfinished(c.kind, "/dev/ttyUSB0");
    const std::string name = fs::path(op.operationDir).filename();
    EXPECT_EQ(entries(running()), (std::vector<std::string>{"session-2026-03-04_09-05-03",
                                                            "session-2026-03-04_09-05-03.lock"}));
    EXPECT_EQ(entries(running() / "session-2026-03-04_09-05-03"), std::vector<std::string>{name});

    setClock(kStart + 1h);
    useRoot(root_);
    Result<std::string> next = records_->ensureSessionDir();
    ASSERT_TRUE(next) << next.error().text();

    const nlohmann::json record =
        nlohmann::json::parse(readFile(fs::path(op.operationDir) / "operation.json"));
    EXPECT_EQ(record.at("kind"), c.kind);
    EXPECT_EQ(record.at("device"), "/dev/ttyUSB0");
    EXPECT_EQ(record.at("success"), false);
    EXPECT_EQ(record.at("error"), c.error);
    EXPECT_EQ(record.at("startedAt"), "2026-03-04T09:05:03+03:00");
    EXPECT_EQ(record.at("finishedAt"), "2026-03-04T10:05:03+03:00");
    EXPECT_EQ(record.at("target"), "");
    EXPECT_EQ(modeOf(fs::path(op.operationDir) / "operation.json"), 0600u);
    // The old session's log says so once; nothing else of it changed.
    EXPECT_EQ(readFile(fs::path(op.sessionDir) / "session.log"),
              "[2026-03-04 10:05:03] [warning] Операция " + name + " не завершена: " + c.error +
                  "\n");
    EXPECT_EQ(entries(op.sessionDir),
              (std::vector<std::string>{name, "session.json", "session.log"}));
    EXPECT_EQ(entries(op.operationDir), std::vector<std::string>{"operation.json"});
    // The new session's log names what was completed.
    EXPECT_EQ(readFile(fs::path(*next) / "session.log"),
              "[2026-03-04 10:05:03] [warning] Запись прерванной операции дополнена: " +
                  op.operationDir + "\n");
    // The old session's mark and lock are gone; the new one holds its own.
    EXPECT_EQ(entries(running()), std::vector<std::string>{"session-2026-03-04_10-05-03.lock"});

    // A third start finds nothing more to do.
    const std::string written = readFile(fs::path(op.operationDir) / "operation.json");
    setClock(kStart + 2h);
    useRoot(root_);
    ASSERT_TRUE(records_->ensureSessionDir());
    EXPECT_EQ(readFile(fs::path(op.operationDir) / "operation.json"), written);
  }
}

TEST_F(InterruptedOperationTest, ARunningProgramsOperationIsLeftAlone) {
  OperationDirs op = records_->newOperationDir("flash", "/dev/ttyUSB0");
  ASSERT_FALSE(op.error);
  OperationResult result;
  result.kind = "flash";
  result.operationDir = op.operationDir;

  // Another program starts while this one writes.
  setClock(kStart + 1min);
  SessionRecords other(RecordsOptions{root_, [this] { return readClock(); }, "2026.3.4"});
  Result<std::string> otherDir = other.ensureSessionDir();
  ASSERT_TRUE(otherDir);
  EXPECT_FALSE(fs::exists(fs::path(op.operationDir) / "operation.json"));
  EXPECT_FALSE(fs::exists(fs::path(*otherDir) / "session.log"));

  // Its own record ends the mark; a later start has nothing to complete.
  writeOperationJson(*records_, kStart, true, std::nullopt, result);
  EXPECT_EQ(entries(running() / fs::path(op.sessionDir).filename()), std::vector<std::string>{});
  const std::string written = readFile(fs::path(op.operationDir) / "operation.json");
  records_.reset();
  useRoot(root_);
  ASSERT_TRUE(records_->ensureSessionDir());
  EXPECT_EQ(readFile(fs::path(op.operationDir) / "operation.json"), written);
  EXPECT_FALSE(fs::exists(fs::path(op.sessionDir) / "session.log"));
}

TEST_F(InterruptedOperationTest, ARecordWrittenBeforeTheEndIsKept) {
  // The record was written, the program ended before its mark went (between the two steps).
  const OperationDirs op = leftUnfinished("erase", "COM3");
  std::ofstream(fs::path(op.operationDir) / "operation.json") << "{\"success\": true}\n";
  // And a mark whose folder the technician has since removed.
  const OperationDirs gone = [&] {
    useRoot(root_);
    return leftUnfinished("diagnose", "COM3");
  }();
  fs::remove_all(gone.operationDir);

  setClock(kStart + 1h);
  useRoot(root_);
  ASSERT_TRUE(records_->ensureSessionDir());
  EXPECT_EQ(readFile(fs::path(op.operationDir) / "operation.json"), "{\"success\": true}\n");
  EXPECT_FALSE(fs::exists(gone.operationDir));
  EXPECT_FALSE(fs::exists(fs::path(op.sessionDir) / "session.log"));
  EXPECT_EQ(entries(running()).size(), 1u); // the new session's lock alone
}

TEST_F(InterruptedOperationTest, HostileMarksTouchNothingOutsideTheSessions) {
  // Names in the marks' folder are folder names of the program's own, never paths.
  fs::create_directories(running() / "session-x");
  std::ofstream(running() / "session-x" / ".hidden") << "{}";
  fs::create_directories(tmp_ / "outside" / "op");
  fs::create_directories(root_);
  fs::create_directory_symlink(tmp_ / "outside", root_ / "session-x");
  std::ofstream(running() / "session-x" / "op") << "{\"kind\": \"flash\"}";

  ASSERT_TRUE(records_->ensureSessionDir());
  // A session folder that is a link is not the program's: the link's target stays untouched.
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "op" / "operation.json"));
}

} // namespace
} // namespace ordelt
