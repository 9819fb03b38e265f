/*
 * Drives the app's serial monitor through Connect and Disconnect and checks what it leaves behind:
 * events sent to a recording shell, calls made on the port, and the record and log files on disk.
 * The fixture builds an app on a scripted engine and gives it an opener that hands out fake ports,
 * whose reads and failures a test sets before it connects. From then on the monitor's own reader
 * plays the script, so tests wait for a number of events before they disconnect and compare. The
 * last tests swap the fake for the real serial layer on a pseudo-terminal. Expected user messages
 * are Russian and compared exactly.
 */
#include "app/app.hpp"
#include "app/monitor.hpp"
#include "platform/file_system.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_board.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;
using testing::TempDir;
using testing::VirtualBoard;

// Payload of the closed state. It is compared as text, so the order of the keys counts as well as
// their values.
constexpr const char* kClosed = R"({"connected":false,"device":"","baudRate":0})";

// Ports whose every call is recorded, with reads scripted and Close or Read able to hang until
// the test releases them.
class FakeMonitorPorts {
 public:
  // The outcome of one Read. Bytes and an error may come together, which models a driver that
  // delivers its last data along with the failure.
  struct Chunk {
    // Not explicit, so that a script can be written as nested braces such as {{"boot\r\n"},
    // {"\xD0"}}.
    Chunk(std::string b, std::optional<std::string> e = std::nullopt)
        : bytes(std::move(b)), error(std::move(e)) {}
    std::string bytes;
    std::optional<std::string> error;
  };

  // What the next ports do; set before Connect.
  std::atomic<bool> hangClose{false};
  // The two hang flags are atomic because port calls may test them on other threads. The plain
  // fields below have no such protection, so they may change only while no port is open or being
  // opened.
  std::atomic<bool> hangRead{false};
  std::optional<std::string> openError;
  std::optional<std::string> timeoutError;
  std::optional<std::string> closeError;
  std::vector<Chunk> reads; // played by each port in turn, then reads time out
  std::chrono::milliseconds openDelay{0};

  ~FakeMonitorPorts() { release(); }

  // Ends every hanging call.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  int readTimeoutsSet() const { return timeoutsSet_; }
  int readsStarted() const { return readsStarted_; }
  // Returns a copy taken under the lock, because openers may be adding to the list on other
  // threads.
  std::vector<std::pair<std::string, SerialMode>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Records the request before it can fail, so requests() counts attempts while opens() counts
  // successes. The returned function keeps a pointer to this object, which therefore has to
  // outlive the app that holds it.
  PortOpener opener() {
    return [this](const std::string& name,
                  const SerialMode& mode) -> Result<std::unique_ptr<SerialDevice>> {
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(name, mode);
      }
      // Sleeps with the mutex free, so that several opens could overlap here if the app let them
      // through.
      std::this_thread::sleep_for(openDelay);
      if (openError) return fail(*openError);
      ++opens_;
      return std::unique_ptr<SerialDevice>(new Device(*this));
    };
  }

 private:
  class Device : public SerialDevice {
   public:
    // Takes its own copy of the script, so a port opened later starts again from the first chunk.
    explicit Device(FakeMonitorPorts& ports) : p_(ports), reads_(ports.reads) {}

    // Counts each call, repeated ones too. A normal close sets closed_ and wakes a waiting Read. A
    // hanging close leaves closed_ false, so reads keep timing out as if nobody had closed the
    // port.
    Status Close() override {
      std::unique_lock lock(p_.mu_);
      ++p_.closes_;
      if (p_.hangClose) {
        // The wait gives up the mutex, so Read can go on while Close hangs.
        p_.cv_.wait(lock, [this] { return p_.released_; });
      } else {
        closed_ = true;
      }
      p_.cv_.notify_all();
      // An error is reported after closed_ is set: the port is closed although the call says it
      // failed.
      if (p_.closeError) return Error(*p_.closeError);
      return std::nullopt;
    }
    // Tries three things in order: hang, play the next chunk, or time out. Since closed_ is looked
    // at only after the script has run out, a chunk still unplayed is delivered even when the port
    // has been closed meanwhile.
    std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
      // Counted before the lock and the hang, so a test can tell that the reader has entered a
      // Read that will not return.
      ++p_.readsStarted_;
      std::unique_lock lock(p_.mu_);
      if (p_.hangRead) {
        // A driver that does not notice the close.
        p_.cv_.wait(lock, [this] { return p_.released_; });
        return {0, Error("released")};
      }
      if (next_ < reads_.size()) {
        Chunk& step = reads_[next_++];
        // A chunk longer than the buffer is cut to fit and the rest is dropped, because next_ has
        // already moved on. Scripts have to keep each chunk within the reader's buffer.
        const std::size_t n = std::min(size, step.bytes.size());
        step.bytes.copy(buffer, n);
        return {n, step.error ? Status(Error(*step.error)) : std::nullopt};
      }
      // Waits 20 ms in place of the configured 200 ms, and less if Close wakes it. Zero bytes
      // without an error then mean a timeout, after which the reader is expected to read again.
      p_.cv_.wait_for(lock, 20ms, [this] { return closed_; });
      // A deliberate close also surfaces as a read error. The monitor has to tell it from a real
      // failure, or each ordinary Disconnect would be recorded as unsuccessful.
      if (closed_) return {0, Error("read: port closed")};
      return {0, std::nullopt};
    }
    Status SetDTR(bool) override { return std::nullopt; }
    Status SetRTS(bool) override { return std::nullopt; }
    Status SetReadTimeout(std::chrono::milliseconds timeout) override {
      // Runs inside the fake, so each test that opens a fake port also checks the 200 ms timeout.
      EXPECT_EQ(timeout, 200ms);
      ++p_.timeoutsSet_;
      if (p_.timeoutError) return Error(*p_.timeoutError);
      return std::nullopt;
    }

   private:
    // Ports share the mutex, the counters and the release flag of their owner, so the counts cover
    // all ports opened in a test.
    FakeMonitorPorts& p_;
    std::vector<Chunk> reads_;
    std::size_t next_ = 0;
    bool closed_ = false; // guarded by p_.mu_
  };

  // Guards released_, requests_ and the closed_ flag and script position of each port. The
  // counters are atomic and can be read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> timeoutsSet_{0};
  std::atomic<int> readsStarted_{0};
  std::vector<std::pair<std::string, SerialMode>> requests_;
};

