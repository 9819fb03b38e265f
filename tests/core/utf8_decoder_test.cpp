/*
 * Feeds byte chunks to utf8StreamDecoder and utf8LineDecoder, first from tables with fixed
 * results, then from seeded random splits. A decoder keeps state between Decode calls: the stream
 * one holds back an unfinished character, the line one an unfinished line, and Flush hands out
 * what is left and empties it. The random tests check the stream decoder against reference(),
 * built on decodeRune, after collapsing neighbouring replacements, because their number depends on
 * where the chunks are cut.
 */
#include "core/text.hpp"
#include "core/utf8_decoder.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ordelt {
namespace {

// U+FFFD in UTF-8, three bytes. It has to stay above the tables: they are built from it at
// start-up, and objects in one file are initialised in order of definition.
const std::string kFFFD = "\xEF\xBF\xBD";

struct StreamCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> texts; // one per chunk
  // What Flush returns after the last chunk; empty when nothing was held.
  std::string flushed;
};

// Bytes are held only while they can still become a valid character. E2 82 waits for its third
// byte, but E0 80 is replaced at once, since E0 needs a second byte from A0 to BF. A run of
// invalid bytes gives one replacement per Decode call: FF FE in one chunk makes one, FF and FE in
// two chunks make two. Held bytes that turn out broken join the run of the chunk that breaks them.
const StreamCase kStreamCases[] = {
    {"letter split over two chunks", {"\xD0", "\x9F"}, {"", "П"}, ""},
    {"three-byte sign completed by the next chunk", {"a\xE2\x82", "\xAC"}, {"a", "€"}, ""},
    {"two invalid bytes make one replacement", {"\xFF\xFE\x41"}, {kFFFD + "A"}, ""},
    {"second byte outside the range after E0 is not held", {"x\xE0\x80"}, {"x" + kFFFD}, ""},
    {"lone C3 then A", {"ab\xC3", "\x41"}, {"ab", kFFFD + "A"}, ""},
    {"encoded U+FFFD from the device passes", {"a" + kFFFD + "b"}, {"a" + kFFFD + "b"}, ""},
    {"invalid run over two chunks gives one replacement in each",
     {"\xFF", "\xFE\x41"},
     {kFFFD, kFFFD + "A"},
     ""},
    {"four-byte sequence one byte at a time",
     {"\xF0", "\x9F", "\x98", "\x80"},
     {"", "", "", "\xF0\x9F\x98\x80"},
     ""},
    {"held F0 9F cut short by A", {"\xF0\x9F", "A"}, {"", kFFFD + "A"}, ""},
    {"held across three calls", {"\xE2", "\x82", "\xAC"}, {"", "", "€"}, ""},
    {"held start completed by a long chunk",
     {"\xF0", "\x9F\x98\x80 hello world"},
     {"", "\xF0\x9F\x98\x80 hello world"},
     ""},
    {"held start broken by a long chunk", {"\xC3", "Abcdefgh"}, {"", kFFFD + "Abcdefgh"}, ""},
    {"invalid run from the held bytes into a long chunk is one replacement",
     {"\xE2\x82", std::string("\xFF\xFE\xFD") + "abcdef"},
     {"", kFFFD + "abcdef"},
     ""},
    {"held D0 followed by a whole letter", {"\xD0", "\xD0\x9F"}, {"", kFFFD + "П"}, ""},
    {"smallest three-byte form after E0", {"\xE0\xA0", "\x80"}, {"", "\xE0\xA0\x80"}, ""},
    {"surrogate is invalid", {"\xED\xA0\x80"}, {kFFFD}, ""},
    {"last code point before the surrogates", {"\xED\x9F\xBF"}, {"\xED\x9F\xBF"}, ""},
    {"above U+10FFFF is invalid", {"\xF4\x90\x80\x80"}, {kFFFD}, ""},
    {"U+10FFFF is valid", {"\xF4\x8F\xBF\xBF"}, {"\xF4\x8F\xBF\xBF"}, ""},
    {"overlong forms",
     {"\xC0\xAF-\xC1\xBF-\xE0\x9F\xBF-\xF0\x8F\xBF\xBF"},
     {kFFFD + "-" + kFFFD + "-" + kFFFD + "-" + kFFFD},
     ""},
    {"F5 and above", {"\xF5\xF8\xFF"}, {kFFFD}, ""},
    {"lead cut by an ASCII byte", {"\xE2(\xA1"}, {kFFFD + "(" + kFFFD}, ""},
    {"chunk ending in a lead and a foreign byte holds nothing",
     {"x\xE2("},
     {"x" + kFFFD + "("},
     ""},
    {"chunk ending in F0 90 A holds nothing",
     {"\xF0\x90"
      "A"},
     {kFFFD + "A"},
     ""},
    {"stray continuation between letters", {"Ж\x80Ж"}, {"Ж" + kFFFD + "Ж"}, ""},
    {"flush of a held letter start", {"ok\xD0"}, {"ok"}, kFFFD},
    {"flush of three held bytes is one replacement", {"\xF0\x9F\x98"}, {""}, kFFFD},
    {"empty chunk changes nothing", {"\xD0", "", "\x9F"}, {"", "", "П"}, ""},
    {"long ASCII with one invalid byte in the middle",
     {"0123456789abcdef\xFF"
      "0123456789abcdef"},
     {"0123456789abcdef" + kFFFD + "0123456789abcdef"},
     ""},
};

