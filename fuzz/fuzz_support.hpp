#pragma once
// Helpers shared by the fuzz targets: a broken invariant aborts with its description (libFuzzer
// then saves the input), and a UTF-8 check of its own so that the decoders are not judged by
// the rune decoder they share.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

[[noreturn]] inline void invariantBroken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) invariantBroken(what, detail);
}

// Length of the sequence a lead byte announces (Unicode's table of well-formed byte sequences)
// and the range of its second byte; 0 for a byte that cannot begin one.
struct LeadByte {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

inline LeadByte leadByte(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from `pos` on agree with the sequence their first byte announces.
inline std::size_t agreeingBytes(std::string_view text, std::size_t pos) {
  const LeadByte lead = leadByte(static_cast<unsigned char>(text[pos]));
  if (lead.length == 0) return 0;
  std::size_t count = 1;
  for (; count < lead.length && pos + count < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[pos + count]);
    const unsigned char low = count == 1 ? lead.secondLow : 0x80;
    const unsigned char high = count == 1 ? lead.secondHigh : 0xBF;
    if (c < low || c > high) break;
  }
  return count;
}

// Length of the well-formed sequence at `pos`, or 0 when none starts there.
inline std::size_t wellFormedLength(std::string_view text, std::size_t pos) {
  const std::size_t length = leadByte(static_cast<unsigned char>(text[pos])).length;
  return length != 0 && agreeingBytes(text, pos) == length ? length : 0;
}

// True when the text from `pos` to its end is a sequence that only missing bytes keep from
// being well-formed.
inline bool isCutOffSequence(std::string_view text, std::size_t pos) {
  const std::size_t length = leadByte(static_cast<unsigned char>(text[pos])).length;
  const std::size_t rest = text.size() - pos;
  return length > 1 && rest < length && agreeingBytes(text, pos) == rest;
}

inline bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// The input as pieces of at most `maxPiece` bytes, the cut points read from the input's end and
// the bytes from its front (FuzzedDataProvider's habit), so that a mutation of either part
// changes only that part. Empty pieces occur.
inline std::vector<std::string> splitIntoPieces(FuzzedDataProvider& input, std::size_t maxPiece) {
  std::vector<std::string> pieces;
  while (input.remaining_bytes() > 0) {
    const auto size = input.ConsumeIntegralInRange<std::size_t>(0, maxPiece);
    pieces.push_back(input.ConsumeBytesAsString(size));
  }
  return pieces;
}

} // namespace ordelt