// Holds a started app with the fake ports installed. The app is declared last and reset in
// TearDown, so it goes before the shell, the ports, the runner and the directory it works with.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points temporary files at the test's own directory. The variable belongs to the whole
    // process, so TearDown removes it again.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    runner.on("erase_flash", {"ok", std::nullopt, nullptr});
    // The records' clock: the real one until a test fixes it.
    app = testing::appWithScriptedEngine(tmp / "root", runner, [this](EngineOptions& options) {
      // Looks at clock on each call, not once, so a test can fix the time after the app has been
      // built.
      options.now = [this] { return clock ? clock() : WallClock::now(); };
    });
    ASSERT_NE(app->engine(), nullptr);
    // Must be in place before the first Connect, or the app would try to open a real device.
    app->openPort = ports.opener();
    app->startup(shell);
  }
  void TearDown() override {
    // Hanging calls are let go before the app is destroyed, while the fake they are waiting in
    // still exists.
    ports.release();
    app.reset();
    unsetenv("TMPDIR");
  }

  // Looks two levels down, session directory and then operation directory, for names containing
  // "_monitor". The error code makes a missing root, or a plain file in place of a session
  // directory, give no entries instead of an exception. Sorting is needed because directory
  // iteration has no defined order.
  std::vector<std::string> monitorDirs() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& session : std::filesystem::directory_iterator(tmp / "root", ec)) {
      for (const auto& op : std::filesystem::directory_iterator(session.path(), ec)) {
        const std::string name = op.path().filename().string();
        if (op.is_directory() && name.find("_monitor") != std::string::npos) {
          found.push_back(op.path().string());
        }
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
  // directory it gives an empty text, so the caller's check fails instead of indexing an empty
  // vector.
  std::string onlyMonitorRecord() {
    const auto dirs = monitorDirs();
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : testing::readFile(dirs[0] + "/operation.json");
  }
  std::vector<std::string> logs() { return shell->named("operation:log"); }

  TempDir tmp;
  testing::ScriptedRunner runner;
  FakeMonitorPorts ports;
  NowFn clock; // set before the first operation, never during one
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<App> app;
};

bool has(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

TEST_F(MonitorTest, BadRequestsAreRefusedBeforeAnythingHappens) {
  struct Case {
    const char* device;
    std::int64_t baud;
    const char* error;
  };
  // The accepted range is 1 to 4000000, so 4000001 is the first value above it, and 1 << 40 is
  // 1099511627776, beyond 32 bits. A name of blanks counts as no name.
  const Case cases[] = {
      {"", 115200, "выберите последовательный порт"},
      {" \t\n", 0, "выберите последовательный порт"}, // the name is tested first
      {"COM3", 0, "указана недопустимая скорость порта"},
      {"COM3", -115200, "указана недопустимая скорость порта"},
      {"COM3", 4000001, "указана недопустимая скорость порта"},
      {"COM3", std::int64_t{1} << 40, "указана недопустимая скорость порта"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " @ " + std::to_string(c.baud));
    Status refused = app->Connect(c.device, c.baud);
    // A Status that is true carries an error, so ASSERT_FALSE around Connect or Disconnect means
    // success throughout these tests.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), c.error);
  }
  // The refusal comes before any side effect: no open attempt, no record directory and no event.
  EXPECT_TRUE(ports.requests().empty());
  EXPECT_TRUE(monitorDirs().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(MonitorTest, OpensTheTrimmedNameWithLinesOffAndRecordsTheSession) {
  // D0 9F is the UTF-8 form of "П", here split over two reads. The lone D0 is held until 9F
  // arrives, so four reads make three data events.
  ports.reads = {{"boot\r\n"}, {"\xD0"}, {"\x9F"}, {"ок\r\n"}};
  ASSERT_FALSE(app->Connect("  COM3 \t", 115200));
  ASSERT_TRUE(shell->waitForEvents("serial:data", 3));

  const auto requests = ports.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "COM3");
  EXPECT_EQ(requests[0].second.baudRate, 115200);
  // The optional has to hold false. An empty one would leave the line unspecified instead of
  // asking for it to be off.
  EXPECT_EQ(requests[0].second.initialDTR, std::optional<bool>(false));
  EXPECT_EQ(requests[0].second.initialRTS, std::optional<bool>(false));
  EXPECT_EQ(ports.readTimeoutsSet(), 1);

  ASSERT_FALSE(app->Disconnect());
  EXPECT_EQ(ports.closes(), 2); // the close task's and the reader's own

  // Order: opening line, opened line, connected, the data, the finish line, closed.
  std::vector<std::string> seen;
  for (const auto& e : shell->events())
    seen.push_back(e.name + " " + e.payload);
  // Compares the whole sequence, so an extra or misplaced event fails as well as a missing one.
  // The steps go 1, 3, 5 of 5.
  const std::vector<std::string> expected = {
      R"(operation:log {"level":"info","message":"Открываю порт COM3 для непрерывного чтения","step":1,"total":5})",
      R"(operation:log {"level":"success","message":"Порт COM3 открыт, читаю данные","step":3,"total":5})",
      R"(serial:connection {"connected":true,"device":"COM3","baudRate":115200})",
      R"(serial:data "boot\r\n")",
      R"(serial:data "П")",
      R"(serial:data "ок\r\n")",
      R"(operation:log {"level":"success","message":"Чтение лога порта завершено, журнал сохранен","step":5,"total":5})",
      std::string("serial:connection ") + kClosed,
  };
  EXPECT_EQ(seen, expected);

  const auto dirs = monitorDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string record = testing::readFile(dirs[0] + "/operation.json");
  EXPECT_TRUE(has(record, "\"kind\": \"monitor\"")) << record;
  EXPECT_TRUE(has(record, "\"device\": \"COM3\"")) << record;
  EXPECT_TRUE(has(record, "\"success\": true")) << record;
  EXPECT_TRUE(has(record, "\"summary\": \"Чтение лога порта завершено, журнал сохранен\""));
  // A successful record has no error key at all, not an empty one.
  EXPECT_FALSE(has(record, "\"error\""));
  const std::string opLog = testing::readFile(dirs[0] + "/operation.log");
  // Each fragment starts at the bracket that ends the timestamp, so the real clock does not
  // matter. The "\r\n" of the data has become the log's own single line end.
  EXPECT_TRUE(has(opLog, "] [device] boot\n")) << opLog;
  EXPECT_TRUE(has(opLog, "] [device] П\n")) << opLog;
  EXPECT_TRUE(has(opLog, "] [device] ок\n")) << opLog;
  EXPECT_TRUE(has(opLog, "] [app] connected to COM3 at 115200 baud\n")) << opLog;
  EXPECT_TRUE(has(opLog, "] [app] disconnected from COM3\n")) << opLog;

  // Once finished, later session lines no longer reach the monitor's log.
  app->logInfo("after the monitor");
  EXPECT_FALSE(has(testing::readFile(dirs[0] + "/operation.log"), "after the monitor"));
  EXPECT_TRUE(has(testing::readFile(app->engine()->records().currentSessionDir() + "/session.log"),
                  "] [app] after the monitor\n"));
}

// The monitor's records byte for byte: every line of the run in its operation.log, and the
// same lines appended to session.log, each chunk cut into lines of its own.
TEST_F(MonitorTest, LogsTheRunInBothFilesExactly) {
  // With the zone fixed, the clock below prints as 06:05:03 on any machine.
  testing::ScopedEnv utc("TZ", "UTC0");
  // The clock stands still, so each line of the run carries the same stamp and the expected text
  // can be written out in full.
  clock = [] {
    return WallClock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 6h +
                                 5min + 3s);
  };
  const std::string sessionLog = app->engine()->records().currentSessionDir() + "/session.log";
  // The session log may already hold lines from before the monitor. They are kept as a prefix, and
  // the run must only append to them.
  const std::string sessionBefore =
      std::filesystem::exists(sessionLog) ? testing::readFile(sessionLog) : "";
  // The first read is one event but three log lines. "half" and " done" come from separate reads
  // and are not joined, so " done" gets its own line and keeps its leading space, seen below as
  // two blanks after the tag. D0 waits for 9F and the two log one "П".
  ports.reads = {{"boot\r\nline two\r\nhalf"}, {" done\r\n"}, {"\xD0"}, {"\x9F\r\n"}};
  ASSERT_FALSE(app->Connect("COM3", 115200));
  ASSERT_TRUE(shell->waitForEvents("serial:data", 3));
  ASSERT_FALSE(app->Disconnect());

  const std::string at = "[2026-03-04 06:05:03] ";
  std::string expected;
  for (const char* line :
       {"[info] Открываю порт COM3 для непрерывного чтения",
        "[app] connected to COM3 at 115200 baud", "[success] Порт COM3 открыт, читаю данные",
        "[device] boot", "[device] line two", "[device] half", "[device]  done", "[device] П",
        "[app] disconnected from COM3", "[success] Чтение лога порта завершено, журнал сохранен"}) {
    expected += at + line + "\n";
  }
  const auto dirs = monitorDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(testing::readFile(dirs[0] + "/operation.log"), expected);
  EXPECT_EQ(testing::readFile(sessionLog), sessionBefore + expected);
  // Nothing may stay open for writing once Disconnect has returned.
  EXPECT_FALSE(app->engine()->records().holdsLogFiles());
}

TEST_F(MonitorTest, BaudLimitsAreAccepted) {
  // Both ends of the range are inclusive. Each turn disconnects, because a monitor left open would
  // make the second Connect fail for another reason.
  for (std::int64_t baud : {std::int64_t{1}, std::int64_t{4000000}}) {
    SCOPED_TRACE(baud);
    ASSERT_FALSE(app->Connect("COM3", baud));
    EXPECT_FALSE(app->Disconnect());
    EXPECT_EQ(ports.requests().back().second.baudRate, baud);
  }
}

// The limit is one monitor at a time, not one per port, so a different name is refused too. The
// refused call leaves no open attempt, record or event of its own.
TEST_F(MonitorTest, SecondConnectIsRefusedAndTheFirstGoesOn) {
  ASSERT_FALSE(app->Connect("COM3", 115200));
  // With no script the reader meets only timeouts, which send nothing, so the event count holds
  // still until the second Connect.
  const auto eventsBefore = shell->events().size();
  Status second = app->Connect("COM4", 9600);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text(), "сначала отключите текущий порт");
  EXPECT_EQ(ports.requests().size(), 1u);
  EXPECT_EQ(monitorDirs().size(), 1u);
  EXPECT_EQ(shell->events().size(), eventsBefore);
  EXPECT_FALSE(app->Disconnect());
  EXPECT_TRUE(has(onlyMonitorRecord(), "\"success\": true"));
}

// The monitor claims its port while it reads it: another run's operation is refused instead of
// taking the port between two of its commands, and a port another run holds is not opened.
TEST_F(MonitorTest, ThePortIsClaimedWhileTheMonitorReadsIt) {
  const std::string lockFile = portLockPath(tmp / "ports", "COM3");
  {
    ASSERT_FALSE(makeDirectories(tmp / "ports"));
    // The result has two levels: an error means the attempt itself failed, while a null lock means
    // somebody else holds the file. This lock lives until the end of the block, which frees the
    // port for the Connect after it.
    Result<std::unique_ptr<FileLock>> other = FileLock::tryTake(lockFile);
    ASSERT_TRUE(other && *other);
    // The note has three lines: process number, activity and starting time. The refusal below is
    // put together from them, with 4242 as the process.
    ASSERT_FALSE((*other)->setNote("4242\nпрошивка\n2026-12-18 10:42:03\n"));
    Status refused = app->Connect("COM3", 115200);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "порт COM3 занят другим запуском Ordelt Tool (процесс 4242: "
                               "прошивка, с 2026-12-18 10:42:03)");
    EXPECT_TRUE(ports.requests().empty());
    // Unlike a bad argument, a claimed port is discovered after the record has begun, so the
    // attempt leaves one failed record although no device was opened.
    EXPECT_TRUE(has(onlyMonitorRecord(), "\"success\": false"));
  }

  ASSERT_FALSE(app->Connect("COM3", 115200));
  // Tries to take the same lock from within the same process, which must fail just as it would for
  // another run.
  Result<std::unique_ptr<FileLock>> during = FileLock::tryTake(lockFile);
  ASSERT_TRUE(during);
  EXPECT_FALSE(*during) << "the port is not claimed while the monitor reads it";
  // The monitor writes its own activity into the note, so a refused run can name what holds the
  // port.
  EXPECT_TRUE(has(readLockNote(lockFile), "\nчтение порта\n")) << readLockNote(lockFile);
  EXPECT_FALSE(app->Disconnect());
  // The claim has to be gone by the time Disconnect returns, not at some later moment.
  Result<std::unique_ptr<FileLock>> after = FileLock::tryTake(lockFile);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "the claim outlived the monitor";
}

