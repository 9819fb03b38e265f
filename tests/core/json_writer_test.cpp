/*
 * Builds JsonObject and JsonArray values in memory, writes them with writeJson and compares the
 * whole text, so field order, spacing and escapes are fixed byte by byte. The compact and indented
 * tests share one sample. A separate table covers strings, and the last tests cover keys, which go
 * through the same escaping, and sorting before writing.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ordelt {
namespace {

// The big value is -(2^53 + 1), the first magnitude a double cannot hold exactly; a writer that
// went through double would end in 2 instead of 3.
JsonObject sample() {
  return JsonObject{
      {"name", "ordelt"},
      {"count", 3},
      {"big", std::int64_t{-9007199254740993}},
      {"ok", true},
      {"none", nullptr},
      {"list", JsonArray{1, "два", false}},
      {"nested", JsonObject{{"a", JsonArray{}}, {"b", JsonObject{}}}},
  };
}

TEST(JsonWriter, CompactFormKeepsFieldOrder) {
  EXPECT_EQ(writeJson(sample(), JsonStyle::kCompact),
            R"({"name":"ordelt","count":3,"big":-9007199254740993,"ok":true,"none":null,)"
            R"("list":[1,"два",false],"nested":{"a":[],"b":{}}})");
}

TEST(JsonWriter, IndentedFormUsesTwoSpacesAndNoFinalLineFeed) {
  EXPECT_EQ(writeJson(sample(), JsonStyle::kIndented), "{\n"
                                                       "  \"name\": \"ordelt\",\n"
                                                       "  \"count\": 3,\n"
                                                       "  \"big\": -9007199254740993,\n"
                                                       "  \"ok\": true,\n"
                                                       "  \"none\": null,\n"
                                                       "  \"list\": [\n"
                                                       "    1,\n"
                                                       "    \"два\",\n"
                                                       "    false\n"
                                                       "  ],\n"
                                                       "  \"nested\": {\n"
                                                       "    \"a\": [],\n"
                                                       "    \"b\": {}\n"
                                                       "  }\n"
                                                       "}");
}

TEST(JsonWriter, EmptyContainersAndScalars) {
  for (JsonStyle style : {JsonStyle::kCompact, JsonStyle::kIndented}) {
    EXPECT_EQ(writeJson(JsonObject{}, style), "{}");
    EXPECT_EQ(writeJson(JsonArray{}, style), "[]");
    EXPECT_EQ(writeJson(JsonValue(), style), "null");
    EXPECT_EQ(writeJson("", style), "\"\"");
    EXPECT_EQ(writeJson(0, style), "0");
  }
}

struct EscapeCase {
  const char* name;
  // A std::string, so that an input can hold a NUL in the middle; the NUL row passes its length of
  // 4 because a plain literal would end there.
  std::string input;
  std::string written; // without the surrounding quotes
};

const EscapeCase kEscapeCases[] = {
    {"html characters", "<a href=\"x\">&</a>", R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"},
    {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
    {"json's own escapes", "\"\\\n\r\t", R"(\"\\\n\r\t)"},
    {"other control characters", std::string("\x01\x1f\0z", 4), R"(\u0001\u001f\u0000z)"},
    {"delete is not a control escape", "\x7f", "\x7f"},
    {"slash is not escaped", "a/b", "a/b"},
    {"cyrillic and other non-ascii as is", "Прошивка ёЁ € 😀", "Прошивка ёЁ € 😀"},
    {"an invalid byte", "a\xffz", "a\uFFFDz"},
    {"each invalid byte replaced", "\xfe\xff", "\uFFFD\uFFFD"},
    {"a truncated sequence is one byte at a time", "\xe2\x82", "\uFFFD\uFFFD"},
    {"an encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"an overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
};

TEST(JsonWriter, StringEscapes) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJson(c.input, JsonStyle::kCompact), "\"" + c.written + "\"");
  }
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
  EXPECT_EQ(writeJson(JsonObject{{"<k>", 1}}, JsonStyle::kCompact), R"({"\u003ck\u003e":1})");
}

// Z (0x5A) comes before a (0x61), and é starts with 0xC3, so it follows the ASCII keys. Both a
// entries survive, 3 before 5, as they were given.
TEST(JsonWriter, SortedByKeyOrdersByBytesAndKeepsEqualKeysStable) {
  const JsonObject sorted =
      sortedByKey(JsonObject{{"b", 1}, {"é", 2}, {"a", 3}, {"Z", 4}, {"a", 5}, {"ab", 6}});
  EXPECT_EQ(writeJson(sorted, JsonStyle::kCompact), R"({"Z":4,"a":3,"a":5,"ab":6,"b":1,"é":2})");
}

} // namespace
} // namespace ordelt
