// Claims on a serial port: one run at a time, the refusal naming the run that holds it, the claim
// gone with its holder however it ends, and one lock file per port however the port is written.

#include "device/port_claim.hpp"
#include "platform/file_system.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#ifndef _WIN32
#include "platform/process.hpp"
#include "support/python.hpp"
#endif

namespace ordelt {
namespace {

using testing::TempDir;

TEST(FileLock, OneHolderAtATimeWithItsNoteReadable) {
  TempDir tmp;
  const std::string path = joinPath(tmp.path(), "held.lock");
  // A Result that is false carries an error, while a true one holding a null pointer means the
  // lock is held elsewhere, so the two are checked apart.
  Result<std::unique_ptr<FileLock>> first = FileLock::tryTake(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  // setNote returns a status that is true when it holds an error, so ASSERT_FALSE here means the
  // note was written.
  ASSERT_FALSE((*first)->setNote("1\nfirst\n"));
  ASSERT_FALSE((*first)->setNote("2\nsecond\n")); // replaced, not appended

  // The lock refuses a second take even from the same process, which lets the tests below play
  // another run without starting one.
  Result<std::unique_ptr<FileLock>> second = FileLock::tryTake(path);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(readLockNote(path), "2\nsecond\n");

  first->reset();
  Result<std::unique_ptr<FileLock>> again = FileLock::tryTake(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);
}

// Another run's claim, as its lock file and note make it.
std::unique_ptr<FileLock> claimOfAnotherRun(const std::string& dir, const std::string& device) {
  // EXPECT is used because ASSERT works only in functions returning void; the check below then
  // keeps a failed lock from being dereferenced.
  EXPECT_FALSE(makeDirectories(dir));
  Result<std::unique_ptr<FileLock>> lock = FileLock::tryTake(portLockPath(dir, device));
  EXPECT_TRUE(lock && *lock);
  if (!lock || !*lock) return nullptr;
  // The note's lines are the process number, what the run does and when it began; the refusal
  // message is built from them.
  EXPECT_FALSE((*lock)->setNote("4242\nпрошивка\n2026-12-18 10:42:03\n"));
  return std::move(*lock);
}

TEST(PortClaim, AnotherRunsClaimIsNamedAndTheOtherPortsStayFree) {
  TempDir tmp;
  const std::string dir = joinPath(tmp.path(), "ports");
  // The lock is taken directly rather than through claimPort, which would share a claim already
  // held by this process instead of refusing it.
  std::unique_ptr<FileLock> other = claimOfAnotherRun(dir, "COM7");

  Result<PortClaim> refused = claimPort(dir, "COM7", "чтение порта", "2026-12-18 10:43:00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "порт COM7 занят другим запуском Ordelt Tool (процесс 4242: "
                                    "прошивка, с 2026-12-18 10:42:03)");
  EXPECT_TRUE(claimPort(dir, "COM8", "диагностика", "2026-12-18 10:43:00"));

  other.reset();
  Result<PortClaim> taken = claimPort(dir, "COM7", "чтение порта", "2026-12-18 10:44:00");
  ASSERT_TRUE(taken) << taken.error().text();
  // The new holder's note replaces the old one whole, so nothing of process 4242 remains to be
  // named in a later refusal.
  EXPECT_EQ(readLockNote(portLockPath(dir, "COM7")),
            std::to_string(currentProcessId()) + "\nчтение порта\n2026-12-18 10:44:00\n");
}

// Within one run a claim is shared, and the port is free for other runs once every copy ends.
TEST(PortClaim, ThisRunsOwnClaimIsSharedUntilItsLastCopyEnds) {
  TempDir tmp;
  const std::string dir = joinPath(tmp.path(), "ports");
  const std::string path = portLockPath(dir, "COM5");
  Result<PortClaim> first = claimPort(dir, "COM5", "чтение порта", "2026-12-18 10:00:00");
  ASSERT_TRUE(first) << first.error().text();
  Result<PortClaim> second = claimPort(dir, "COM5", "прошивка", "2026-12-18 10:01:00");
  ASSERT_TRUE(second) << second.error().text();
  // Both claims point to one object, and the second call leaves the note as the first wrote it.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(readLockNote(path).find("чтение порта"), std::string::npos);

  first->reset();
  // Trying the lock itself shows whether it is still held; another claimPort in this process would
  // just get one more copy.
  Result<std::unique_ptr<FileLock>> meanwhile = FileLock::tryTake(path);
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(*meanwhile) << "let go while a copy of the claim still lives";
  second->reset();
  Result<std::unique_ptr<FileLock>> after = FileLock::tryTake(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// Claims that end on one thread while another claims the same port: the new claim never finds
// its own process in the way.
TEST(PortClaim, AClaimMadeWhileTheLastEndsIsNeverRefused) {
  TempDir tmp;
  const std::string dir = joinPath(tmp.path(), "ports");
  // Which thread gets there first varies, so the race is run many times: the new claim may join
  // the one still held or take the lock just let go, and both must succeed.
  for (int round = 0; round < 200; ++round) {
    Result<PortClaim> held = claimPort(dir, "COM6", "чтение порта", "2026-12-18 10:00:00");
    ASSERT_TRUE(held) << held.error().text();
    // The claim is moved, not copied, so the reset on the other thread can be the one that ends
    // its last copy.
    std::thread ender([claim = std::move(*held)]() mutable { claim.reset(); });
    Result<PortClaim> next = claimPort(dir, "COM6", "прошивка", "2026-12-18 10:00:01");
    // Joined before the ASSERT, which may return from the test: destroying a thread that is still
    // joinable terminates the program.
    ender.join();
    ASSERT_TRUE(next) << "round " << round << ": " << next.error().text();
  }
}

TEST(PortClaim, OneLockFilePerPortInsideItsFolder) {
  struct Case {
    std::string device;
    std::string file;
  };
  // A slash, space, colon or percent sign becomes % and two hex digits, so a device name cannot
  // lead out of the folder. Escaping % itself, as %25, keeps a name that contains the text %2F
  // apart from one that contains a slash.
  const Case cases[] = {
      {"COM3", "port-COM3.lock"},
      {"../../ETC/PASSWD", "port-..%2F..%2FETC%2FPASSWD.lock"},
      {"TTY 1:A%B", "port-TTY%201%3AA%25B.lock"},
#ifdef _WIN32
      {"\\\\.\\com3", "port-COM3.lock"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(portLockPath("ports", c.device), joinPath("ports", c.file));
  }
}

#ifndef _WIN32

TEST(PortClaim, ALinkToThePortIsThePortItself) {
  TempDir tmp;
  const std::string device = joinPath(tmp.path(), "ttyUSB0");
  const std::string link = joinPath(tmp.path(), "usb-adapter-port0");
  // The test needs only a path that exists for the link to lead to, so an ordinary file plays the
  // device.
  ASSERT_FALSE(writeFileAtomically(device, ""));
  std::filesystem::create_symlink(device, link);
  EXPECT_EQ(portLockPath("ports", link), portLockPath("ports", device));

  const std::string dir = joinPath(tmp.path(), "ports");
  std::unique_ptr<FileLock> byDevice = claimOfAnotherRun(dir, device);
  Result<PortClaim> byLink = claimPort(dir, link, "чтение порта", "2026-12-18 10:43:00");
  ASSERT_FALSE(byLink);
  // The number comes from the note written under the device's own name, so both names led to one
  // lock file.
  EXPECT_NE(byLink.error().text().find("(процесс 4242: "), std::string::npos)
      << byLink.error().text();
}

// Another process holds the claim (a Python that takes the same lock the way the program does and
// writes its note), and ends without letting it go: the system lets it go for it.
TEST(PortClaim, AClaimOfAnotherProcessEndsWithIt) {
  TempDir tmp;
  const std::string dir = joinPath(tmp.path(), "ports");
  ASSERT_FALSE(makeDirectories(dir));
  const std::string path = portLockPath(dir, "/dev/ttyACM0");
  // The script prints "held" last, after taking the lock and writing the note, so whoever reads
  // that line knows both are in place. It then sleeps with the file open, since closing it would
  // drop the lock.
  const std::string holder = R"(
import fcntl, os, sys, time
f = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(f, fcntl.LOCK_EX)
os.ftruncate(f, 0)
os.write(f, "4242\nпрошивка\n2026-12-18 09:00:00\n".encode())
print("held", flush=True)
time.sleep(60)
)";
  Result<std::unique_ptr<ChildProcess>> child =
      ChildProcess::start(testing::pythonInterpreter(), {"-c", holder, path}, {});
  ASSERT_TRUE(child) << child.error().text();
  std::string seen;
  ASSERT_TRUE(testing::readLineStartingWith(**child, "held", seen))
      << "the holder did not answer: " << seen;

  Result<PortClaim> refused = claimPort(dir, "/dev/ttyACM0", "диагностика", "2026-12-18 10:00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "порт /dev/ttyACM0 занят другим запуском Ordelt Tool "
                                    "(процесс 4242: прошивка, с 2026-12-18 09:00:00)");

  // The lock goes when the process is gone, not when the kill is sent, so the wait must come
  // before the port is claimed again.
  EXPECT_FALSE((*child)->kill());
  (void)(*child)->wait();
  Result<PortClaim> taken = claimPort(dir, "/dev/ttyACM0", "диагностика", "2026-12-18 10:01");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(*taken);
}

TEST(PortClaim, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  TempDir tmp;
  const std::string dir = joinPath(tmp.path(), "ports");
  ASSERT_FALSE(makeDirectories(dir));
  const std::string target = joinPath(tmp.path(), "someone-elses-file");
  ASSERT_FALSE(writeFileAtomically(target, "keep me"));
  std::filesystem::create_symlink(target, portLockPath(dir, "COM9"));
  Result<PortClaim> claim = claimPort(dir, "COM9", "прошивка", "2026-12-18 10:00:00");
  EXPECT_FALSE(claim);
  // Besides refusing the claim, the program must not have emptied the link's target or written a
  // note into it.
  Result<std::string> content = readWholeFile(target);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "keep me");
}

#endif

} // namespace
} // namespace ordelt