// Of eight simultaneous calls one opens the port and seven get the "disconnect first" error.
// Callers are refused while the first open is still in progress, not just after it has succeeded.
TEST_F(MonitorTest, ConcurrentConnectsOpenOnePort) {
  ports.openDelay = 30ms; // widens the window in which the calls overlap
  constexpr int kCallers = 8;
  std::atomic<int> succeeded{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // Callers spin until go is set, so they enter Connect at nearly the same time instead of in
      // the order their threads started.
      callers.emplace_back([&] {
        while (!go)
          std::this_thread::yield();
        Status s = app->Connect("COM3", 115200);
        if (!s) {
          ++succeeded;
        } else if (s->text() == "сначала отключите текущий порт") {
          // Only the expected text is counted. Any other error would leave the sum below eight and
          // fail the test.
          ++refused;
        }
      });
    }
    // Has to be set inside the block. The threads are joined at its end, and without the flag they
    // would spin forever. The join also makes the counts final before they are checked.
    go = true;
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(refused, kCallers - 1);
  EXPECT_EQ(ports.opens(), 1);
  EXPECT_EQ(monitorDirs().size(), 1u);
  EXPECT_EQ(shell->named("serial:connection").size(), 1u);
  EXPECT_FALSE(app->Disconnect());
}

// One failure is reported in three forms: a Russian message with the original error as its cause,
// an English line in the shell's error log, and the bare error text in the record.
TEST_F(MonitorTest, PortThatCannotBeOpenedIsRecordedAsFailed) {
  ports.openError = "open COM3: device or resource busy";
  Status failed = app->Connect("COM3", 115200);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "не удалось открыть COM3: open COM3: device or resource busy");
  ASSERT_NE(failed->cause(), nullptr);
  EXPECT_EQ(shell->errors(),
            std::vector<std::string>{"failed to open COM3: open COM3: device or resource busy"});
  const std::string record = onlyMonitorRecord();
  EXPECT_TRUE(has(record, "\"success\": false")) << record;
  EXPECT_TRUE(has(record, "\"error\": \"open COM3: device or resource busy\"")) << record;
  EXPECT_TRUE(has(record, "\"summary\": \"Чтение лога порта завершилось ошибкой\"")) << record;
  const auto lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      R"({"level":"error","message":"Чтение лога порта завершилось ошибкой: open COM3: device or resource busy","step":0,"total":0})");
  // No connected state was ever announced, so no closed state follows either.
  EXPECT_TRUE(shell->named("serial:connection").empty());

  // The monitor is closed: the next attempt may open.
  ports.openError.reset();
  EXPECT_FALSE(app->Connect("COM3", 115200));
  EXPECT_FALSE(app->Disconnect());
}

