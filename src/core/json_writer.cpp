/*
 * Serialises a JsonValue tree by recursion, appending to one string. write chooses the form from
 * the alternative the variant holds and sends both string values and object keys through
 * appendJsonString, so they are escaped alike. The depth matters only to the indented style, where
 * newline turns it into leading spaces.
 */
#include "core/json_writer.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace ordelt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void newline(std::string& out, JsonStyle style, int depth) {
  if (style != JsonStyle::kIndented) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const JsonValue& value, JsonStyle style, int depth) {
  const auto& v = value.storage();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    appendJsonString(out, *s);
  } else if (const auto* a = std::get_if<JsonArray>(&v)) {
    // Returning early keeps an empty array on one line in the indented style as well.
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t n = 0; n < a->size(); ++n) {
      if (n > 0) out += ',';
      newline(out, style, depth + 1);
      write(out, (*a)[n], style, depth + 1);
    }
    newline(out, style, depth);
    out += ']';
  } else if (const auto* o = std::get_if<JsonObject>(&v)) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    // Members go out in stored order, and a repeated key is written each time it occurs.
    for (std::size_t n = 0; n < o->size(); ++n) {
      if (n > 0) out += ',';
      newline(out, style, depth + 1);
      appendJsonString(out, (*o)[n].first);
      out += ':';
      if (style == JsonStyle::kIndented) out += ' ';
      write(out, (*o)[n].second, style, depth + 1);
    }
    newline(out, style, depth);
    out += '}';
  }
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // After this the loop meets only well-formed UTF-8 and can copy multi-byte characters byte by
  // byte.
  const std::string valid = toValidUtf8(text);
  out += '"';
  for (std::size_t n = 0; n < valid.size(); ++n) {
    const auto c = static_cast<unsigned char>(valid[n]);
    // Each handled case continues with the next byte of the loop; only the default reaches the
    // checks below.
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '<':
    case '>':
    case '&':
      appendUnicodeEscape(out, c);
      continue;
    default:
      break;
    }
    if (c < 0x20) {
      appendUnicodeEscape(out, c);
    } else if (c == 0xE2 && n + 2 < valid.size() &&
               static_cast<unsigned char>(valid[n + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[n + 2]) == 0xA8 ||
                static_cast<unsigned char>(valid[n + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(valid[n + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // E2 80 A8 and E2 80 A9 are three bytes; the loop's own increment accounts for the first.
      n += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string writeJson(const JsonValue& value, JsonStyle style) {
  std::string out;
  write(out, value, style, 0);
  return out;
}

JsonObject sortedByKey(JsonObject object) {
  // Keys compare as unsigned bytes, so "Z" sorts before "a" and non-ASCII after both. Objects
  // nested in the values keep their order.
  std::stable_sort(object.begin(), object.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  return object;
}

} // namespace ordelt
