// The support archive operation: real archives written by the engine and read back with an
// independent ZIP reader.

#include "archive/pack_session.hpp"
#include "records/operation_json.hpp"
#include "support/digest.hpp"
#include "support/engine_fixture.hpp"
#include "support/zip_inspect.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EngineFixture;
using testing::inspectZip;
using testing::readFile;
using testing::RecordedEvent;
using testing::zipEntryNames;

using testing::sha256Hex;

class SupportArchiveTest : public EngineFixture {
 protected:
  // Goes through the engine's own records, so the path is the folder the archive calls will pack.
  // Calling it before any operation gives a test a place to put files into first.
  std::string sessionDir() { return engine->records().ensureSessionDir().value(); }

  // A null value is how inspectZip reports an archive it could not read, with the reason in why.
  // The check is EXPECT and not ASSERT because a fatal gtest assertion can only stand in a
  // function that returns void.
  json inspect(const std::string& path) {
    std::string why;
    json archive = inspectZip(path, &why);
    EXPECT_FALSE(archive.is_null()) << why;
    return archive;
  }
};

TEST_F(SupportArchiveTest, TwoArchivesInARow) {
  // An erase goes first so that the session holds an operation of another kind before it is
  // packed. It is also the source of the one "prepare" phase counted at the end.
  ASSERT_FALSE(engine->execute(CancelToken(), {"erase", "/dev/ttyUSB0", "ERASE", true}).error);
  ExecuteOutcome first = engine->createSupportArchive(CancelToken());
  ASSERT_FALSE(first.error) << first.error->text();
  ExecuteOutcome second = engine->createSupportArchive(CancelToken());
  ASSERT_FALSE(second.error) << second.error->text();

  const std::string session = sessionDir();
  // Both archives lie beside the session folder, not in it. The first takes the plain name, the
  // second finds that taken and gets the -001 suffix.
  EXPECT_EQ(first.result.archive, session + ".zip");
  EXPECT_EQ(second.result.archive, session + "-001.zip");
  EXPECT_EQ(second.result.kind, "support");
  EXPECT_TRUE(second.result.success);
  EXPECT_EQ(second.result.summary, "Архив текущей сессии собран");
  EXPECT_EQ(second.result.sessionDir, session);
  EXPECT_TRUE(second.result.device.empty());
  EXPECT_TRUE(second.result.target.empty());

  // Entry names are relative to the session folder, so an operation's files are looked up under
  // the bare name of its folder.
  const std::string firstOp = fs::path(first.result.operationDir).filename();
  const std::string secondOp = fs::path(second.result.operationDir).filename();
  const json archive = inspect(second.result.archive);
  std::vector<std::string> names = zipEntryNames(archive);
  const auto has = [&names](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has("session.json"));
  EXPECT_TRUE(has("session.log"));
  EXPECT_TRUE(has(firstOp + "/operation.json"));
  EXPECT_TRUE(has(secondOp + "/operation.log"));
  ASSERT_TRUE(has(secondOp + "/operation.json"));
  // The first archive already exists when the second is packed. An entry with .zip in its name
  // would mean that an archive had swallowed an earlier one.
  for (const std::string& name : names)
    EXPECT_EQ(name.find(".zip"), std::string::npos) << name;
  // Depth-first with each directory's names ascending: "x/…" comes before "x-001/…".
  const auto components = [](const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // For "op/operation.log" the first find returns 2, "op" is stored and start becomes 3. No
    // further slash is found, so the rest, "operation.log", is added after the loop. A name
    // without a slash gives a single part.
    for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
      parts.push_back(name.substr(start, slash - start));
    }
    parts.push_back(name.substr(start));
    return parts;
  };
  // Whole strings would sort differently: '-' comes before '/' in byte order, so "x-001/a" is less
  // than "x/a". As parts, "x" is a prefix of "x-001" and therefore comes first, which is the order
  // of the walk.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [&](const auto& a, const auto& b) {
    return components(a) < components(b);
  }));

  // Its own record inside is already finished as a success.
  const json record = json::parse(readFile(second.result.operationDir + "/operation.json"));
  EXPECT_EQ(record.at("success"), true);
  EXPECT_EQ(record.at("summary"), "Архив текущей сессии собран");
  // The packed record must have the same digest as the file left on disk. That holds only if the
  // record gets its final content before the packing and is not rewritten afterwards.
  for (const json& entry : archive.at("entries")) {
    if (entry.at("name") == secondOp + "/operation.json") {
      EXPECT_EQ(entry.at("sha256"),
                sha256Hex(readFile(second.result.operationDir + "/operation.json")));
    }
  }

  std::vector<RecordedEvent> tail;
  const std::vector<RecordedEvent> all = eventsCopy();
  // Earlier events come from the erase and the first archive. The last five are the second
  // archive's, one for each step from 1 to 5.
  tail.assign(all.end() - 5, all.end());
  const std::vector<RecordedEvent> expected = {
      {"info", "Подготавливаю данные текущей сессии", 1, 5},
      {"info", "Добавляю журналы приложения и устройства", 2, 5},
      {"info", "Добавляю данные всех операций, включая повторные", 3, 5},
      {"info", "Упаковываю сессию в ZIP", 4, 5},
      {"success", "Архив сессии готов: " + second.result.archive, 5, 5},
  };
  EXPECT_EQ(tail, expected);
  // The support operation reports no phases.
  const std::vector<std::string> seen = phasesCopy();
  // Three operations have run by now, yet the phase appears once, so neither archive call can have
  // reported it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "prepare"), 1);
}