// Here the open succeeds and the next step fails, so the monitor owns a port that it must close
// before it returns the error. The later Disconnect finds nothing open and stays silent.
TEST_F(MonitorTest, ReadTimeoutThatCannotBeSetReleasesThePort) {
  ports.timeoutError = "set read timeout COM3: invalid argument";
  Status failed = app->Connect("COM3", 115200);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "не удалось настроить COM3: set read timeout COM3: invalid argument");
  EXPECT_EQ(ports.opens(), 1);
  EXPECT_GE(ports.closes(), 1);
  EXPECT_TRUE(shell->errors().empty()); // this path writes no error log line
  const std::string record = onlyMonitorRecord();
  EXPECT_TRUE(has(record, "\"success\": false")) << record;
  EXPECT_TRUE(shell->named("serial:connection").empty());
  EXPECT_FALSE(app->Disconnect());
  EXPECT_TRUE(shell->named("serial:connection").empty());
}

TEST_F(MonitorTest, OperationDirectoryThatCannotBeMadeStopsBeforeTheOpen) {
  // A file where the session directory was: no operation directory can be made in it.
  const std::string session = app->engine()->records().currentSessionDir();
  ASSERT_FALSE(session.empty());
  std::filesystem::remove_all(session);
  std::ofstream(session) << "in the way";
  Status failed = app->Connect("COM3", 115200);
  ASSERT_TRUE(failed);
  // rfind with position 0 matches only at the start, so the check covers the message's fixed
  // beginning and leaves the system's own wording free.
  EXPECT_EQ(failed->text().rfind("не удалось создать журнал чтения порта: ", 0), 0u)
      << failed->text();
  // The record is prepared before the port is opened, so a monitor that cannot keep its log never
  // touches the device.
  EXPECT_TRUE(ports.requests().empty());
  EXPECT_TRUE(shell->named("serial:connection").empty());
}

