#include "board.hpp"

#include "format.hpp"
#include "os.hpp"
#include "platform/digest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <zlib.h>

namespace ordelt::fake_esptool {

namespace {

// The constructor finds a row by its first field, chipByArg() by its second. The flash size must
// read "<n>MB", because the constructor cuts off the last two characters and converts the rest.
// The last field is the only offset at which updateHeader() touches an image.
const std::array<Chip, 3> kChips = {{
    {"ESP32-S3", "esp32s3", "ESP32-S3 (QFN56) (revision v0.2)",
     "Wi-Fi, BT 5 (LE), Dual Core + LP Core, 240MHz, Embedded PSRAM 8MB (AP_3v3)",
     "WiFi, BLE, Embedded PSRAM 8MB (AP_3v3)", "f4:12:fa:00:00:01", "16MB", "4018", true, 0x0},
    {"ESP32", "esp32", "ESP32-D0WD-V3 (revision v3.0)",
     "Wi-Fi, BT, Dual Core + LP Core, 240MHz, Vref calibration in eFuse, Coding Scheme None",
     "WiFi, BT, Dual Core, 240MHz, VRef calibration in efuse, Coding Scheme None",
     "24:0a:c4:00:00:02", "4MB", "4016", false, 0x1000},
    {"ESP32-C3", "esp32c3", "ESP32-C3 (QFN32) (revision v0.4)",
     "Wi-Fi, BT 5 (LE), Single Core, 160MHz, Embedded Flash 4MB (XMC)",
     "WiFi, BLE, Embedded Flash 4MB (XMC)", "84:f7:03:00:00:03", "4MB", "4016", true, 0x0},
}};

// The value of byte 2 in an image header.
const std::map<std::string, int> kModeCodes = {{"qio", 0}, {"qout", 1}, {"dio", 2}, {"dout", 3}};
// The low four bits of header byte 3; the size codes below fill the high four, so the two can be
// joined with a plain OR: "16MB" and "80m" give 0x40 | 0x0F = 0x4F.
const std::map<std::string, int> kFreqCodes = {
    {"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}};
const std::map<std::string, int> kSizeCodes = {{"1MB", 0x00},  {"2MB", 0x10},  {"4MB", 0x20},
                                               {"8MB", 0x30},  {"16MB", 0x40}, {"32MB", 0x50},
                                               {"64MB", 0x60}, {"128MB", 0x70}};

// Also the rate of a run without ESPTOOL_BAUD. A requested rate at or below it makes changeBaud()
// print nothing.
constexpr std::int64_t kRomBaud = 115200;
// What the ROM loader receives before any transfer: the flasher stub, at the ROM's rate.
constexpr std::int64_t kStubBytes = 8192;

// One way the link can fail: LINK_FAILURE selects it by `name`, and the output style decides which
// of the two wordings is thrown.
struct LinkFailure {
  const char* name;
  const char* v4;
  const char* v5; // "{baud}" stands for the rate asked for
};

// esptool's own messages for a link that did not hold.
const LinkFailure kLinkFailures[] = {
    // a timed-out packet: nothing, or only part of one, arrived in time
    {"no_data", "No serial data received.", "No serial data received."},
    {"packet_stopped", "Packet content transfer stopped (received 8 bytes)",
     "Packet content transfer stopped (received 8 bytes)."},
    // a stopped data stream
    {"stream_stopped", "Serial data stream stopped: Possible serial noise or corruption.",
     "Serial data stream stopped: Possible serial noise or corruption."},
    {"chip_stopped", "The chip stopped responding.", "The chip stopped responding."},
    // a garbled packet
    {"invalid_head", "Invalid head of packet (0x65): Possible serial noise or corruption.",
     "Invalid head of packet (0x65): Possible serial noise or corruption."},
    {"slip_escape", "Invalid SLIP escape (0xdb, 0x41)", "Invalid SLIP escape (0xdb, 0x41)."},
    {"response_mismatch", "Response doesn't match request", "Response doesn't match request."},
    {"corrupt_data", "Corrupt data, expected 0x1000 bytes but received 0x400 bytes",
     "Corrupt data, expected 0x1000 bytes but received 0x400 bytes."},
    {"expected_digest", "Expected digest, got: 6501C0", "Expected digest, got: 6501C0"},
    {"digest_mismatch",
     "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, "
     "got 9A0364B9E99BB480DD25E1F0284C8555",
     "Digest mismatch: expected 0C3E8E2E4A1B3AE9D3B1E5F1C0B0A3A1, "
     "got 9A0364B9E99BB480DD25E1F0284C8555"},
    {"read_more", "Read more than expected", "Read more than expected."},
    {"bad_checksum",
     "Failed to write compressed data to flash after seq 3 (result was C100: Bad data "
     "checksum)",
     "Failed to write compressed data to flash after seq 3 (result was C100: Bad data "
     "checksum)"},
    // what real esptool 4.12 and 5.3 end with when every byte after the rate change arrives as
    // 0x00: esptool 4 wraps the garbled packet in its flash chip check, esptool 5 reads on after
    // the failed stream
    {"garbled",
     "Unable to verify flash chip connection (Invalid head of packet (0x00): Possible serial "
     "noise or corruption.).",
     "No more data to read from the serial port. This can have many causes, for troubleshooting "
     "steps visit: https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html"},
    // a failed rate change
    {"baud_change", "Failed to set baud rate {baud}. The driver may not support this rate.",
     "Failed to set baud rate {baud}. The driver may not support this rate."},
};

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  // Rounds up, for a >= 0 and b > 0: ceilDiv(4096, 4096) is 1 and ceilDiv(4097, 4096) is 2.
  return (a + b - 1) / b;
}

std::string sha256(std::string_view data) {
  Sha256Digest hash;
  hash.update(data);
  // These are the 32 raw bytes as they stand in an image, not hexadecimal text.
  return hash.finish().value();
}

// The length of `data` compressed as zlib's level 9 does it.
std::int64_t compressedSize(const std::string& data) {
  // compressBound() gives the worst case, so the buffer cannot be too small. compress2() reads
  // `size` as the room available and overwrites it with the length used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string buffer(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(buffer.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                9) != Z_OK) {
    throw std::runtime_error("zlib compress2 failed");
  }
  return static_cast<std::int64_t>(size);
}

// The command whose progress lines begin with `verb`.
std::string verbCommand(const std::string& verb) {
  // Matches the start only, since writeFlash() passes "Writing at"; any other verb counts as a
  // read.
  return verb.rfind("Writing", 0) == 0 ? "write_flash" : "read_flash";
}

unsigned char byteAt(const std::string& data, std::size_t at) {
  // Plain char may be signed, in which case '\xE9' would be -23 and never equal 0xE9; the cast
  // makes header comparisons and shifts work on 0 to 255.
  return static_cast<unsigned char>(data[at]);
}

// Length up to and including the checksum byte of a valid image, or 0.
std::size_t imageEnd(const std::string& data, bool digestAppended) {
  // The two headers take 24 bytes, so anything shorter has no segments to walk; byte 1 is the
  // segment count.
  if (data.size() < 24 || byteAt(data, 1) > 16) return 0;
  std::size_t at = 24;
  unsigned char checksum = 0xEF;
  for (int segment = 0; segment < byteAt(data, 1); ++segment) {
    // `at` never passes the end of the data, because both checks in this loop come before the step
    // they guard. The unsigned subtraction therefore cannot wrap round to a huge remainder.
    if (data.size() - at < 8) return 0;
    const std::size_t length = byteAt(data, at + 4) | (std::size_t{byteAt(data, at + 5)} << 8) |
                               (std::size_t{byteAt(data, at + 6)} << 16) |
                               (std::size_t{byteAt(data, at + 7)} << 24);
    at += 8;
    if (data.size() - at < length) return 0;
    for (std::size_t i = at; i < at + length; ++i)
      checksum ^= byteAt(data, i);
    at += length;
  }
  // Moves to the last byte of the current 16-byte block. With segments of 100 and 37 bytes, `at`
  // is 24 + 108 + 45 = 177, the padding adds 14, the checksum sits at 191 and the returned length
  // is 192.
  at += 15 - at % 16;
  if (at >= data.size() || byteAt(data, at) != checksum) return 0;
  const std::size_t end = at + 1;
  // With fewer than 32 bytes left the comparison is simply unequal, so a cut-off digest also makes
  // the image invalid.
  if (digestAppended && data.compare(end, 32, sha256(std::string_view(data).substr(0, end))) != 0)
    return 0;
  return end;
}

// The file's bytes into `data`; 0, or the errno value of the failure.
int readWholeFile(const std::string& path, std::string& data) {
  std::error_code ec;
  if (!std::filesystem::exists(filePath(path), ec)) return ENOENT;
  // Tested separately because opening a directory as a stream succeeds on some systems and would
  // then look like an empty file.
  if (std::filesystem::is_directory(filePath(path), ec)) return EISDIR;
  // Cleared first so that a value left by an earlier call isn't reported for this file; a stream
  // that fails without setting errno is reported as EACCES.
  errno = 0;
  std::ifstream in(filePath(path), std::ios::binary);
  if (!in) return errno != 0 ? errno : EACCES;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  data = std::move(bytes).str();
  return 0;
}

std::string baseName(const std::string& path) {
  return pathText(filePath(path).filename());
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::int64_t settingNumber(const Settings& settings, const std::string& key,
                           std::int64_t fallback) {
  const std::string text = settings.get(key);
  // An unset and an empty setting both mean the fallback; text that isn't a number is an error
  // rather than a silent default.
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  if (!readInteger(text, value)) throw std::runtime_error("ORDELT_FAKE_" + key + ": not a number");
  return value;
}

} // namespace

// Null when no row has this name, which includes "auto".
const Chip* chipByArg(const std::string& arg) {
  for (const Chip& chip : kChips) {
    if (chip.arg == arg) return &chip;
  }
  return nullptr;
}

void writePidFile(const std::string& path, long pid) {
  const std::string tmp = path + ".tmp";
  // The temporary stream closes at the end of this statement, before the rename, so a process
  // waiting for `path` finds the complete number and not an empty file.
  std::ofstream(filePath(tmp), std::ios::binary | std::ios::trunc) << pid << "\n";
  std::filesystem::rename(filePath(tmp), filePath(path));
}

// Does not return; the process has to be ended from outside.
void hang() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

Board::Board(const Settings& settings, Output& out, std::string command)
    : settings_(settings), out_(out), command_(std::move(command)) {
  const std::string name = settings.get("CHIP").empty() ? "ESP32-S3" : settings.get("CHIP");
  chip_ = nullptr;
  for (const Chip& chip : kChips) {
    if (chip.name == name) chip_ = &chip;
  }
  if (chip_ == nullptr) throw Usage("ORDELT_FAKE_CHIP: unknown board chip '" + name + "'");
  // Style 5 is the default: any STYLE but "v4" selects it.
  v5_ = settings.get("STYLE") != "v4";
  flashSizeText_ =
      settings.get("FLASH_SIZE").empty() ? chip_->flashSize : settings.get("FLASH_SIZE");
  // "<n>MB" is the capacity too; any other text leaves the chip's own.
  const std::string& sizeText =
      flashSizeText_.size() > 2 && flashSizeText_.ends_with("MB") &&
              flashSizeText_.find_first_not_of("0123456789") == flashSizeText_.size() - 2
          ? flashSizeText_
          : chip_->flashSize;
  // "16MB" becomes 16 * kMiB. With a FLASH_SIZE such as "unknown", flashId() prints that word
  // while the capacity stays the chip's own.
  capacity_ = std::stoll(sizeText.substr(0, sizeText.size() - 2)) * kMiB;
  delaySeconds_ = static_cast<double>(settingNumber(settings, "PROGRESS_DELAY_MS", 0)) / 1000.0;
  const char* term = environment("TERM");
  // Redrawing in place needs style 5, a TERM other than "dumb" and no NO_COLOR. An unset TERM
  // counts as able to redraw.
  redraw_ = v5_ && std::string(term != nullptr ? term : "") != "dumb" &&
            environment("NO_COLOR") == nullptr;
  const char* baud = environment("ESPTOOL_BAUD");
  baud_ = kRomBaud;
  // A good value is stored straight into baud_; an unset or empty variable leaves the ROM's rate
  // there.
  if (baud != nullptr && *baud != '\0' && !readInteger(baud, baud_)) {
    throw Usage(std::string("argument --baud/-b: invalid arg_auto_int value: '") + baud + "'");
  }
  const std::string factor = settings.get("WIRE_FACTOR");
  // Zero switches the simulated transfer time off, see wire().
  wireFactor_ = factor.empty() ? 0.0 : std::stod(factor);
}

// --- the serial link ---

void Board::wire(std::int64_t bytes, std::int64_t baud) const {
  if (wireFactor_ > 0 && bytes > 0) {
    // A byte costs ten bits on a serial line, its eight data bits plus start and stop. At factor 1
    // the stub's 8192 bytes take 81920 / 115200, about 0.71 seconds; a factor of 0.1 makes that
    // 0.07.
    sleepSeconds(static_cast<double>(bytes) * 10.0 / static_cast<double>(baud) * wireFactor_);
  }
}

// Returns the message the link fails with at the current rate and command, or an empty string
// while it holds. It only decides; linkStep() and changeBaud() choose when to throw.
std::string Board::linkFailure() const {
  const std::string above = settings_.get("LINK_FAIL_ABOVE");
  if (above.empty()) return "";
  std::int64_t limit = 0;
  if (!readInteger(above, limit))
    throw std::runtime_error("ORDELT_FAKE_LINK_FAIL_ABOVE: not a number");
  // The limit itself still works: with LINK_FAIL_ABOVE at 460800, a run at 460800 holds and one at
  // 921600 fails.
  if (baud_ <= limit) return "";
  const std::string only = settings_.get("LINK_FAIL_COMMAND");
  if (!only.empty() && only != command_) return "";
  const std::string kind =
      settings_.get("LINK_FAILURE").empty() ? "stream_stopped" : settings_.get("LINK_FAILURE");
  for (const LinkFailure& failure : kLinkFailures) {
    if (kind != failure.name) continue;
    std::string message = v5_ ? failure.v5 : failure.v4;
    const auto at = message.find("{baud}");
    // Six is the length of "{baud}".
    if (at != std::string::npos) message.replace(at, 6, std::to_string(baud_));
    return message;
  }
  // Reached only when a failure is due, so a misspelt name goes unnoticed in runs whose link
  // holds.
  throw Usage("ORDELT_FAKE_LINK_FAILURE: unknown failure '" + kind + "'");
}

void Board::linkStep() const {
  const std::string message = linkFailure();
  if (!message.empty()) throw Fatal(message);
}

void Board::changeBaud() {
  wire(kStubBytes, kRomBaud);
  // The stub's transfer time above is charged in any case; only the change of rate and its
  // failures are skipped here.
  if (baud_ <= kRomBaud) return;
  out_.line(format(v5_ ? "Changing baud rate to %lld..." : "Changing baud rate to %lld",
                   static_cast<long long>(baud_)));
  const std::string message = linkFailure();
  // A refused rate has to fail between the two lines, before "Changed." claims success.
  if (!message.empty() && settings_.get("LINK_FAILURE") == "baud_change") throw Fatal(message);
  out_.line("Changed.");
  // A garbled link fails at the first exchange after the change, before any progress; the other
  // failures of a write or a read come after its first progress step.
  const bool beforeProgress = settings_.get("LINK_FAILURE") == "garbled" ||
                              (command_ != "write_flash" && command_ != "read_flash");
  // With "stream_stopped", chip_id, flash_id and erase_flash end here, while write_flash and
  // read_flash go on until linkStep() after their first progress line.
  if (!message.empty() && beforeProgress) throw Fatal(message);
}

// --- the flash file ---

std::string Board::flashPath() const {
  // Besides returning the path, this makes sure the file exists and holds at least capacity_
  // bytes, which the commands rely on when they open it without creating it. chip_id and flash_id
  // don't call it and so work without FLASH.
  const std::string path = settings_.get("FLASH");
  if (path.empty()) throw Usage("ORDELT_FAKE_FLASH is not set");
  std::error_code ec;
  const auto size = std::filesystem::exists(filePath(path), ec)
                        ? static_cast<std::int64_t>(std::filesystem::file_size(filePath(path)))
                        : std::int64_t{0};
  if (size < capacity_) {
    // Appending keeps what earlier runs wrote, and 0xFF is what erased flash reads as. A 1.5 MiB
    // file for a 4 MiB chip grows by blocks of 1, 1 and 0.5 MiB; a file that is already larger
    // isn't cut.
    std::ofstream f(filePath(path), std::ios::binary | std::ios::app);
    const std::string block(static_cast<std::size_t>(kMiB), '\xFF');
    for (std::int64_t missing = capacity_ - size; missing > 0; missing -= kMiB) {
      f.write(block.data(), static_cast<std::streamsize>(std::min(missing, kMiB)));
    }
  }
  return path;
}

// --- output pieces ---

void Board::banner(const Options& options) {
  const Chip& chip = *chip_;
  // at() throws when the option is missing, so the caller must supply a port.
  const std::string& port = options.at("--port");
  if (v5_) {
    out_.line("esptool v5.0.2");
    out_.line("Connecting....");
    out_.line("Connected to " + chip.name + " on " + port + ":");
    out_.line("Chip type:          " + chip.description);
    out_.line("Features:           " + chip.featuresV5);
    out_.line("Crystal frequency:  40MHz");
    out_.line("MAC:                " + chip.mac);
    out_.line("");
    out_.line("Stub flasher running.");
    out_.line("");
  } else {
    out_.line("esptool.py v4.8.1");
    out_.line("Serial port " + port);
    out_.line("Connecting....");
    const auto chipArg = options.find("--chip");
    // A chip named on the command line needs no detection, so this line appears only for "auto" or
    // a missing option.
    if (chipArg == options.end() || chipArg->second == "auto")
      out_.line("Detecting chip type... " + chip.name);
    out_.line("Chip is " + chip.description);
    out_.line("Features: " + chip.featuresV4);
    out_.line("Crystal is 40MHz");
    out_.line("MAC: " + chip.mac);
    out_.line("Uploading stub...");
    out_.line("Running stub...");
    out_.line("Stub running...");
  }
  // Comes last because it can throw: the connection lines are then already out, and the command's
  // own output never starts.
  changeBaud();
}

void Board::leave(const Options& options) {
  const auto found = options.find("--after");
  const std::string after = found == options.end() ? "hard_reset" : found->second;
  out_.line(v5_ ? "" : "Leaving...");
  if (after == "no_reset") {
    out_.line("Staying in bootloader.");
  } else if (after == "soft_reset") {
    out_.line("Soft resetting...");
  } else {
    // Also the answer to any --after value not handled above.
    out_.line("Hard resetting via RTS pin...");
  }
}

// `v4Text` is the complete line for style 4, which ignores the numbers; style 5 builds its bar
// from them. The delay applies to both styles, and to one command only if PROGRESS_DELAY_COMMAND
// names it.
void Board::progress(const std::string& verb, std::int64_t address, std::int64_t done,
                     std::int64_t total, const std::string& v4Text) {
  const std::string slowed = settings_.get("PROGRESS_DELAY_COMMAND");
  if (delaySeconds_ > 0 && (slowed.empty() || slowed == verbCommand(verb))) {
    sleepSeconds(delaySeconds_);
  }
  if (!v5_) {
    out_.line(v4Text);
    return;
  }
  // A total of zero counts as finished, which also avoids dividing by it.
  const double percent =
      total != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  const int filled =
      total != 0 ? static_cast<int>(static_cast<double>(30 * done) / static_cast<double>(total))
                 : 30;
  // The bar stays 30 characters wide. At half way it is 15 "=", a ">" and 14 spaces; at the end it
  // is 30 "=" and no arrow.
  std::string bar =
      std::string(static_cast<std::size_t>(std::max(filled, 0)), '=') + (filled < 30 ? ">" : "");
  if (bar.size() < 30) bar.resize(30, ' ');
  const std::string text = format("%s 0x%08llx [%s] %5.1f%% %lld/%lld bytes... ", verb.c_str(),
                                  static_cast<unsigned long long>(address), bar.c_str(), percent,
                                  static_cast<long long>(done), static_cast<long long>(total));
  if (redraw_) {
    out_.redrawLine(text);
    // The last step closes the redrawn line, so that what follows starts on a line of its own.
    if (done >= total) out_.endRedraw();
  } else {
    out_.line("\r" + text);
  }
}

void Board::pauseHere(const std::string& command, std::int64_t done) const {
  if (settings_.get("PAUSE_COMMAND") != command) return;
  // `done` counts bytes of the image or region, not compressed ones. The default of 1 pauses at
  // the first step that moved anything.
  if (done < settingNumber(settings_, "PAUSE_AFTER_BYTES", 1)) return;
  const std::string path = settings_.get("PAUSE_FILE");
  // Written before hanging, so the file's appearance tells a waiting test that the command has
  // reached this point and which process to end.
  if (!path.empty()) writePidFile(path, processId());
  hang();
}

// --- commands ---

void Board::run(const Options& options, const std::vector<std::string>& args) {
  if (command_ == "chip_id") {
    chipId(options);
  } else if (command_ == "flash_id") {
    flashId(options);
  } else if (command_ == "erase_flash") {
    eraseFlash(options);
  } else if (command_ == "read_flash") {
    readFlash(options, args);
  } else {
    // Any other command name ends up here, so the caller has to reject unknown ones beforehand.
    writeFlash(options, args);
  }
}

void Board::chipId(const Options& options) {
  banner(options);
  if (v5_) {
    out_.line("Warning: " + chip_->name + " has no chip ID. Reading MAC address instead.");
    out_.line("MAC:                " + chip_->mac);
  } else {
    out_.line("Warning: " + chip_->name + " has no Chip ID. Reading MAC instead.");
    out_.line("MAC: " + chip_->mac);
  }
  leave(options);
}

void Board::flashId(const Options& options) {
  banner(options);
  if (v5_) {
    out_.line("Flash Memory Information:");
    out_.line("=========================");
  }
  out_.line("Manufacturer: c8");
  out_.line("Device: " + chip_->device);
  out_.line("Detected flash size: " + flashSizeText_);
  if (chip_->efuseFlash) {
    out_.line("Flash type set in eFuse: quad (4 data lines)");
    out_.line(std::string("Flash voltage set by eFuse") + (v5_ ? ":" : " to") + " 3.3V");
  }
  leave(options);
}

void Board::eraseFlash(const Options& options) {
  banner(options);
  const std::string path = flashPath();
  out_.line(v5_ ? "Erasing flash memory (this may take a while)..."
                : "Erasing flash (this may take a while)...");
  {
    // Opening for both reading and writing keeps the file's length; output alone would truncate
    // it. The enclosing block closes the file before the delay below, so a run ended during
    // ERASE_MS leaves the flash already erased.
    std::fstream f(filePath(path), std::ios::binary | std::ios::in | std::ios::out);
    const std::string block(static_cast<std::size_t>(kMiB), '\xFF');
    for (std::int64_t start = 0; start < capacity_; start += kMiB) {
      f.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, capacity_ - start)));
    }
  }
  sleepSeconds(static_cast<double>(settingNumber(settings_, "ERASE_MS", 0)) / 1000.0);
  out_.line(v5_ ? "Flash memory erased successfully in 2.1 seconds."
                : "Chip erase completed successfully in 2.1s");
  leave(options);
}