TEST(Utf8StreamDecoder, Cases) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.chunks.size(), c.texts.size());
    utf8StreamDecoder decoder;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(decoder.Decode(c.chunks[i]), c.texts[i]);
    }
    EXPECT_EQ(decoder.Flush(), c.flushed);
    // The first Flush must clear the held bytes, or they would be reported twice.
    EXPECT_EQ(decoder.Flush(), "");
  }
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;   // from the Decode calls, in order
  std::vector<std::string> flushed; // from Flush
};

// A line ends at LF, and one CR before it is dropped, even when the two come in different chunks.
// Flush treats the rest the same way: a lone CR counts as an empty last line, while a decoder that
// has nothing left gives no line at all.
const LineCase kLineCases[] = {
    {"CR LF lines and an unterminated rest", {"one\r\ntwo\r\nthree"}, {"one", "two"}, {"three"}},
    {"CR CR LF loses only the last CR", {"a\r\r\n"}, {"a\r"}, {}},
    {"lone CR at flush gives one empty line", {"\r"}, {}, {""}},
    {"flush of a held D0", {"\xD0"}, {}, {kFFFD}},
    {"empty decoder flushes nothing", {}, {}, {}},
    {"empty lines are passed on", {"\n\n"}, {"", ""}, {}},
    {"Cyrillic split inside a letter",
     {"При\xD0", "\xB2"
                 "ет\n"},
     {"Привет"},
     {}},
    {"CR and LF in different chunks", {"a\r", "\nb"}, {"a"}, {"b"}},
    {"trailing CR removed at flush", {"x\r"}, {}, {"x"}},
    {"bare LF lines", {"a\nb\n"}, {"a", "b"}, {}},
    {"invalid bytes inside a line", {"[CAN] \xFF\xFE ok\r\n"}, {"[CAN] " + kFFFD + " ok"}, {}},
    {"line completed over many chunks",
     {"[Bo", "ot] ", "Firmware", "\r", "\n"},
     {"[Boot] Firmware"},
     {}},
};

TEST(Utf8LineDecoder, Cases) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    utf8LineDecoder decoder;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      decoder.Decode(chunk, [&](const std::string& line) { lines.push_back(line); });
    }
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> flushed;
    decoder.Flush([&](const std::string& line) { flushed.push_back(line); });
    EXPECT_EQ(flushed, c.flushed);
    // Counts calls rather than text, so that even an unwanted empty line is noticed.
    int again = 0;
    decoder.Flush([&](const std::string&) { ++again; });
    EXPECT_EQ(again, 0);
  }
}

// True when every byte of `text` belongs to a valid sequence.
bool isValidUtf8(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decodeRune(text, pos);
    // The flag decides, not the rune: an encoded U+FFFD is a valid character, although its rune
    // equals the replacement for a bad byte.
    if (!r.valid) return false;
    pos += r.size;
  }
  return true;
}

TEST(Utf8StreamDecoder, CyrillicOneByteAtATimeGivesOnlyWholeLetters) {
  const std::string text =
      "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT — Привет, мир! € \xF0\x9F\x98\x80\n";
  utf8StreamDecoder decoder;
  std::string joined;
  for (char byte : text) {
    const std::string piece = decoder.Decode(std::string_view(&byte, 1));
    ASSERT_TRUE(isValidUtf8(piece));
    if (!piece.empty()) {
      // With one byte per call at most one character can be completed, so a piece is either empty
      // or exactly one character long.
      ASSERT_EQ(decodeRune(piece, 0).size, piece.size()) << "more than one character at once";
    }
    joined += piece;
  }
  EXPECT_EQ(decoder.Flush(), "");
  EXPECT_EQ(joined, text);
}