TEST_F(MonitorTest, DisconnectWhileClosedSendsNothing) {
  EXPECT_FALSE(app->Disconnect());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(MonitorTest, ReadFailureEndsTheConnectionOnce) {
  // The bytes that come with the error are delivered first; the cut-off letter is flushed.
  ports.reads = {{"связь\xD0", "read COM3: input/output error"}};
  ASSERT_FALSE(app->Connect("COM3", 115200));
  // The second connection event is the closed state. It comes from the reader itself, since nobody
  // has called Disconnect yet.
  ASSERT_TRUE(shell->waitForEvents("serial:connection", 2));
  ASSERT_TRUE(shell->waitForEvents("serial:data", 2));

  EXPECT_EQ(shell->named("serial:error"),
            std::vector<std::string>{R"("Ошибка чтения COM3: read COM3: input/output error")"});
  EXPECT_EQ(shell->named("serial:connection").back(), kClosed);
  // The read ends in the first byte of a two-byte letter. "связь" goes out at once, and the
  // leftover D0, which can no longer be completed, follows as the replacement character EF BF BD.
  EXPECT_EQ(shell->named("serial:data"),
            (std::vector<std::string>{R"("связь")", "\"\xEF\xBF\xBD\""}));
  EXPECT_EQ(shell->errors().front(), "serial read from COM3 failed: read COM3: input/output error");

  // Wait for the reader to finish its record before looking at it.
  for (int i = 0; i < 500 && ports.closes() < 1; ++i)
    std::this_thread::sleep_for(2ms);
  const std::string record = onlyMonitorRecord();
  EXPECT_TRUE(has(record, "\"success\": false")) << record;
  EXPECT_TRUE(has(record, "\"error\": \"read COM3: input/output error\"")) << record;

  // The reader has already ended the connection, so Disconnect succeeds without repeating the
  // closed state.
  const auto before = shell->events().size();
  EXPECT_FALSE(app->Disconnect());
  EXPECT_EQ(shell->events().size(), before);
}

TEST_F(MonitorTest, CloseThatHangsIsGivenUpAfterTheLimits) {
  // The default one-second limits: the close hangs and so does the reader's own close.
  ports.hangClose = true;
  ASSERT_FALSE(app->Connect("COM3", 115200));
  const auto started = std::chrono::steady_clock::now();
  Status error = app->Disconnect();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "закрытие COM3 не завершилось за 1 с");
  // The two limits are spent one after the other: about one second waiting for the close, then
  // another for the reader, two in all. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2800ms);
  // The page is told the port is closed even though the close never finished, so it does not stay
  // in the connected state.
  EXPECT_EQ(shell->named("serial:connection").back(), kClosed);
  const auto errors = shell->errors();
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "serial reader for COM3 did not stop within one second"),
            errors.end());
  EXPECT_EQ(errors.back(),
            "failed to fully disconnect from COM3: закрытие COM3 не завершилось за 1 с");
  EXPECT_TRUE(has(onlyMonitorRecord(), "\"success\": false"));

  // The monitor counts as closed even so.
  ports.hangClose = false;
  // Ends the abandoned calls of the first port. The new Connect must succeed because the monitor
  // gave that port up.
  ports.release();
  EXPECT_FALSE(app->Connect("COM3", 115200));
  EXPECT_FALSE(app->Disconnect());
}

