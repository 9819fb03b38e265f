#pragma once
// Decoding of JSON records read with nlohmann/json: unknown keys are ignored, a null counts as an
// absent key, and a listed key of the wrong type is an error. The helpers throw JsonTypeMismatch;
// the one function of a module that decodes a record catches it and turns it into an error value.

#include "core/error.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ordelt::jsonread {

using nlohmann::json;

struct JsonTypeMismatch {
  std::string text;
};

[[noreturn]] inline void mismatch(const json& value, const std::string& field, const char* wanted) {
  throw JsonTypeMismatch{"json: cannot unmarshal " + std::string(value.type_name()) +
                         " into field \"" + field + "\" of type " + wanted};
}

// The member under `key`, or nullptr when it is absent or null.
inline const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline void readString(const json& object, const char* key, const std::string& path,
                       std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr) return;
  if (!v->is_string()) mismatch(*v, path + key, "string");
  out = v->get<std::string>();
}

inline void readBool(const json& object, const char* key, const std::string& path, bool& out) {
  const json* v = member(object, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) mismatch(*v, path + key, "bool");
  out = v->get<bool>();
}

// Whole numbers that fit 64 signed bits; 1.5, "1" and 2^64-1 are type errors.
inline void readInt64(const json& object, const char* key, const std::string& path,
                      std::int64_t& out) {
  const json* v = member(object, key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    mismatch(*v, path + key, "int64");
  }
}

// Reads the array under `key` of a top-level record, one `Item` per element: a null element
// stays a default `Item`, an object goes to `decode(element, path, item)` with its path prefix
// ("assets[2]."), anything else is a mismatch with `itemType`.
template <class Item, class Decode>
void readObjectArray(const json& object, const char* key, const char* itemType,
                     std::vector<Item>& out, Decode decode) {
  const json* items = member(object, key);
  if (items == nullptr) return;
  if (!items->is_array()) mismatch(*items, key, "array");
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json& element = (*items)[i];
    const std::string path = std::string(key) + "[" + std::to_string(i) + "]";
    Item item;
    if (!element.is_null()) {
      if (!element.is_object()) mismatch(element, path, itemType);
      decode(element, path + ".", item);
    }
    out.push_back(std::move(item));
  }
}

// Decodes the first JSON value of `text` with `decode` (which may throw JsonTypeMismatch), as a
// stream decoder would: what follows the value is not looked at. A failure names its cause in
// Russian, the parser's or the type check's own words after it in parentheses: "неверный JSON
// (...)" or "неверный тип поля JSON (json: cannot unmarshal ...)".
template <class Record, class Decode>
Result<Record> decodeFirstValue(const std::string& text, Decode decode) {
  try {
    std::istringstream in(text);
    json value;
    in >> value;
    return decode(value);
  } catch (const json::exception& e) {
    // The parser quotes the whole token it stopped in, which for a record cut inside a long
    // string is megabytes; the position and the reason say enough.
    std::string message = e.what();
    if (const std::size_t quoted = message.find("; last read:"); quoted != std::string::npos) {
      message.erase(quoted);
    }
    return fail("неверный JSON (" + message + ")");
  } catch (const JsonTypeMismatch& e) {
    return fail("неверный тип поля JSON (" + e.text + ")");
  }
}

} // namespace ordelt::jsonread
