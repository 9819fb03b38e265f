// utf8StreamDecoder and utf8LineDecoder on port output cut into chunks at fuzzer-chosen points.
// Checked: every piece of output is well-formed UTF-8; decoding in one piece gives exactly the
// input with each maximal run of invalid bytes as one U+FFFD and a cut-off end as one more;
// decoding in chunks gives the same text except that an invalid run cut by a chunk edge
// becomes one replacement per call; lines carry no "\n", and are the text between line feeds
// with one "\r" removed.
#include "core/utf8_decoder.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kMaxChunk = 40;

// The whole input decoded by the rules alone.
std::string expectedText(std::string_view data) {
  std::string out;
  bool inRun = false;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (isCutOffSequence(data, pos)) break;
    const std::size_t length = wellFormedLength(data, pos);
    if (length > 0) {
      out.append(data.substr(pos, length));
      inRun = false;
      pos += length;
    } else {
      if (!inRun) out.append(kReplacement);
      inRun = true;
      ++pos;
    }
  }
  if (pos < data.size()) out.append(kReplacement); // the flushed cut-off sequence
  return out;
}

// Neighbouring replacements as one.
std::string collapseReplacements(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, 3) == kReplacement) {
      if (!std::string_view(out).ends_with(kReplacement)) out.append(kReplacement);
      pos += 3;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// Lines as the line decoder must give them from the decoded text.
std::vector<std::string> expectedLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line =
        text.substr(start, feed == std::string_view::npos ? feed : feed - start);
    if (feed == std::string_view::npos && line.empty()) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

std::vector<std::string> decodeLines(const std::vector<std::string>& chunks) {
  utf8LineDecoder decoder;
  std::vector<std::string> lines;
  const auto collect = [&lines](const std::string& line) {
    require(line.find('\n') == std::string::npos, "a line holds a line feed", line);
    require(isWellFormedUtf8(line), "a line is not valid UTF-8", line);
    lines.push_back(line);
  };
  for (const std::string& chunk : chunks)
    decoder.Decode(chunk, collect);
  decoder.Flush(collect);
  std::size_t again = 0;
  decoder.Flush([&again](const std::string&) { ++again; });
  require(again == 0, "a second flush gave a line");
  return lines;
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  FuzzedDataProvider input(data, size);
  const std::vector<std::string> chunks = splitIntoPieces(input, kMaxChunk);
  std::string whole;
  for (const std::string& chunk : chunks)
    whole += chunk;

  utf8StreamDecoder once;
  std::string onceText = once.Decode(whole);
  require(isWellFormedUtf8(onceText), "output of one call is not valid UTF-8", onceText);
  const std::string flushed = once.Flush();
  require(flushed.empty() || flushed == kReplacement, "flush gave more than one replacement",
          flushed);
  onceText += flushed;
  require(once.Flush().empty(), "a second flush gave text");
  require(onceText == expectedText(whole), "one-piece decoding differs from the rules", whole);

  utf8StreamDecoder split;
  std::string splitText;
  for (const std::string& chunk : chunks) {
    const std::string piece = split.Decode(chunk);
    require(isWellFormedUtf8(piece), "output of a chunk is not valid UTF-8", chunk);
    splitText += piece;
  }
  splitText += split.Flush();
  require(collapseReplacements(splitText) == collapseReplacements(onceText),
          "decoding in chunks differs from decoding in one piece", whole);

  const std::vector<std::string> onceLines = decodeLines({whole});
  require(onceLines == expectedLines(onceText), "lines differ from the decoded text", whole);
  const std::vector<std::string> splitLines = decodeLines(chunks);
  require(splitLines.size() == onceLines.size(), "chunks changed the number of lines", whole);
  for (std::size_t i = 0; i < onceLines.size(); ++i) {
    require(collapseReplacements(splitLines[i]) == collapseReplacements(onceLines[i]),
            "chunks changed a line", whole);
  }
  return 0;
}