// The close succeeds here and only the reader is stuck, in a Read that ignores the close. The
// message wording stays the same under the shorter limits set below.
TEST_F(MonitorTest, ReaderThatDoesNotStopIsReported) {
  app->monitorCloseTimeout = 200ms;
  app->readerStopTimeout = 200ms;
  ports.hangRead = true;
  ASSERT_FALSE(app->Connect("COM3", 115200));
  // Waits up to two seconds for the reader to be inside the hanging Read. A Disconnect before that
  // could stop the reader cleanly and miss the case.
  for (int i = 0; i < 1000 && ports.readsStarted() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  const auto started = std::chrono::steady_clock::now();
  Status error = app->Disconnect();
  // Only the reader's 200 ms limit is used up, since the close itself returns at once.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "чтение COM3 не остановилось за 1 с");
  EXPECT_EQ(shell->errors(), (std::vector<std::string>{
                                 "serial reader for COM3 did not stop within one second",
                                 "failed to fully disconnect from COM3: чтение COM3 не "
                                 "остановилось за 1 с",
                             }));
  EXPECT_TRUE(has(onlyMonitorRecord(), "\"error\": \"чтение COM3 не остановилось за 1 с\""));
}

// A close that reports an error still ends the connection: Disconnect passes the error on with the
// port's name, and the closed state is sent as usual.
TEST_F(MonitorTest, CloseErrorComesFirst) {
  ports.closeError = "close COM3: input/output error";
  ASSERT_FALSE(app->Connect("COM3", 115200));
  Status error = app->Disconnect();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "не удалось закрыть COM3: close COM3: input/output error");
  EXPECT_EQ(shell->named("serial:connection").back(), kClosed);
}

TEST_F(MonitorTest, OperationClosesTheMonitorFirst) {
  ASSERT_FALSE(app->Connect("COM3", 115200));
  // The operation uses another port than the monitor, and the monitor is closed all the same.
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", true});
  ASSERT_FALSE(out.error) << out.error->text();

  std::vector<std::string> seen;
  for (const auto& e : shell->events())
    seen.push_back(e.name + " " + e.payload);
  // Gives the position of an event, or seen.size() when it is absent. Hence the check that closed
  // is below the size before it is compared with other positions.
  const auto at = [&](const std::string& text) {
    return std::find(seen.begin(), seen.end(), text) - seen.begin();
  };
  const auto prepare = at(
      R"(operation:state {"active":true,"cancelable":true,"phase":"prepare","message":"Подготавливаю операцию"})");
  const auto closed = at(std::string("serial:connection ") + kClosed);
  ASSERT_LT(closed, static_cast<long>(seen.size()));
  EXPECT_LT(prepare, closed);
  // Every line of the erase comes after the closed state.
  int eraseLines = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The monitor's log lines mention the port and are left out, so what remains belongs to the
    // erase. Both spellings are tested because the search is case-sensitive.
    if (has(seen[i], "operation:log") && !has(seen[i], "порт") && !has(seen[i], "Порт")) {
      ++eraseLines;
      EXPECT_GT(static_cast<long>(i), closed) << seen[i];
    }
  }
  // Without this the loop would also pass if the erase had logged nothing.
  EXPECT_GT(eraseLines, 0);
  EXPECT_TRUE(has(onlyMonitorRecord(), "\"success\": true"));
  EXPECT_FALSE(app->Disconnect()); // nothing left open
}

