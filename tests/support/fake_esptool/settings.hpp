#pragma once
// The stand-in's settings (documented in fake_esptool.cpp) and its two ways out of a command:
// a usage error and a fatal error.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace ordelt::fake_esptool {

// A command line or setting esptool's argument parser would refuse: exit 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "A fatal error occurred: ..." after the command has begun.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Settings {
 public:
  // The scenario file (named by ORDELT_FAKE_SCENARIO, else by SCENARIO in the file beside the
  // program), then the file beside the program (`<path without extension>.json`), then the
  // environment, each overriding the one before. Throws std::runtime_error for a settings file
  // that is no JSON object.
  static Settings load(const std::string& programPath);

  // The setting's text; "" when unset.
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  void readFile(const std::string& path, bool mustExist);

  std::map<std::string, std::string> values_;
};

// `text` as Python's int(text, 0) reads it, refused below zero: a usage error naming `what`
// otherwise ("argument address: invalid arg_auto_int value: 'x'").
std::int64_t parseNumber(const std::string& text, const std::string& what);

// The same reading, negative values allowed; false when `text` is no number.
bool readInteger(const std::string& text, std::int64_t& value);

} // namespace ordelt::fake_esptool
