#pragma once
// The program's own JSON writer, for the exact output forms of its records: keys in the order
// given (or sorted on request), compact or two-space indented, <, >, & and U+2028/U+2029
// escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, other
// non-ASCII written as is.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ordelt {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::string, JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(std::int64_t i) : v_(i) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

enum class JsonStyle { kCompact, kIndented };

// Serialises without a trailing line feed.
std::string writeJson(const JsonValue& value, JsonStyle style);

// The members sorted by the bytes of their keys (stable for equal keys).
JsonObject sortedByKey(JsonObject object);

// Appends `text` as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

} // namespace ordelt
