// The shell's log lines reach their stream on a thread of their own: whoever logs them, App
// under its lock among others, goes on while the stream does not take them.

#include "shell/shell_log.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

// A stream that takes nothing until opened, as a console stopped by a selection does.
class StoppedStream {
 public:
  void write(const std::string& line) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return open_; });
    lines_.push_back(line);
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(ShellLogWriter, LoggingGoesOnWhileTheStreamIsStoppedAndTheLinesKeepTheirOrder) {
  StoppedStream stream;
  ShellLogWriter writer([&stream](const std::string& line) { stream.write(line); });
  std::vector<std::string> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    sent.push_back("[info] line " + std::to_string(i) + "\n");
    writer.add(sent.back());
  }
  // Not one of them could be written, and none of the calls waited for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(writer.drain(50ms));
  EXPECT_TRUE(stream.lines().empty());

  stream.open();
  ASSERT_TRUE(writer.drain(60s));
  EXPECT_EQ(stream.lines(), sent);
}

TEST(ShellLogWriter, AStreamThatNeverTakesThemCostsBoundedMemory) {
  StoppedStream stream;
  const std::string line(1000, 'x');
  // More than the limit holds, even with the first held in the stopped write.
  const std::size_t sent = ShellLogWriter::kMaxPendingBytes / line.size() + 50;
  {
    ShellLogWriter writer([&stream](const std::string& taken) { stream.write(taken); });
    for (std::size_t i = 0; i < sent; ++i)
      writer.add(line + std::to_string(i));
    EXPECT_FALSE(writer.drain(50ms));
    stream.open();
    ASSERT_TRUE(writer.drain(60s));
  }
  const std::vector<std::string> written = stream.lines();
  ASSERT_FALSE(written.empty());
  // Those that came while the limit was reached are left out, and the rest arrive in the order
  // they came. Which ones are left out depends on when the writer's thread took its first line:
  // a line taken frees room for a later one.
  EXPECT_LT(written.size(), sent);
  EXPECT_GE(written.size(), ShellLogWriter::kMaxPendingBytes / (line.size() + 4));
  std::size_t next = 0;
  for (const std::string& taken : written) {
    while (next < sent && taken != line + std::to_string(next))
      ++next;
    ASSERT_LT(next, sent) << "not in the order sent: " << taken.substr(line.size());
    ++next;
  }
}

TEST(ShellLogWriter, ItsEndWritesWhatStillWaits) {
  std::vector<std::string> written;
  {
    ShellLogWriter writer([&written](const std::string& line) { written.push_back(line); });
    for (const char* line : {"[info] a\n", "[error] b\n", "[info] c\n"})
      writer.add(line);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"[info] a\n", "[error] b\n", "[info] c\n"}));
}

} // namespace
} // namespace ordelt