TEST_F(MonitorTest, ConnectWhileAnOperationRunsIsRefusedAndItsLogStaysWithIt) {
  runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, nullptr});
  runner.on("flash_id", {"Detected flash size: 16MB", std::nullopt, nullptr});
  std::atomic<bool> erasing{false};
  std::atomic<bool> refusalSeen{false};
  // The scripted erase signals that it has begun and then waits, which keeps the operation running
  // while Connect is tried.
  runner.on("erase_flash",
            {"Chip erase completed successfully", std::nullopt, [&](const CancelToken&) {
               erasing = true;
               testing::waitForFlag(refusalSeen);
             }});
  ExecuteOutcome out;
  // The thread writes out, which is declared earlier so that it outlives the thread, and which may
  // be read only after the join below.
  std::jthread op([&] { out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false}); });
  ASSERT_TRUE(testing::waitForFlag(erasing));
  // A second tab, or a direct bridge call, asks for the port esptool is talking to.
  const Status refused = app->Connect("/dev/ttyUSB0", 115200);
  // Set right after the call and before any check of its result, so the erase can finish whatever
  // Connect returned.
  refusalSeen = true;
  op.join();

  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "нельзя открыть монитор порта, пока выполняется операция");
  EXPECT_TRUE(ports.requests().empty());
  // This refusal comes before a record is begun, so the only monitor directory later on is the one
  // from the successful Connect.
  EXPECT_TRUE(monitorDirs().empty());
  EXPECT_TRUE(shell->named("serial:connection").empty());
  ASSERT_FALSE(out.error) << out.error->text();

  // The erase's log holds its every line, from the first to the closing phase.
  const std::string log = testing::readFile(out.result.operationDir + "/operation.log");
  for (const char* line :
       {"[info] Сессия: ", "[warning] Стираю flash\n", "[tool] Chip erase completed successfully\n",
        "[success] Flash полностью очищена\n", "[phase] Завершаю операцию\n"}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }

  // Once the operation is over the monitor opens again.
  EXPECT_FALSE(app->Connect("/dev/ttyUSB0", 115200));
  EXPECT_FALSE(app->Disconnect());
  // The logs stay apart in both directions: the erase's lines do not turn up in the monitor's log
  // either.
  EXPECT_FALSE(has(testing::readFile(monitorDirs().at(0) + "/operation.log"), "Стираю"));
}

// An operation must not start while the monitor may still hold its port. The close error becomes
// the operation's error, no tool is run, and neither a done nor a failed event is sent.
TEST_F(MonitorTest, MonitorThatCannotCloseStopsTheOperation) {
  app->monitorCloseTimeout = 100ms;
  app->readerStopTimeout = 100ms;
  ports.hangClose = true;
  ASSERT_FALSE(app->Connect("COM3", 115200));
  ExecuteOutcome out = app->RunOperation({"erase", "/dev/ttyUSB0", "ERASE", false});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "закрытие COM3 не завершилось за 1 с");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(shell->named("operation:done").empty());
  EXPECT_TRUE(shell->named("operation:failed").empty());
  // The last event takes the page out of the prepare phase, which would otherwise stay on the
  // screen.
  EXPECT_EQ(shell->events().back().payload,
            R"({"active":false,"cancelable":false,"phase":"","message":""})");
}

// Shutdown goes through the same full close as Disconnect, with both closes and a successful
// record, but leaves out the closed event.
TEST_F(MonitorTest, ShutdownClosesTheMonitorWithoutTellingThePage) {
  ASSERT_FALSE(app->Connect("COM3", 115200));
  app->shutdown();
  EXPECT_EQ(shell->named("serial:connection").size(), 1u); // only the connected state
  EXPECT_EQ(ports.closes(), 2);
  EXPECT_TRUE(has(onlyMonitorRecord(), "\"success\": true"));
}

// The engine factory fails, and the monitor still has to work. There is nowhere to keep records,
// so no operation log events appear, while the shell's own information lines still report the
// connection.
TEST(MonitorWithoutEngine, OpensReadsAndClosesWithoutRecords) {
  TempDir tmp;
  FakeMonitorPorts ports;
  ports.reads = {{"hello"}};
  auto app = App::NewApp([](EmitFn) -> Result<std::unique_ptr<operationEngine>> {
    return fail("манифест поврежден");
  });
  auto shell = std::make_shared<RecordingShell>();
  app->openPort = ports.opener();
  app->startup(shell);
  ASSERT_FALSE(app->Connect("COM3", 9600));
  ASSERT_TRUE(shell->waitForEvents("serial:data", 1));
  EXPECT_FALSE(app->Disconnect());
  EXPECT_EQ(shell->named("serial:data"), std::vector<std::string>{R"("hello")"});
  EXPECT_EQ(
      shell->named("serial:connection"),
      (std::vector<std::string>{R"({"connected":true,"device":"COM3","baudRate":9600})", kClosed}));
  EXPECT_TRUE(shell->named("operation:log").empty());
  EXPECT_EQ(shell->infos(),
            (std::vector<std::string>{"connected to COM3 at 9600 baud", "disconnected from COM3"}));
}

// The real serial layer on the virtual board's pseudo-terminal.
class MonitorBoardTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    // Replaces the fake opener after the base SetUp and before any Connect, so the rest of the
    // fixture is used unchanged.
    app->openPort = openSerialDevice;
  }
};

