#pragma once
// The simulated board: its chip, its flash kept in a file, the serial link to it, and the
// device commands, each printing esptool's own phrasing in the v5 or the v4 style.

#include "output.hpp"
#include "settings.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ordelt::fake_esptool {

struct Chip {
  std::string name; // "ESP32-S3"
  std::string arg;  // "esp32s3"
  std::string description;
  std::string featuresV5;
  std::string featuresV4;
  std::string mac;
  std::string flashSize;
  std::string device;
  bool efuseFlash;
  std::int64_t bootloaderOffset;
};

// The chip whose --chip argument is `arg`, or nullptr.
const Chip* chipByArg(const std::string& arg);

// The global options (--chip, --port, --after) as given.
using Options = std::map<std::string, std::string>;

inline constexpr std::int64_t kMiB = 1024 * 1024;

class Board {
 public:
  // Throws Usage for an unknown CHIP or an ESPTOOL_BAUD that is no number.
  Board(const Settings& settings, Output& out, std::string command);

  const Chip& chip() const { return *chip_; }
  bool v5() const { return v5_; }

  // The connection lines up to the stub and the rate change.
  void banner(const Options& options);

  // `command`'s work after the banner; Fatal or Usage end it.
  void run(const Options& options, const std::vector<std::string>& args);

 private:
  void chipId(const Options& options);
  void flashId(const Options& options);
  void eraseFlash(const Options& options);
  void readFlash(const Options& options, const std::vector<std::string>& args);
  void writeFlash(const Options& options, const std::vector<std::string>& args);
  void leave(const Options& options);

  // The time `bytes` take on the wire at `baud` (10 bits a byte), scaled by WIRE_FACTOR.
  void wire(std::int64_t bytes, std::int64_t baud) const;
  // The link-failure message this command ends with at its rate, or "".
  std::string linkFailure() const;
  // After a transfer step: ends the command when its link does not hold.
  void linkStep() const;
  void changeBaud();

  std::string flashPath() const;
  void progress(const std::string& verb, std::int64_t address, std::int64_t done,
                std::int64_t total, const std::string& v4Text);
  // Stops for ever once `done` bytes of `command` reach PAUSE_AFTER_BYTES.
  void pauseHere(const std::string& command, std::int64_t done) const;
  // The image as written: flash parameters from the command, digest recomputed.
  std::string updateHeader(std::int64_t offset, std::string data,
                           const std::map<std::string, std::string>& writeOptions);

  const Settings& settings_;
  Output& out_;
  std::string command_;
  const Chip* chip_;
  bool v5_;
  std::string flashSizeText_;
  std::int64_t capacity_;
  double delaySeconds_;
  bool redraw_;
  std::int64_t baud_;
  double wireFactor_;
};

// Writes this process's id to `path` through a rename, so the file is whole once it exists.
void writePidFile(const std::string& path, long pid);

// Sleeps for ever.
[[noreturn]] void hang();

// The options that may follow write_flash, and the arguments after them.
std::map<std::string, std::string> parseWriteOptions(const std::vector<std::string>& args,
                                                     std::vector<std::string>& rest);

} // namespace ordelt::fake_esptool
