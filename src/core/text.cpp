/*
 * Works on UTF-8 by code point, without any locale. decodeRune is the base: toValidUtf8,
 * trimSpace, mapRunes and quote advance by the size it returns, which is at least 1 even for
 * invalid input, so their loops cannot stall. They differ in how they treat an invalid byte: it is
 * replaced, counted as non-space, copied, or written as a \x escape.
 */
#include "core/text.hpp"

namespace ordelt {

// `pos` must lie inside the text, as the first byte is read unchecked.
DecodedRune decodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c0 = byte(pos);
  // An invalid sequence consumes one byte, so decoding resumes right after it: E2 82 41 yields two
  // invalid results and then 'A'.
  const DecodedRune invalid{kReplacementChar, 1, false};
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  char32_t rune;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, rune = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, rune = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, rune = c0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return invalid;
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits: D0 96 gives (0x10 << 6) | 0x16, which is 0x416.
    rune = (rune << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end: E0 80 AF would decode to
  // 0x2F, below the minimum of 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, need + 1, true};
}

void appendUtf8(std::string& out, char32_t r) {
  // Replacing what UTF-8 cannot encode keeps the appended bytes valid for any argument.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += text[pos++];
      continue;
    }
    const DecodedRune d = decodeRune(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.size));
    } else {
      // Each invalid byte gets its own replacement, so a cut-off E2 82 becomes two U+FFFD and
      // grows from two bytes to six.
      appendUtf8(out, kReplacementChar);
    }
    pos += d.size;
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
  case ' ':
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune d = decodeRune(text, begin);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    begin += d.size;
  }
  // If nothing but space was found, `end` stays at `begin` and the result is empty.
  std::size_t end = begin;
  // Walk forward remembering the end of the last non-space rune; a backward UTF-8 walk is not
  // worth its subtlety here.
  for (std::size_t pos = begin; pos < text.size();) {
    const DecodedRune d = decodeRune(text, pos);
    pos += d.size;
    if (!d.valid || !isSpaceRune(d.rune)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

// Maps one code point to one code point for the blocks listed here; any other letter comes back
// unchanged. upperRune mirrors these ranges, so a change to one usually needs its counterpart in
// the other.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, sitting among the letters.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // Latin Extended-A alternates upper/lower, with a shifted block in the middle.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    // Exceptions to the parity rule below, which would otherwise turn 0x130 into 0x131 and 0x138
    // into 0x139.
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if (r == 0x178) return 0xFF;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32; // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;               // Cyrillic А..Я
  // This row lies 80 from its lower case, not 32: 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;               // Ѐ..Џ
  // Capitals are even here. The gaps hold signs and combining marks (0x482 to 0x489) and the run
  // handled below.
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  // 0x4C0 pairs with the far end of its run, which makes the capitals between them odd: 0x4C1 goes
  // with 0x4C2.
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : r;
  return r;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  // The capital of 0xFF lies outside its block, so the subtraction above stops at 0xFE.
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F) {
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
    // Here the parity rule would wrongly turn 0x131 into 0x130, 0x149 into 0x148 and 0x17F into
    // 0x17E.
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r % 2 == 1) ? r - 1 : r;
  }
  // 0x3C2, the final sigma, stays as it is; subtracting 32 would give the unassigned 0x3A2.
  if (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 1) ? r - 1 : r;
  }
  if (r == 0x4CF) return 0x4C0;
  if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 0) ? r - 1 : r;
  return r;
}

namespace {

template <class Map> std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeRune(text, pos);
    if (d.valid) {
      appendUtf8(out, map(d.rune));
    } else {
      out += text[pos]; // invalid bytes pass through untouched
    }
    pos += d.size;
  }
  return out;
}

} // namespace

std::string toLowerUnicode(std::string_view text) {
  return mapRunes(text, lowerRune);
}
std::string toUpperUnicode(std::string_view text) {
  return mapRunes(text, upperRune);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view text, std::string_view fragment) {
  // An empty fragment is found in any text, even an empty one.
  return text.find(fragment) != std::string_view::npos;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
} // namespace

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a signed char of 0x80 or more would give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

// Valid non-ASCII is copied as is, while the \x escapes mean the result is not always valid JSON.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = decodeRune(text, pos);
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!d.valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      // These runes are one byte long, so `c` is the whole character: 0x1B gives \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(pos, d.size));
    }
    pos += d.size;
  }
  out += '"';
  return out;
}

} // namespace ordelt
