#include "core/utf8_decoder.hpp"

#include <cstdint>
#include <cstring>

namespace ordelt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length that a first byte announces: 2..4 for a lead byte, 1 for ASCII, 0 for a byte that can
// never start a sequence (continuation bytes, C0, C1, F5-FF).
constexpr std::uint8_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The range of the second byte after a lead byte; the narrow ones exclude overlong forms,
// surrogates and values above U+10FFFF.
constexpr bool secondByteAllowed(unsigned char lead, unsigned char c) {
  switch (lead) {
  case 0xE0:
    return c >= 0xA0 && c <= 0xBF;
  case 0xED:
    return c >= 0x80 && c <= 0x9F;
  case 0xF0:
    return c >= 0x90 && c <= 0xBF;
  case 0xF4:
    return c >= 0x80 && c <= 0x8F;
  default:
    return c >= 0x80 && c <= 0xBF;
  }
}

constexpr bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The output of one Decode call: valid bytes are copied in runs, each maximal run of invalid
// bytes becomes one replacement. The run state spans the whole call, never two calls.
struct Emitter {
  std::string& out;
  bool inInvalidRun = false;

  void valid(const unsigned char* from, std::size_t count) {
    if (count == 0) return;
    out.append(reinterpret_cast<const char*>(from), count);
    inInvalidRun = false;
  }
  void invalid() {
    if (!inInvalidRun) out.append(kReplacement);
    inInvalidRun = true;
  }
};

// Walks data[pos, limit) (limit <= size; bytes up to size may be looked at) and returns where the
// walk stopped: at `limit`, or earlier at the start of an incomplete sequence at the end of data
// that could still become valid. Valid bytes are emitted in whole runs so that long valid text
// costs one copy.
std::size_t walk(const unsigned char* data, std::size_t pos, std::size_t limit, std::size_t size,
                 Emitter& emit) {
  std::size_t runStart = pos;
  while (pos < limit) {
    // ASCII in words of eight bytes: the common case of a device log.
    while (pos + 8 <= limit) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= limit) break;
    const unsigned char c = data[pos];
    if (c < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = sequenceLength(c);
    const std::size_t rest = size - pos;
    if (length == 0) {
      emit.valid(data + runStart, pos - runStart);
      emit.invalid();
      runStart = ++pos;
      continue;
    }
    if (rest < length) {
      const bool couldBecomeValid = rest == 1 || (secondByteAllowed(c, data[pos + 1]) &&
                                                  (rest == 2 || isContinuation(data[pos + 2])));
      if (couldBecomeValid) break;
      // Cut short by a byte that cannot continue it: the lead byte alone is invalid.
      emit.valid(data + runStart, pos - runStart);
      emit.invalid();
      runStart = ++pos;
      continue;
    }
    bool ok = secondByteAllowed(c, data[pos + 1]);
    for (std::size_t i = 2; ok && i < length; ++i)
      ok = isContinuation(data[pos + i]);
    if (ok) {
      pos += length;
    } else {
      emit.valid(data + runStart, pos - runStart);
      emit.invalid();
      runStart = ++pos;
    }
  }
  emit.valid(data + runStart, pos - runStart);
  return pos;
}

} // namespace

std::string utf8StreamDecoder::Decode(std::string_view chunk) {
  std::string out;
  out.reserve(held_.size() + chunk.size());
  Emitter emit{out};
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
  std::size_t chunkPos = 0;

  if (!held_.empty()) {
    // Walk the held bytes joined with the chunk's first bytes. A sequence starting inside the held
    // bytes (at most three) ends at most three bytes later, so four bytes of the chunk are enough
    // to decide it; with a shorter chunk the joined buffer is the whole data and its end is real.
    unsigned char joined[8];
    const std::size_t heldSize = held_.size();
    const std::size_t taken = chunk.size() < 4 ? chunk.size() : 4;
    std::memcpy(joined, held_.data(), heldSize);
    std::memcpy(joined + heldSize, chunk.data(), taken);
    const std::size_t joinedSize = heldSize + taken;
    const bool wholeData = taken == chunk.size();
    // Stop once the walk has left the held bytes; the rest is walked in the chunk itself.
    const std::size_t stop = walk(joined, 0, wholeData ? joinedSize : heldSize, joinedSize, emit);
    if (wholeData && stop < joinedSize) {
      held_.assign(reinterpret_cast<const char*>(joined + stop), joinedSize - stop);
      return out;
    }
    held_.clear();
    chunkPos = stop - heldSize;
    if (wholeData) return out;
  }

  const std::size_t stop = walk(bytes, chunkPos, chunk.size(), chunk.size(), emit);
  held_.assign(chunk.data() + stop, chunk.size() - stop);
  return out;
}

std::string utf8StreamDecoder::Flush() {
  // Held bytes are always one incomplete sequence: a lead byte and continuation bytes, all
  // invalid once no more data can come, so they make one run.
  const bool any = !held_.empty();
  held_.clear();
  return any ? std::string(kReplacement) : std::string();
}

void utf8LineDecoder::Decode(std::string_view chunk, const LineCallback& onLine) {
  const std::size_t searchFrom = buffer_.size(); // the older part holds no line feed
  buffer_ += stream_.Decode(chunk);
  std::size_t lineStart = 0;
  std::size_t pos = searchFrom;
  while (pos < buffer_.size()) {
    const void* found = std::memchr(buffer_.data() + pos, '\n', buffer_.size() - pos);
    if (found == nullptr) break;
    const std::size_t feed = static_cast<const char*>(found) - buffer_.data();
    std::size_t end = feed;
    if (end > lineStart && buffer_[end - 1] == '\r') --end;
    line_.assign(buffer_, lineStart, end - lineStart);
    onLine(line_);
    lineStart = pos = feed + 1;
  }
  buffer_.erase(0, lineStart);
}

void utf8LineDecoder::Flush(const LineCallback& onLine) {
  buffer_ += stream_.Flush();
  if (buffer_.empty()) return;
  if (buffer_.back() == '\r') buffer_.pop_back();
  line_.swap(buffer_);
  buffer_.clear();
  onLine(line_);
}

} // namespace ordelt