TEST_F(SupportArchiveTest, AnArchiveThatCannotBeBuiltRecordsTheFailure) {
  const std::string session = sessionDir();
  // With every candidate name occupied the operation starts normally and fails only when it needs
  // a file name. Its folder exists by then, so there is a record to read back.
  testing::takeEveryArchiveName(session);
  ExecuteOutcome out = engine->createSupportArchive(CancelToken());
  ASSERT_TRUE(out.error);
  const std::string reason = "не удалось подобрать уникальное имя архива";
  // The same reason has to reach the caller's error, the saved record and the last event. The
  // result carries no archive path, so nobody is sent to a file that was not made.
  EXPECT_EQ(out.error->text(), reason);
  EXPECT_FALSE(out.result.success);
  EXPECT_TRUE(out.result.archive.empty());

  const json record = json::parse(readFile(out.result.operationDir + "/operation.json"));
  EXPECT_EQ(record.at("success"), false);
  EXPECT_EQ(record.at("error"), reason);
  EXPECT_EQ(eventsCopy().back(),
            (RecordedEvent{"error", "Не удалось собрать архив сессии: " + reason, 0, 0}));

  // The engine is free again.
  fs::remove(session + ".zip");
  // Removing the plain name gives this call one free candidate. A busy state left behind by the
  // failed call would still make it fail.
  EXPECT_FALSE(engine->createSupportArchive(CancelToken()).error);
}

// Only the session's own regular files go to the developer: a link placed in the session
// folder (to a system file, or dangling) is left out with a line in the archive's log.
TEST_F(SupportArchiveTest, ALinkInTheSessionIsLeftOutWithALine) {
  const std::string session = sessionDir();
  // Two levels above the session folder, so the target is neither in the session nor next to it.
  const std::string outside = fs::path(session).parent_path().parent_path() / "outside.txt";
  std::ofstream(outside) << "a file of the machine's";
  fs::create_symlink(outside, session + "/linked.txt");
  // Creating a symbolic link does not check its target, so this one can point at a file that is
  // never made.
  fs::create_symlink(session + "/missing", session + "/broken.txt");
  ExecuteOutcome out = engine->createSupportArchive(CancelToken());
  ASSERT_FALSE(out.error) << out.error->text();
  const json archive = testing::inspectZip(out.result.archive);
  ASSERT_FALSE(archive.is_null());
  for (const std::string& name : testing::zipEntryNames(archive)) {
    EXPECT_EQ(name.find("linked"), std::string::npos) << name;
    EXPECT_EQ(name.find("broken"), std::string::npos) << name;
  }
  // The log is read from disk and not from the archive, so the check does not depend on whether
  // the packed copy already held these lines.
  const std::string log = readFile(out.result.operationDir + "/operation.log");
  for (const char* name : {"broken.txt", "linked.txt"}) {
    EXPECT_NE(log.find(std::string("Не добавлено в архив: ") + name + " — не обычный файл"),
              std::string::npos)
        << log;
  }
  // The link's target must come through unchanged: leaving a link out must not touch what it
  // points to.
  EXPECT_EQ(readFile(outside), "a file of the machine's");
}