// The board writes one byte at a time, so a two-byte letter can be split between reads at any
// point. It ends with a lone D0 that no second byte ever follows.
TEST_F(MonitorBoardTest, CyrillicInOneBytePiecesArrivesWhole) {
  const std::string text = "Привет, мир! Ёжик ©";
  VirtualBoard board(tmp.path(), R"({"chunk": 1, "chunk_delay_ms": 1, "steps": [{"line": ")" +
                                     text + R"("}, {"hex": "d0"}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  ASSERT_FALSE(app->Connect(board.port(), 115200));
  ASSERT_TRUE(board.waitForStatus("done"));

  // Everything but the held first byte of a letter arrives; each piece is whole characters.
  const std::string sent = text + "\\r\\n"; // as JSON writes it
  std::string joined;
  // Joins the pieces afresh on each turn, for at most 2.5 seconds. How the bytes are grouped into
  // events depends on timing, so only the joined text is fixed.
  for (int i = 0; i < 500 && joined != sent; ++i) {
    std::this_thread::sleep_for(5ms);
    joined.clear();
    // Removes the quotes around each JSON string. The contents can be joined as they stand,
    // because nothing but the line end is escaped in this text.
    for (const std::string& p : shell->named("serial:data"))
      joined += p.substr(1, p.size() - 2);
  }
  EXPECT_EQ(joined, sent);
  std::this_thread::sleep_for(300ms); // lets the reader take the last byte from the terminal
  ASSERT_FALSE(app->Disconnect());

  const auto pieces = shell->named("serial:data");
  ASSERT_GE(pieces.size(), 2u);
  // Leaves out the last piece, the only one allowed to hold a replacement character. One in an
  // earlier piece would mean a letter had been cut between two events.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_FALSE(has(pieces[i], "\xEF\xBF\xBD")) << pieces[i];
  }
  EXPECT_EQ(pieces.back(), "\"\xEF\xBF\xBD\""); // the cut-off letter, flushed at the close

  const auto dirs = monitorDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(has(testing::readFile(dirs[0] + "/operation.json"), "\"success\": true"));
  // Each decoded piece is one log line, in both logs.
  for (const std::string& file : {dirs[0] + "/operation.log",
                                  app->engine()->records().currentSessionDir() + "/session.log"}) {
    SCOPED_TRACE(file);
    std::istringstream log(testing::readFile(file));
    std::string line;
    std::string device;
    while (std::getline(log, line)) {
      // The tag "] [device] " is 11 characters long, so tag + 11 is where the device text begins.
      // Joining these parts gives the text without line ends, however many log lines it was spread
      // over.
      const std::size_t tag = line.find("] [device] ");
      if (tag != std::string::npos) device += line.substr(tag + 11);
    }
    EXPECT_EQ(device, text + "\xEF\xBF\xBD");
  }
}

TEST_F(MonitorBoardTest, UnpluggingSendsOneErrorAndOneClosedState) {
  // The pause lets the line be read: a pseudo-terminal drops unread data when it goes away.
  VirtualBoard board(
      tmp.path(), R"({"steps": [{"line": "boot"}, {"sleep_ms": 300}, {"vanish_forever": true}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  ASSERT_FALSE(app->Connect(board.port(), 115200));
  // The error and the closed state are awaited separately, and only then does the pause give a
  // repeated one time to appear.
  ASSERT_TRUE(shell->waitForEvents("serial:error", 1));
  ASSERT_TRUE(shell->waitForEvents("serial:connection", 2));
  std::this_thread::sleep_for(300ms); // room for a second error, which must not come

  const auto errors = shell->named("serial:error");
  ASSERT_EQ(errors.size(), 1u);
  // Only the beginning is fixed, since the system words the reason for the failure.
  EXPECT_EQ(errors[0].rfind("\"Ошибка чтения " + board.port() + ": ", 0), 0u) << errors[0];
  EXPECT_EQ(
      shell->named("serial:connection"),
      (std::vector<std::string>{
          R"({"connected":true,"device":")" + board.port() + R"(","baudRate":115200})", kClosed}));
  const auto data = shell->named("serial:data");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.front(), R"("boot\r\n")");
  const std::string record = onlyMonitorRecord();
  EXPECT_TRUE(has(record, "\"success\": false")) << record;
  EXPECT_TRUE(has(record, "\"error\": \"read ")) << record;

  // The reader has already closed everything, so this Disconnect must add no event.
  const auto before = shell->events().size();
  EXPECT_FALSE(app->Disconnect());
  EXPECT_EQ(shell->events().size(), before);
}

TEST_F(MonitorBoardTest, BusyPortIsRefused) {
  // The long sleep keeps the board and its terminal alive for the whole test.
  VirtualBoard board(tmp.path(), R"({"steps": [{"sleep_ms": 5000}]})");
  ASSERT_TRUE(board.ready()) << board.startError();
  // Opens the device directly, without the monitor's lock file, so the refusal below comes from
  // the open itself and has the wording of a failed open, not that of a claimed port.
  auto holder = openSerialDevice(board.port(), SerialMode{});
  ASSERT_TRUE(holder) << holder.error().text();
  Status failed = app->Connect(board.port(), 115200);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text().rfind("не удалось открыть " + board.port() + ": ", 0), 0u)
      << failed->text();
  (void)(*holder)->Close();
  EXPECT_FALSE(app->Connect(board.port(), 115200));
  EXPECT_FALSE(app->Disconnect());
}

} // namespace
} // namespace ordelt
