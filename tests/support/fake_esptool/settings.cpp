#include "settings.hpp"

#include "os.hpp"

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace ordelt::fake_esptool {

namespace {

constexpr const char* kPrefix = "ORDELT_FAKE_";

// Every key the stand-in reads: the environment is asked for exactly these.
constexpr std::array kKeys = {"FLASH",
                              "LOG",
                              "CHIP",
                              "FLASH_SIZE",
                              "STYLE",
                              "EXIT_CODE",
                              "FAIL_COMMAND",
                              "FAIL_MESSAGE",
                              "PORTS",
                              "HANG",
                              "LONG_LINE",
                              "STDERR",
                              "STOP_ON_OUTPUT_ERROR",
                              "GRANDCHILD_PID_FILE",
                              "PROGRESS_DELAY_MS",
                              "PROGRESS_DELAY_COMMAND",
                              "ERASE_MS",
                              "CORRUPT_READ",
                              "PAUSE_COMMAND",
                              "PAUSE_AFTER_BYTES",
                              "PAUSE_FILE",
                              "LINK_FAIL_ABOVE",
                              "LINK_FAILURE",
                              "LINK_FAIL_COMMAND",
                              "WIRE_FACTOR"};

std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

} // namespace

Settings Settings::load(const std::string& programPath) {
  // The file beside the program stands where a launcher's exported variables used to: above
  // a scenario file, below the environment itself.
  Settings beside;
  if (!programPath.empty()) {
    beside.readFile(pathText(filePath(programPath).replace_extension(".json")), false);
  }
  Settings settings;
  // A variable that is set but empty still wins over the file's SCENARIO, so it switches the
  // scenario off for a run.
  const char* scenarioVariable = environment("ORDELT_FAKE_SCENARIO");
  const std::string scenario =
      scenarioVariable != nullptr ? scenarioVariable : beside.get("SCENARIO");
  if (!scenario.empty()) settings.readFile(scenario, true);
  for (const auto& [key, value] : beside.values_)
    settings.values_[key] = value;
  for (const char* key : kKeys) {
    const std::string name = std::string(kPrefix) + key;
    // Set but empty counts as set: it replaces a file's value with "", and has() stays true for
    // the key.
    if (const char* value = environment(name.c_str())) settings.values_[key] = value;
  }
  return settings;
}

void Settings::readFile(const std::string& path, bool mustExist) {
  std::ifstream in(filePath(path), std::ios::binary);
  if (!in) {
    if (mustExist) throw std::runtime_error("cannot open settings file " + path);
    return;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is no object, so bad syntax
  // and a wrong top-level type end in the same error.
  const nlohmann::json data = nlohmann::json::parse(in, nullptr, false);
  if (!data.is_object()) throw std::runtime_error("settings file " + path + " is no JSON object");
  for (const auto& [rawKey, value] : data.items()) {
    std::string key = upper(rawKey);
    // Runs after upper(), so "ordelt_fake_style", "ORDELT_FAKE_STYLE" and "style" all become
    // STYLE.
    if (key.rfind(kPrefix, 0) == 0) key = key.substr(std::string(kPrefix).size());
    if (value.is_boolean()) {
      // False is stored as empty text and not dropped: it overrides a lower layer's "1", and has()
      // still reports the key.
      values_[key] = value.get<bool>() ? "1" : "";
    } else if (value.is_string()) {
      values_[key] = value.get<std::string>();
    } else {
      // Other values keep their JSON text: 3 becomes "3", null becomes "null".
      values_[key] = value.dump();
    }
  }
}

std::string Settings::get(const std::string& key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second;
}

// `value` is written only on success, so a caller's default survives a refusal.
bool readInteger(const std::string& text, std::int64_t& value) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  int base = 10;
  // The sign is already skipped, so "-0x10" gets here as "0x10" and yields -16. A bare "0x" has
  // nothing left after its prefix and is refused below.
  if (end - begin >= 2 && text[begin] == '0') {
    const char marker =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[begin + 1])));
    if (marker == 'x') base = 16;
    if (marker == 'o') base = 8;
    if (marker == 'b') base = 2;
    if (base != 10) begin += 2;
  }
  if (begin == end) return false;
  // Like Python, a decimal number has no leading zero unless it is all zeros; an underscore
  // may stand between digits.
  if (base == 10 && text[begin] == '0' && text.find_first_not_of("0_", begin) < end) {
    // "010" stops here, while "0", "00" and "0_0" pass.
    return false;
  }
  std::uint64_t result = 0;
  bool lastDigit = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '_') {
      // Refuses an underscore that follows no digit or ends the number: "1_000" is 1000, but
      // "1__0" and "1_" fail.
      if (!lastDigit || i + 1 == end) return false;
      lastDigit = false;
      continue;
    }
    int digit = -1;
    if (std::isdigit(static_cast<unsigned char>(c))) digit = c - '0';
    if (std::isalpha(static_cast<unsigned char>(c)))
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (digit < 0 || digit >= base) return false;
    // Checked before multiplying so the product cannot wrap: the largest value let through is 2^59
    // - 1, which in base 16 with a last digit of 15 gives exactly 2^63 - 1.
    if (result > (std::numeric_limits<std::uint64_t>::max() >> 5)) return false;
    result = result * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (result > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    lastDigit = true;
  }
  // The result is at most 2^63 - 1, so neither the cast nor the negation can overflow.
  value = negative ? -static_cast<std::int64_t>(result) : static_cast<std::int64_t>(result);
  return true;
}

std::int64_t parseNumber(const std::string& text, const std::string& what) {
  std::int64_t value = 0;
  // "-0" passes as 0; "-1" reads well but is refused here.
  if (!readInteger(text, value) || value < 0) {
    throw Usage("argument " + what + ": invalid arg_auto_int value: '" + text + "'");
  }
  return value;
}

} // namespace ordelt::fake_esptool