TEST_F(SupportArchiveTest, RefusedWhileTheEngineIsBusy) {
  std::atomic<bool> erasing = false;
  // The fake command raises the flag and then waits for its token, so the engine stays busy for as
  // long as the test needs.
  runner.on("erase_flash", {"", std::nullopt, [&erasing](const CancelToken& token) {
                              erasing = true;
                              testing::blockUntilDone(token);
                            }});
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  // The token is a structured binding, which a C++17 lambda cannot capture by its plain name. The
  // init-capture gives the thread its own copy.
  std::thread operation([this, token = token] {
    engine->execute(token, {"erase", "/dev/ttyUSB0", "ERASE", false});
  });
  // Without this wait the archive call could get to the engine before the erase does and succeed.
  ASSERT_TRUE(testing::waitForFlag(erasing));
  ExecuteOutcome refused = engine->createSupportArchive(CancelToken());
  // The cancel must come before the join, since the fake erase returns only once its token is
  // done. Both come before the assertions below, because a return with a joinable thread would end
  // the whole test program.
  cancel();
  operation.join();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "другая операция уже выполняется");
  // A refused request still says what kind it was, but no operation folder is made for it.
  EXPECT_EQ(refused.result.kind, "support");
  EXPECT_TRUE(refused.result.operationDir.empty());
}