void Board::readFlash(const Options& options, const std::vector<std::string>& args) {
  banner(options);
  const std::string path = flashPath();
  const std::int64_t offset = parseNumber(args[0], "address");
  const std::int64_t size = args[1] == "ALL" ? capacity_ - offset : parseNumber(args[1], "size");
  // A read may end exactly at the capacity; one that goes past it, or asks for nothing, is
  // refused.
  if (size == 0 || offset + size > capacity_) {
    throw Fatal(format("Reading %lld bytes at 0x%08llx is outside the flash (%lld bytes).",
                       static_cast<long long>(size), static_cast<unsigned long long>(offset),
                       static_cast<long long>(capacity_)));
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  {
    std::ifstream f(filePath(path), std::ios::binary);
    f.seekg(offset);
    f.read(data.data(), size);
    data.resize(static_cast<std::size_t>(f.gcount()));
  }
  const std::string corrupt = settings_.get("CORRUPT_READ");
  // "1" damages any read and is tested first, so it isn't taken as address 1. Another number
  // damages only the read that starts at that offset.
  if (!corrupt.empty() && (corrupt == "1" || parseNumber(corrupt, "CORRUPT_READ") == offset) &&
      !data.empty()) {
    // XOR with 0xFF changes the byte whatever its value, so the damage is certain while the length
    // stays right.
    data[data.size() / 2] = static_cast<char>(byteAt(data, data.size() / 2) ^ 0xFF);
  }
  // A hundredth of the size, rounded up to whole KiB, which keeps a read to at most 100 steps. For
  // 4 MiB that is 41944, rounded to 41984 bytes; for 4096 bytes the minimum of 1024 gives four
  // steps.
  const std::int64_t step = std::max<std::int64_t>(1024, ceilDiv(ceilDiv(size, 100), 1024) * 1024);
  std::int64_t done = 0;
  while (done < size) {
    const std::int64_t before = done;
    done = std::min(size, done + step);
    wire(done - before, baud_);
    progress("Reading from", offset, done, size,
             format("%lld (%lld %%)", static_cast<long long>(done),
                    static_cast<long long>(done * 100 / size)));
    linkStep();
    pauseHere("read_flash", done);
  }
  // Only after the loop, so a read that failed or was ended on the way leaves the target file
  // untouched.
  std::ofstream(filePath(args[2]), std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  if (v5_) {
    out_.line(format("Read %lld bytes from 0x%08llx in 0.3 seconds (81.9 kbit/s) to '%s'.",
                     static_cast<long long>(size), static_cast<unsigned long long>(offset),
                     baseName(args[2]).c_str()));
  } else {
    out_.line(format("Read %lld bytes at 0x%08llx in 0.3 seconds (81.9 kbit/s)...",
                     static_cast<long long>(size), static_cast<unsigned long long>(offset)));
  }
  leave(options);
}

// Works on its own copy and returns it, with the same length as before, so the fit check
// writeFlash() made on the original still holds. An image that isn't a valid one for this chip's
// bootloader offset comes back unchanged.
std::string Board::updateHeader(std::int64_t offset, std::string data,
                                const std::map<std::string, std::string>& writeOptions) {
  if (offset != chip_->bootloaderOffset || data.size() < 8 || byteAt(data, 0) != 0xE9) return data;
  auto option = [&](const char* name) {
    const auto found = writeOptions.find(name);
    return found == writeOptions.end() ? std::string("keep") : found->second;
  };
  const std::string mode = option("--flash_mode");
  const std::string freq = option("--flash_freq");
  std::string size = option("--flash_size");
  if (mode == "keep" && freq == "keep" && size == "keep") return data;
  // Byte 23, the last of the extended header, says whether a digest follows the image.
  const bool appended = data.size() > 23 && byteAt(data, 23) == 1;
  // Must run before the header changes, because an appended digest is checked against the old
  // bytes.
  const std::size_t end = imageEnd(data, appended);
  if (end == 0) return data;
  if (size == "detect") size = flashSizeText_;
  // A choice esptool takes but this board has no code for ends the stand-in, as a lookup
  // failure would.
  auto code = [](const std::map<std::string, int>& codes, const std::string& name) {
    const auto found = codes.find(name);
    if (found == codes.end()) throw std::runtime_error("no header code for '" + name + "'");
    return found->second;
  };
  const int modeCode = mode == "keep" ? byteAt(data, 2) : code(kModeCodes, mode);
  // "keep" takes this half of byte 3 from the image, so frequency and size can be changed
  // independently.
  const int freqCode = freq == "keep" ? (byteAt(data, 3) & 0x0F) : code(kFreqCodes, freq);
  const int sizeCode = size == "keep" ? (byteAt(data, 3) & 0xF0) : code(kSizeCodes, size);
  const int sizeFreq = sizeCode | freqCode;
  // Choosing dio, 40m and 16MB for an image with 0x02 and 0x20 gives 2 and 0x40, printed as
  // 0x0240.
  if (modeCode != byteAt(data, 2) || sizeFreq != byteAt(data, 3)) {
    out_.line(format(v5_ ? "Flash parameters set to 0x%04x." : "Flash params set to 0x%04x",
                     (modeCode << 8) | sizeFreq));
    data[2] = static_cast<char>(modeCode);
    data[3] = static_cast<char>(sizeFreq);
  }
  // The digest covers the header, so it has to be computed anew or the image would no longer
  // verify; the checksum covers segment data only and stays. Bytes behind the digest are carried
  // over.
  if (appended) {
    const std::string digest = sha256(std::string_view(data).substr(0, end));
    data = data.substr(0, end) + digest + (data.size() > end + 32 ? data.substr(end + 32) : "");
    out_.line(v5_ ? "SHA digest in image updated." : "SHA digest in image updated");
  }
  return data;
}

void Board::writeFlash(const Options& options, const std::vector<std::string>& args) {
  std::vector<std::string> pairs;
  const auto writeOptions = parseWriteOptions(args, pairs);
  struct Image {
    std::int64_t offset;
    std::string name;
    std::string data;
  };
  std::vector<Image> images;
  // The arguments alternate between address and file. Reading the files before banner() makes a
  // missing one fail as a usage error, with no connection lines printed.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& name = pairs[i + 1];
    std::string data;
    if (const int error = readWholeFile(name, data); error != 0) {
      throw Usage(format("argument <address> <filename>: [Errno %d] %s: '%s'", error,
                         std::strerror(error), name.c_str()));
    }
    images.push_back({parseNumber(pairs[i], "<address> <filename>"), name, std::move(data)});
  }
  banner(options);
  const std::string path = flashPath();
  out_.line("Configuring flash size...");
  // Checked for the whole list before the first write, so one image that doesn't fit leaves the
  // flash as it was.
  for (const Image& image : images) {
    const auto length = static_cast<std::int64_t>(image.data.size());
    if (image.offset + length > capacity_) {
      throw Fatal(format("File %s (length %lld) at offset %lld will not fit in %lld bytes of "
                         "flash. Change the --flash_size argument, or flashing address.",
                         image.name.c_str(), static_cast<long long>(length),
                         static_cast<long long>(image.offset), static_cast<long long>(capacity_)));
    }
  }
  // Gives the sector range as [first, last). Offset 0x8010 with 0x1000 bytes touches two sectors,
  // 0x8000 to 0xA000. An empty file counts as one byte and so still erases a sector.
  auto sectorsOf = [](std::int64_t offset, std::int64_t length) {
    const std::int64_t first = offset - offset % 4096;
    const std::int64_t last = ceilDiv(offset + std::max<std::int64_t>(length, 1), 4096) * 4096;
    return std::make_pair(first, last);
  };
  for (const Image& image : images) {
    const auto [first, last] =
        sectorsOf(image.offset, static_cast<std::int64_t>(image.data.size()));
    out_.line(format("Flash will be erased from 0x%08llx to 0x%08llx...",
                     static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(last - 1)));
  }
  std::fstream f(filePath(path), std::ios::binary | std::ios::in | std::ios::out);
  for (const Image& image : images) {
    const std::int64_t offset = image.offset;
    if (v5_) {
      out_.line(format("Writing '%s' at 0x%08llx...", baseName(image.name).c_str(),
                       static_cast<unsigned long long>(offset)));
    }
    const std::string data = updateHeader(offset, image.data, writeOptions);
    const auto length = static_cast<std::int64_t>(data.size());
    const std::int64_t compressed = compressedSize(data);
    out_.line(format("Compressed %lld bytes to %lld...", static_cast<long long>(length),
                     static_cast<long long>(compressed)));
    // Whole sectors are erased first, as on the device.
    const auto [first, last] = sectorsOf(offset, length);
    f.seekp(first);
    const std::string erased(static_cast<std::size_t>(last - first), '\xFF');
    f.write(erased.data(), static_cast<std::streamsize>(erased.size()));
    // At least 16 KiB, otherwise a hundredth of the length rounded up to a multiple of that: 1 MiB
    // goes in 64 pieces of 0x4000, 4 MiB in 86 pieces of at most 0xC000.
    const std::int64_t step =
        std::max<std::int64_t>(0x4000, ceilDiv(ceilDiv(length, 100), 0x4000) * 0x4000);
    std::int64_t done = 0;
    std::int64_t sent = 0;
    // The test stands at the bottom so that an empty image still gets one pass and its progress
    // line.
    for (;;) {
      const std::int64_t address = offset + done;
      // Each piece lands before its progress line, as on the device.
      f.seekp(address);
      const std::int64_t piece = std::min(step, length - done);
      f.write(data.data() + done, static_cast<std::streamsize>(piece));
      // Without the flush, a run ended in pauseHere() could lose pieces whose progress was already
      // shown.
      f.flush();
      done = std::min(length, done + step);
      // Scales progress to compressed bytes, and wire() is charged only the difference. For 40000
      // bytes compressed to 10000 the pieces end at 4096, 8192 and 10000, so 4096, 4096 and 1808
      // are sent.
      const std::int64_t shown = length != 0 ? compressed * done / length : compressed;
      wire(shown - sent, baud_);
      sent = shown;
      progress("Writing at", address, shown, compressed,
               format("Writing at 0x%08llx... (%lld %%)", static_cast<unsigned long long>(address),
                      static_cast<long long>(length != 0 ? done * 100 / length : 100)));
      // The piece is already in the file at this point, so a failed write leaves a partly written
      // image with the rest of its sectors erased.
      linkStep();
      pauseHere("write_flash", done);
      if (done >= length) break;
    }
    if (v5_) {
      out_.line(format("Wrote %lld bytes (%lld compressed) at 0x%08llx in 0.5 seconds "
                       "(320.0 kbit/s).",
                       static_cast<long long>(length), static_cast<long long>(compressed),
                       static_cast<unsigned long long>(offset)));
    } else {
      out_.line(format("Wrote %lld bytes (%lld compressed) at 0x%08llx in 0.5 seconds "
                       "(effective 320.0 kbit/s)...",
                       static_cast<long long>(length), static_cast<long long>(compressed),
                       static_cast<unsigned long long>(offset)));
    }
    out_.line("Hash of data verified.");
  }
  leave(options);
}

} // namespace ordelt::fake_esptool