// Each maximal run of invalid bytes as one U+FFFD, by the shared rune decoder.
std::string reference(const std::string& data) {
  std::string out;
  bool inRun = false;
  for (std::size_t pos = 0; pos < data.size();) {
    const DecodedRune r = decodeRune(data, pos);
    if (r.valid) {
      out.append(data, pos, r.size);
      inRun = false;
    } else if (!inRun) {
      out += kFFFD;
      inRun = true;
    }
    // Size is 1 for an invalid byte, so a run is walked byte by byte and ends only at a valid
    // character.
    pos += r.size;
  }
  return out;
}

// Neighbouring replacements as one: splitting may only add replacements at chunk edges.
std::string collapseReplacements(const std::string& text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // Near the end compare() takes a shorter piece, which cannot equal the three bytes, so no
    // bounds check is needed.
    if (text.compare(pos, 3, kFFFD) == 0) {
      // Looks at the end of the output, so a replacement is dropped only when nothing has been
      // written since the previous one.
      if (out.size() < 3 || out.compare(out.size() - 3, 3, kFFFD) != 0) out += kFFFD;
      pos += 3;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// Bytes drawn mostly from the interesting ranges: ASCII, lead bytes, continuation bytes, the
// bytes whose second-byte range is narrow, and bytes that are never valid.
std::string randomBytes(std::mt19937& rng, std::size_t size) {
  static const unsigned char kPool[] = {'a',  '\n', '\r', 0xD0, 0xD1, 0x9F, 0x80, 0xBF, 0xA0,
                                        0x90, 0x8F, 0xC2, 0xC0, 0xC1, 0xE0, 0xE2, 0xED, 0xEF,
                                        0xF0, 0xF4, 0xF5, 0xFF, 0x82, 0xAC, 0xBD};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kPool - 1);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(kPool[pick(rng)]);
  return out;
}

// FF FE in one piece gives one replacement and cut in two gives two, so both sides are collapsed
// before comparing. A valid character other than U+FFFD that is lost, doubled or moved still
// shows.
TEST(Utf8StreamDecoder, RandomSplitsKeepEveryValidCharacter) {
  std::mt19937 rng(20260304);
  for (int round = 0; round < 300; ++round) {
    const std::string data = randomBytes(rng, 1 + rng() % 400);
    utf8StreamDecoder whole;
    std::string wholeText = whole.Decode(data);
    wholeText += whole.Flush();
    ASSERT_TRUE(isValidUtf8(wholeText));
    ASSERT_EQ(collapseReplacements(wholeText), collapseReplacements(reference(data)));

    utf8StreamDecoder split;
    std::string splitText;
    for (std::size_t pos = 0; pos < data.size();) {
      // Pieces of 0 to 5 bytes; an empty one leaves the position and the decoder unchanged, so the
      // loop just draws again.
      const std::size_t size = std::min<std::size_t>(rng() % 6, data.size() - pos);
      const std::string piece = split.Decode(std::string_view(data).substr(pos, size));
      ASSERT_TRUE(isValidUtf8(piece));
      splitText += piece;
      pos += size;
    }
    splitText += split.Flush();
    ASSERT_EQ(collapseReplacements(splitText), collapseReplacements(wholeText))
        << "round " << round;
  }
}

TEST(Utf8LineDecoder, RandomSplitsGiveTheSameLines) {
  std::mt19937 rng(7);
  // No invalid byte here, so cuts cannot add replacements and the lines are compared exactly. The
  // last line has no LF and comes only from Flush.
  const std::string text =
      "[Boot] Firmware 2026.3.4, env esp32s3-wt32\r\n==========\r\n"
      "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT\r\n\r\nДатчик готов\nхвост без конца";
  const std::vector<std::string> expected = {"[Boot] Firmware 2026.3.4, env esp32s3-wt32",
                                             "==========",
                                             "[CAN] send_frame 0x123 ошибка: ESP_ERR_TIMEOUT",
                                             "",
                                             "Датчик готов",
                                             "хвост без конца"};
  for (int round = 0; round < 100; ++round) {
    utf8LineDecoder decoder;
    std::vector<std::string> lines;
    const auto collect = [&](const std::string& line) { lines.push_back(line); };
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t size = std::min<std::size_t>(1 + rng() % 7, text.size() - pos);
      decoder.Decode(std::string_view(text).substr(pos, size), collect);
      pos += size;
    }
    decoder.Flush(collect);
    ASSERT_EQ(lines, expected) << "round " << round;
  }
}

} // namespace
} // namespace ordelt
