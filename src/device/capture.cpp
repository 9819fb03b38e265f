// Device log capture: the device's serial output recorded into a file of the operation
// directory and passed on line by line, following the port through losses and returns.
#include "device/capture.hpp"

#include "core/context_io.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "core/utf8_decoder.hpp"
#include "platform/file_system.hpp"

#include <memory>
#include <re2/re2.h>

namespace ordelt {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A CAN frame that could not be sent in time is the bus's affair, not a firmware failure.
const RE2& canTimeoutPattern() {
  static const RE2 pattern(
      R"((?i)^(?:\[[^\]\r\n]+\]\s*)*\[CAN\]\s+send_frame\s+0x[0-9a-f]+\s+ошибка:\s+ESP_ERR_TIMEOUT\s*$)");
  return pattern;
}

const std::vector<std::string_view>& failureWords() {
  static const std::vector<std::string_view> words = {
      "guru meditation", "panic", "watchdog", "brownout", "abort()", "esp_err_",
  };
  return words;
}

// Drops every run of backslashes that ends at an underscore, however long: what removing the
// backslash before an underscore until none is left would give, in one pass. The device's log
// is outside input, so a long run must not cost one pass over the line per backslash.
std::string withoutEscapedUnderscores(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] != '\\') {
      out += line[pos++];
      continue;
    }
    std::size_t runEnd = line.find_first_not_of('\\', pos);
    if (runEnd == std::string_view::npos) runEnd = line.size();
    if (runEnd == line.size() || line[runEnd] != '_') out.append(line.substr(pos, runEnd - pos));
    pos = runEnd;
  }
  return out;
}

// Whole seconds, halves away from zero.
std::chrono::nanoseconds roundToSeconds(std::chrono::nanoseconds d) {
  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  const std::chrono::nanoseconds rest = d % second;
  const std::chrono::nanoseconds whole = d - rest;
  if (rest + rest >= second) return whole + second;
  if (rest + rest <= -second) return whole - second;
  return whole;
}

// The capture file's writer: every byte goes in unchanged. The file is what the start-up
// verdict and the support archive rely on, so bytes it cannot take end the capture with the
// write's error: a verdict over a log with a gap could miss the very line that fails it.
class CaptureFile {
 public:
  explicit CaptureFile(File file) : file_(std::move(file)) {}

  Status append(const char* data, std::size_t size) {
    return file_.writeAll(std::string_view(data, size));
  }

 private:
  File file_;
};

// Closes the port on every way out of one open period; the close's error has nowhere to go.
class OpenPort {
 public:
  explicit OpenPort(std::unique_ptr<serialPort> port) : port_(std::move(port)) {}
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  ~OpenPort() { (void)port_->Close(); }
  serialPort& operator*() const { return *port_; }
  serialPort* operator->() const { return port_.get(); }

 private:
  std::unique_ptr<serialPort> port_;
};

struct CaptureRun {
  const CancelToken& token;
  const std::string& port;
  bool reset;
  const PortOpener& opener;
  CaptureFile& file;
  utf8LineDecoder& decoder;
  const LineFn& onLine;
  SteadyClock::time_point deadline;
  std::string lastProblem{};
  bool connected = false;
  bool resetDone = false;

  void report(const std::string& prefix, const std::string& problem) {
    if (problem == lastProblem) return;
    lastProblem = problem;
    onLine(prefix + problem);
  }

  // Records from one open port until the deadline, a read error or the end of the token; only
  // the token's end and a capture file that cannot be written are returned.
  Status recordFrom(serialPort& device) {
    if (reset && !resetDone) {
      // DTR released and RTS asserted hold the chip in reset; releasing RTS lets it boot.
      // A line a port cannot drive is no reason to stop: the capture still records.
      (void)device.SetDTR(false);
      (void)device.SetRTS(true);
      if (Status ended = waitForContext(token, kCaptureResetPulse)) return ended;
      (void)device.SetRTS(false);
      resetDone = true;
    }
    std::vector<char> buffer(kCaptureReadBufferBytes);
    while (SteadyClock::now() < deadline) {
      if (Status ended = token.err()) return ended;
      auto [count, readError] = device.Read(buffer.data(), buffer.size());
      // Bytes that came with an error are real device output: keep them first.
      if (count > 0) {
        const Status unwritten = file.append(buffer.data(), count);
        // The lines still reach the log: they may be the only copy left.
        decoder.Decode(std::string_view(buffer.data(), count), onLine);
        if (unwritten) return unwritten;
      }
      if (readError) {
        report("Чтение порта прервано, повторяю подключение: ", readError->text());
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  Status loop() {
    while (SteadyClock::now() < deadline) {
      if (Status ended = token.err()) return ended;
      SerialMode mode; // DTR and RTS asserted on open, as the library does by default
      mode.baudRate = kCaptureBaudRate;
      PortOpening opened = openForReading(opener, port, mode);
      if (!opened.port) {
        const Status& why = opened.openFailed ? opened.openFailed : opened.setupFailed;
        report("Порт временно недоступен: ", why->text());
        if (Status ended = waitForContext(token, kCaptureReopenPause)) return ended;
        continue;
      }
      {
        OpenPort device(std::move(opened.port));
        if (Status ended = recordFrom(*device)) return ended;
      }
      connected = true;
    }
    return std::nullopt;
  }
};

} // namespace

bool containsAny(std::string_view text, const std::vector<std::string_view>& fragments) {
  for (std::string_view fragment : fragments) {
    if (text.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

bool firmwareLogHasFailure(std::string_view log) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = log.find('\n', start);
    std::string_view line = log.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string cleaned = withoutEscapedUnderscores(trimSpace(line));
    if (!RE2::PartialMatch(cleaned, canTimeoutPattern()) &&
        containsAny(toLowerUnicode(cleaned), failureWords())) {
      return true;
    }
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
}

std::string captureOpenFailureText(const std::string& port, std::chrono::nanoseconds duration,
                                   const std::string& lastProblem) {
  return "не удалось открыть " + port + " за " + formatShortDuration(roundToSeconds(duration)) +
         ": " + lastProblem;
}

Status captureSerial(const CancelToken& token, const PortOpener& openPort, const std::string& port,
                     std::chrono::nanoseconds duration, bool reset, const std::string& capturePath,
                     const LineFn& onLine) {
  Result<File> opened = File::createExclusive(capturePath, kPrivateFile);
  if (!opened) return opened.error();
  CaptureFile file(std::move(*opened));

  const LineFn deliver = onLine ? onLine : [](const std::string&) {};
  const PortOpener& opener = openPort ? openPort : PortOpener(defaultPortOpener);
  utf8LineDecoder decoder;
  CaptureRun capture{token, port,    reset,   opener,
                     file,  decoder, deliver, SteadyClock::now() + duration};
  Status ended = capture.loop();
  // A line cut off by the end of the capture is still the device's last word.
  decoder.Flush(deliver);
  if (ended) return ended;
  if (capture.connected) return std::nullopt;
  return Error(captureOpenFailureText(port, duration, capture.lastProblem));
}

} // namespace ordelt
