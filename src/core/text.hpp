#pragma once
// Text helpers over UTF-8 strings.

#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;    // kReplacementChar for an invalid byte
  std::size_t size; // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the code point starting at `pos` (pos < text.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid; an invalid sequence consumes one byte.
DecodedRune decodeRune(std::string_view text, std::size_t pos);
void appendUtf8(std::string& out, char32_t rune);

// Every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Removes Unicode white space at both ends.
std::string trimSpace(std::string_view text);
bool isSpaceRune(char32_t rune);

// Unicode case mapping for the scripts the program meets (Latin, Greek, Cyrillic).
std::string toLowerUnicode(std::string_view text);
std::string toUpperUnicode(std::string_view text);
char32_t lowerRune(char32_t rune);
char32_t upperRune(char32_t rune);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
bool contains(std::string_view text, std::string_view fragment);

// The text in double quotes with Go-style escapes: \" \\ \n \r \t, other control characters as
// \x.., invalid bytes as \x.., printable Unicode as is.
std::string quote(std::string_view text);

// Each byte as two lower-case hexadecimal digits, as digests and tokens are written.
std::string hexLower(std::string_view bytes);

} // namespace ordelt