// A monitor finishes its record whenever the device or the user ends it, also while the session
// is being packed: the packing never trips over the record's replacement.
TEST_F(SupportArchiveTest, PacksWhileARecordIsBeingRewritten) {
  OperationDirs monitor = engine->records().newOperationDir("monitor");
  ASSERT_FALSE(monitor.error) << monitor.error->text();
  OperationResult record;
  record.kind = "monitor";
  record.operationDir = monitor.operationDir;
  std::atomic<bool> stop = false;
  // The lambda refers to stop and record on this function's stack, so both threads have to be
  // joined before the function returns.
  const auto rewrite = [&] {
    while (!stop)
      writeOperationJson(engine->records(), WallClock::now(), true, std::nullopt, record);
  };
  std::thread writer(rewrite);
  // The second writer makes the replacements of operation.json race each other as well as the
  // packing.
  std::thread secondWriter(rewrite);
  // Failures are collected and judged after the joins. A fatal assertion inside the loop would
  // leave the function while the writers still run.
  std::vector<std::string> failures;
  // Fifty archives of one session use the plain name and then -001 to -049, well inside the range
  // of names.
  for (int i = 0; i < 50; ++i) {
    ExecuteOutcome out = engine->createSupportArchive(CancelToken());
    if (out.error) failures.push_back(out.error->text());
  }
  stop = true;
  writer.join();
  secondWriter.join();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// One archived file's content, read with Python's zipfile.
std::string archivedFile(const std::string& archive, const std::string& name) {
  // After -c, Python puts the two extra arguments in sys.argv[1] and sys.argv[2]. Writing to
  // stdout.buffer passes the bytes on unchanged, where a text stream could convert them.
  const testing::ToolRun run =
      testing::runTool(testing::pythonInterpreter(),
                       {"-c",
                        "import sys, zipfile; "
                        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                        archive, name},
                       {});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// A monitor keeps its two log files open and writes into them while the session is packed: the
// archive holds every message completed before the packing began, each whole, and the files
// hold the rest after it.
TEST_F(SupportArchiveTest, MessagesLoggedWhilePackingAreWholeInTheArchiveOrAfterIt) {
  OperationDirs monitor = engine->records().newOperationDir("monitor");
  ASSERT_FALSE(monitor.error) << monitor.error->text();
  const std::string operationLog = monitor.operationDir + "/operation.log";
  // From here on a message goes to this file as well as to session.log, which is why the two are
  // expected to be equal below.
  CurrentOperationLog current = engine->records().makeOperationLogCurrent(operationLog);
  std::atomic<bool> stop = false;
  std::atomic<int> logged = 0;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Each message breaks into two lines, so a copy taken in the middle of one would show an odd
      // number of lines.
      engine->records().logExternal("device", "first " + std::to_string(i) + " " +
                                                  std::string(200, 'x') + "\r\nsecond " +
                                                  std::to_string(i));
      // The count moves only after the call has returned, so a counted message is completely
      // written.
      logged = i + 1;
    }
  });
  // Waits until the count passes the given value, for at least 5000 × 2 ms = 10 seconds before
  // giving up, so a stuck writer fails the test instead of hanging it.
  const auto waitForMore = [&](int than) {
    for (int i = 0; i < 5000 && logged <= than; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return logged > than;
  };
  std::vector<std::pair<std::string, int>> archives; // each with the messages done before it
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(waitForMore(logged));
    // Read before the packing starts, this is a lower limit: the archive may hold more messages
    // but not fewer.
    const int before = logged;
    // Packing directly, without a support operation, adds no lines of its own. The checks below
    // need every line in the logs to come from the device.
    Result<std::string> archive = packSession(CancelToken(), engine->records());
    ASSERT_TRUE(archive) << archive.error().text();
    archives.emplace_back(*archive, before);
  }
  // At least one more message must follow the last archive, or the files could not be longer than
  // its copies.
  ASSERT_TRUE(waitForMore(logged));
  stop = true;
  writer.join();
  current.close();
  EXPECT_FALSE(engine->records().holdsLogFiles());

  // The two files hold the same messages, all of them, each whole and in order.
  const std::string session = readFile(monitor.sessionDir + "/session.log");
  EXPECT_EQ(readFile(operationLog), session);
  std::vector<std::string> texts;
  std::istringstream lines(session);
  for (std::string line; std::getline(lines, line);) {
    // The marker "] [device] " is 11 characters long, so the message text starts at tag + 11.
    const std::size_t tag = line.find("] [device] ");
    ASSERT_NE(tag, std::string::npos) << line;
    texts.push_back(line.substr(tag + 11));
  }
  ASSERT_EQ(texts.size(), 2u * static_cast<std::size_t>(logged.load()));
  // Lines i and i + 1 belong to message i / 2: texts[6] and texts[7] must be "first 3 …" and
  // "second 3". The carriage return between them must be gone, as getline splits at the line feed
  // only.
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    const std::string n = std::to_string(i / 2);
    ASSERT_EQ(texts[i], "first " + n + " " + std::string(200, 'x'));
    ASSERT_EQ(texts[i + 1], "second " + n);
  }

  const std::string monitorName = fs::path(monitor.operationDir).filename();
  for (const auto& [archive, before] : archives) {
    SCOPED_TRACE(archive);
    for (const auto& [name, now] : {std::pair{std::string("session.log"), session},
                                    std::pair{monitorName + "/operation.log", session}}) {
      SCOPED_TRACE(name);
      const std::string packed = archivedFile(archive, name);
      // The packed copy must be an exact beginning of the final file. A changed or missing byte in
      // the middle would fail here even if the line count were right.
      EXPECT_EQ(now.compare(0, packed.size(), packed), 0); // what followed came after it
      ASSERT_FALSE(packed.empty());
      EXPECT_EQ(packed.back(), '\n');
      const auto packedLines =
          static_cast<std::size_t>(std::count(packed.begin(), packed.end(), '\n'));
      EXPECT_EQ(packedLines % 2, 0u); // whole messages
      // With 40 messages done before the packing, the copy needs at least 80 lines.
      EXPECT_GE(packedLines, 2u * static_cast<std::size_t>(before));
      EXPECT_LT(packed.size(), now.size());
    }
  }
}

} // namespace
} // namespace ordelt
