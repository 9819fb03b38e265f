// esptool's command lines as the program gives them, and what their output says.
#include "device/esptool_commands.hpp"

#include "core/text.hpp"
#include "platform/build_info.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <re2/re2.h>

namespace ordelt {

namespace {

struct FlashSizeBytes {
  std::string_view size;
  std::string_view bytes;
};

// Some esptool versions report the flash size only as a byte count.
constexpr std::array<FlashSizeBytes, 2> kFlashSizeBytes{{
    {"4MB", "4194304"},
    {"16MB", "16777216"},
}};

std::string withoutSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// A decimal integer as a standard parser takes it: one optional sign, digits, within 64 bits.
bool isInt64Text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // from_chars takes a leading "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::vector<std::string> chipIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", normalizePortForOS(buildOperatingSystem(), port), "chip_id"};
}

std::vector<std::string> flashIDArguments(std::string_view port) {
  return {"--chip", "auto", "--port", normalizePortForOS(buildOperatingSystem(), port), "flash_id"};
}

bool flashSizeMatches(std::string_view output, std::string_view flashSize) {
  // RE2 never matches a stray non-UTF-8 byte with a negated class, so such a byte beside the
  // size would hide it; as U+FFFD it counts as the non-digit it is.
  const std::string text = withoutSpaces(toValidUtf8(toUpperUnicode(output)));
  const std::string size = withoutSpaces(toUpperUnicode(flashSize));
  // "^" and "$" anchor to the whole text (RE2 is not multi-line by default); the digit guard in
  // front keeps 16MB from counting as 6MB, the letter guard behind keeps 4MBX from counting.
  const RE2 named("(?:^|[^0-9])" + RE2::QuoteMeta(size) + "(?:[^A-Z0-9]|$)");
  if (RE2::PartialMatch(text, named)) return true;
  for (const FlashSizeBytes& entry : kFlashSizeBytes) {
    if (entry.size != size) continue;
    const RE2 bytes("(?:^|[^0-9])" + std::string(entry.bytes) + "(?:[^0-9]|$)");
    return RE2::PartialMatch(text, bytes);
  }
  return false;
}

std::string_view probedChip(std::string_view output) {
  const std::string text = toUpperUnicode(output);
  // "ESP32" is a prefix of "ESP32-S3", so the S3 pass must come first and the plain pass must
  // rule the S3 out; any other ESP32 variant falls to the plain target.
  if (contains(text, "ESP32-S3")) return "esp32s3";
  if (contains(text, "ESP32")) return "esp32";
  return {};
}

std::vector<std::string> writeArguments(std::string_view port, const FirmwareTarget& target) {
  std::vector<std::string> args = {
      "--chip",  target.chip, "--port",     normalizePortForOS(buildOperatingSystem(), port),
      "--after", "no_reset",  "write_flash"};
  args.insert(args.end(), target.writeArguments.begin(), target.writeArguments.end());
  for (const FirmwareImage& image : target.images) {
    args.push_back(image.offset);
    args.push_back(image.path);
  }
  return args;
}

std::string normalizePortForOS(std::string_view operatingSystem, std::string_view port) {
  std::string name = trimSpace(port);
  if (operatingSystem != "windows") return name;
  name = toUpperUnicode(name);
  if (isInt64Text(name)) name = "COM" + name;
  return name;
}

std::vector<std::string> readArguments(std::string_view chip, std::string_view port,
                                       std::string_view offset, std::string_view length,
                                       std::string_view file) {
  return {"--chip",          std::string(chip),   "--port",
          std::string(port), "--after",           "no_reset",
          "read_flash",      std::string(offset), std::string(length),
          std::string(file)};
}

std::string readbackLengthArgument(std::int64_t size) {
  if (size <= 0) return "<размер-из-release>";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(size));
  return buffer;
}

} // namespace ordelt
