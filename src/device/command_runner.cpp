// One external program as a hidden child whose output arrives line by line.
#include "device/command_runner.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <re2/re2.h>
#include <thread>

namespace ordelt {

namespace {

constexpr std::size_t kInitialReadBufferBytes = 64 * 1024;
// A line and its line end must fit in this; esptool never comes near it.
constexpr std::size_t kMaxReadBufferBytes = 1024 * 1024;
// How long one wait for output may block before the token's state is looked at again.
constexpr int kReadSliceMs = 100;

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Splits the child's output into lines: "\n" ends a line and one "\r" right before it is
// dropped; any other "\r" stays in the line.
class LineReader {
 public:
  using Deliver = std::function<void(std::string_view)>;

  LineReader(ChildProcess& child, const CancelToken& token, const RunOptions& options,
             Deliver deliver)
      : child_(child), token_(token), options_(options), deliver_(std::move(deliver)) {}

  // Reads until every writer of the pipe is gone, until the grace time after the token ended
  // has passed, or until helpers that outlived the child have been ended (a helper that
  // escaped the process group would otherwise keep the pipe open for ever). Fails with a read
  // error, an over-long line or too much output.
  Status run() {
    std::vector<char> buf(kInitialReadBufferBytes);
    std::size_t start = 0; // first byte of the unfinished line
    std::size_t end = 0;   // end of the data read
    std::uint64_t total = 0;
    while (!stopReading()) {
      if (end == buf.size()) {
        if (start > 0) {
          std::memmove(buf.data(), buf.data() + start, end - start);
          end -= start;
          start = 0;
        } else if (buf.size() < kMaxReadBufferBytes) {
          buf.resize(std::min(buf.size() * 2, kMaxReadBufferBytes));
        } else {
          drain();
          return Error("output line longer than 1 MiB");
        }
      }
      auto got = child_.read(buf.data() + end, buf.size() - end, kReadSliceMs);
      if (!got) return got.error();
      if (got->ended) break;
      total += got->bytes;
      if (total > options_.outputLimit) {
        drain();
        return Error("output longer than " + mebibytes(options_.outputLimit));
      }
      const std::size_t scanFrom = end;
      end += got->bytes;
      const char* data = buf.data();
      for (std::size_t i = scanFrom; i < end;) {
        const void* nl = std::memchr(data + i, '\n', end - i);
        if (nl == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        std::size_t len = at - start;
        if (len > 0 && data[at - 1] == '\r') --len;
        deliver_(std::string_view(data + start, len));
        start = i = at + 1;
      }
      if (start == end) start = end = 0;
    }
    if (end > start) {
      std::size_t len = end - start;
      if (buf[end - 1] == '\r') --len;
      deliver_(std::string_view(buf.data() + start, len));
    }
    return std::nullopt;
  }

 private:
  bool stopReading() {
    const auto now = std::chrono::steady_clock::now();
    if (!giveUpAt_ && token_.done()) giveUpAt_ = now + options_.killGrace;
    if (giveUpAt_ && now >= *giveUpAt_) return true;
    // A child that has exited while its output is still open left a helper holding it: read
    // what comes for a while, end the helpers, and stop.
    if (!exitedAt_ && now >= nextExitCheck_) {
      nextExitCheck_ = now + std::chrono::milliseconds(kReadSliceMs);
      if (child_.hasExited()) exitedAt_ = now;
    }
    if (!exitedAt_) return false;
    if (!helpersEnded_ && now >= *exitedAt_ + options_.afterExitGrace) {
      (void)child_.terminate();
      helpersEnded_ = true;
    }
    return now >= *exitedAt_ + 2 * options_.afterExitGrace;
  }

  // After an over-long line or too much output the rest is read and thrown away, so the child
  // is never stuck on a full pipe and finishes what it was doing (interrupting a write would
  // leave the flash half-written); the token still ends it as usual.
  void drain() {
    std::vector<char> scratch(kInitialReadBufferBytes);
    while (!stopReading()) {
      auto got = child_.read(scratch.data(), scratch.size(), kReadSliceMs);
      if (!got || got->ended) return;
    }
  }

  ChildProcess& child_;
  const CancelToken& token_;
  const RunOptions& options_;
  Deliver deliver_;
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
  std::optional<std::chrono::steady_clock::time_point> exitedAt_;
  std::chrono::steady_clock::time_point nextExitCheck_{};
  bool helpersEnded_ = false;
};

// Keeps the last whole lines of `output`, at least `kept` bytes of them when there are that
// many; called once the text has grown to twice that, so the cost stays linear.
void keepLastLines(std::string& output, std::size_t kept) {
  if (output.size() <= 2 * kept) return;
  const std::size_t cut = output.rfind('\n', output.size() - kept - 1);
  if (cut != std::string::npos) output.erase(0, cut + 1);
}

} // namespace

EnvironmentEntries toolEnvironment() {
  EnvironmentEntries entries{{"TERM", "dumb"}, {"NO_COLOR", "1"}};
  static constexpr std::pair<const char*, const char*> kPython[] = {
      {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}};
  for (const auto& [name, value] : kPython) {
    if (std::getenv(name) == nullptr) entries.emplace_back(name, value);
  }
  return entries;
}

CommandOutput runCommand(const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine) {
  RunOptions options;
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  return runCommandWithOptions(token, program, args, onLine, options);
}

CommandOutput runCommandWithOptions(const CancelToken& token, const std::string& program,
                                    const std::vector<std::string>& args, const LineFn& onLine,
                                    const RunOptions& options) {
  if (Status err = token.err()) return {"", std::move(err)};
  auto started = ChildProcess::start(program, args, options.environment);
  if (!started) return {"", started.error()};
  ChildProcess& child = **started;

  // Ends the group as soon as the token ends; a child that survives that (it left its group)
  // is killed directly after the grace time. `watch` ends with the token or once the child has
  // been collected, which also cuts the grace time short.
  const auto [watch, stopWatching] = CancelToken::withCancel(token);
  const auto [collected, markCollected] = CancelToken::withCancel(CancelToken());
  std::thread watcher(
      [&child, token, watch = watch, collected = collected, grace = options.killGrace] {
        watch.waitUntilDone();
        if (collected.done() || !token.done()) return;
        child.terminate();
        if (!collected.waitFor(grace)) child.kill();
      });
  // However this call ends, also by an exception from a line callback, the watcher is released
  // and joined before the child goes.
  struct WatcherEnd {
    const CancelFn& markCollected;
    const CancelFn& stopWatching;
    std::thread& watcher;
    void operator()() const {
      markCollected();
      stopWatching();
      if (watcher.joinable()) watcher.join();
    }
    ~WatcherEnd() { (*this)(); }
  } endWatcher{markCollected, stopWatching, watcher};

  CommandOutput result;
  std::string line;
  LineReader reader(child, token, options, [&](std::string_view text) {
    if (options.collectOutput) {
      result.output.append(text);
      result.output.push_back('\n');
      keepLastLines(result.output, options.keptOutputBytes);
    }
    if (onLine) {
      line.assign(text);
      onLine(line);
    }
  });
  Status readError = reader.run();
  // Always wait, also after a read error, so no child outlives the call; with this side of the
  // pipe closed a child that still writes ends instead of blocking.
  if (readError) child.closeOutput();
  Status waitError = child.wait();
  endWatcher();
  result.exitCode = child.exitCode();

  if (readError) {
    result.error = std::move(readError);
  } else if (waitError && token.done()) {
    // The child was ended because the token ended: report that, with its testable kind.
    result.error = token.err();
  } else {
    result.error = std::move(waitError);
  }
  return result;
}

std::pair<int, bool> readProgressPercent(std::string_view line) {
  static const RE2 pattern(R"((?i)(?:\(|\b)(100|[0-9]{1,2})(?:\.[0-9]+)?\s*%)");
  int percent = 0;
  if (RE2::PartialMatch(line, pattern, &percent)) return {percent, true};
  return {0, false};
}

} // namespace ordelt
