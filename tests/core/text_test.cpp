/*
 * Feeds literal byte strings to the text helpers and compares bytes. Decoding, replacement,
 * trimming, case mapping and quoting each meet both valid UTF-8 and broken bytes, and an invalid
 * byte is handled alone: it is kept, replaced or escaped without touching its neighbours. The
 * tables put a label into the trace, so a failing row can be found.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ordelt {
namespace {

struct TextCase {
  std::string input;
  std::string output;
};

// White space is matched as whole characters: U+00A0 is two bytes and U+2003 three, and both go at
// the ends, while the same U+00A0 inside the text stays.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n/dev/ttyUSB0\n", "/dev/ttyUSB0"},
      {"\u00a0\u2003COM3\u3000\u2028", "COM3"},
      {"\u0085a b\u200a", "a b"},
      {"  inner \u00a0 space  ", "inner \u00a0 space"},
      // Not white space: zero-width space and an invalid byte stay.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {" \xff ", "\xff"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trimSpace(c.input), c.output);
  }
}

TEST(CaseMapping, LowerAndUpperForLatinAndCyrillic) {
  struct Pair {
    const char* upper;
    const char* lower;
  };
  const Pair pairs[] = {
      {"ESP32-S3 (QFN56) 16MB", "esp32-s3 (qfn56) 16mb"},
      {"ОПЕРАЦИЯ ОТМЕНЕНА ПОЛЬЗОВАТЕЛЕМ", "операция отменена пользователем"},
      {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
      {"ЁЖ SHA-256 GITHUB", "ёж sha-256 github"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΑΒΓ", "αβγ"},
      {"ЄІЇЎ", "єіїў"},
  };
  // Pairs are checked in both directions, so a row may only hold letters whose mapping is one to
  // one.
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.upper);
    EXPECT_EQ(toLowerUnicode(p.upper), p.lower);
    EXPECT_EQ(toUpperUnicode(p.lower), p.upper);
  }
}

TEST(CaseMapping, LeavesOtherTextAndInvalidBytesAlone) {
  EXPECT_EQ(toLowerUnicode("123 -_ €😀"), "123 -_ €😀");
  // The literals are split because a hex escape takes every hex digit that follows: \xffb would be
  // one escape.
  EXPECT_EQ(toUpperUnicode("a\xff"
                           "b\xe2\x82"),
            "A\xff"
            "B\xe2\x82");
  // × (U+00D7) and ÷ (U+00F7) sit 0x20 apart inside the Latin-1 letter ranges, so a plain range
  // shift would turn one into the other.
  EXPECT_EQ(toLowerUnicode("×÷"), "×÷");
  EXPECT_EQ(toUpperUnicode("×÷"), "×÷");
}

struct RuneCase {
  const char* name;
  std::string bytes;
  char32_t rune;
  std::size_t size;
  bool valid;
};

// A rejected sequence reports size 1 however many bytes it spans, so a caller steps one byte and
// tries again; E2 82 followed by A therefore still yields the A.
const RuneCase kRuneCases[] = {
    {"ascii", "A", U'A', 1, true},
    {"two bytes", "я", U'я', 2, true},
    {"three bytes", "€", U'€', 3, true},
    {"four bytes", "😀", U'😀', 4, true},
    {"largest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
    {"overlong two-byte", "\xc0\x80", kReplacementChar, 1, false},
    {"overlong two-byte C1", "\xc1\xbf", kReplacementChar, 1, false},
    {"overlong three-byte", "\xe0\x80\xaf", kReplacementChar, 1, false},
    {"overlong four-byte", "\xf0\x80\x80\xaf", kReplacementChar, 1, false},
    {"high surrogate", "\xed\xa0\x80", kReplacementChar, 1, false},
    {"low surrogate", "\xed\xbf\xbf", kReplacementChar, 1, false},
    {"truncated three-byte", "\xe2\x82", kReplacementChar, 1, false},
    {"truncated by a non-continuation",
     "\xe2\x82"
     "A",
     kReplacementChar, 1, false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacementChar, 1, false},
    {"F5 lead byte", "\xf5\x80\x80\x80", kReplacementChar, 1, false},
    {"lone continuation", "\x80", kReplacementChar, 1, false},
    {"FF byte", "\xff", kReplacementChar, 1, false},
};

TEST(DecodeRune, ValidAndInvalidSequences) {
  for (const RuneCase& c : kRuneCases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = decodeRune(c.bytes, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(d.rune), static_cast<std::uint32_t>(c.rune));
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(DecodeRune, DecodesAtAnOffset) {
  const std::string text = "ab€";
  // The offset and the size count bytes: € starts at byte 2 and takes 3.
  const DecodedRune d = decodeRune(text, 2);
  EXPECT_EQ(static_cast<std::uint32_t>(d.rune), 0x20ACu);
  EXPECT_EQ(d.size, 3u);
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(toValidUtf8("ok ёж"), "ok ёж");
  EXPECT_EQ(toValidUtf8("a\xff\xfe"
                        "b"),
            "a\uFFFD\uFFFD"
            "b");
  EXPECT_EQ(toValidUtf8("\xe2\x82"), "\uFFFD\uFFFD");
}

// Unlike toValidUtf8, quote keeps an invalid byte visible as \xff; the Cyrillic and the euro sign
// pass unescaped.
TEST(Quote, GoStyleEscapes) {
  const TextCase cases[] = {
      {"", "\"\""},
      {"flash", "\"flash\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"прошивка €", "\"прошивка €\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(quote(c.input), c.output);
  }
}

// Bytes from 0x80 up are included because a signed char would sign-extend and could print more
// than two digits.
TEST(HexLower, EveryByteAsTwoLowerCaseDigits) {
  const TextCase cases[] = {
      {"", ""},
      {std::string("\x00\x01\x0f\x10", 4), "00010f10"},
      {"\x7f\x80\xab\xff", "7f80abff"},
      {"Az", "417a"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(hexLower(c.input), c.output);
  }
}

TEST(Join, AndContains) {
  EXPECT_EQ(join({}, " "), "");
  EXPECT_EQ(join({"--chip", "auto"}, " "), "--chip auto");
  EXPECT_TRUE(contains("Chip is ESP32-S3", "ESP32-S3"));
  EXPECT_FALSE(contains("Chip is ESP32", "ESP32-S3"));
}

} // namespace
} // namespace ordelt
