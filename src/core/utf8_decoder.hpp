#pragma once
// Byte chunks from a port to valid UTF-8 text that never splits a character, and to lines.
// Plain values owned by the one task that reads the port: not shared, no lock.

#include <functional>
#include <string>
#include <string_view>

namespace ordelt {

class utf8StreamDecoder {
 public:
  // Valid UTF-8, possibly empty. A sequence cut off at the chunk's end is held for the next
  // call; each maximal run of invalid bytes in this call's output becomes one U+FFFD.
  std::string Decode(std::string_view chunk);
  // The held bytes as text (one U+FFFD when any were held), then cleared.
  std::string Flush();

 private:
  std::string held_; // at most three bytes
};

class utf8LineDecoder {
 public:
  using LineCallback = std::function<void(const std::string& line)>;
  // Calls `onLine` for every line this chunk completes, without "\n" and one trailing "\r".
  void Decode(std::string_view chunk, const LineCallback& onLine);
  // Calls `onLine` at most once, with the unterminated rest.
  void Flush(const LineCallback& onLine);

 private:
  utf8StreamDecoder stream_;
  std::string buffer_;
  std::string line_; // reused for the line handed to the callback
};

} // namespace ordelt
