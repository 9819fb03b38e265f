#pragma once
// Decoding of JSON records read with nlohmann/json: unknown keys are ignored, a null counts as an
// absent key, and a listed key of the wrong type is an error. The helpers throw JsonTypeMismatch;
// the one function of a module that decodes a record catches it and turns it into an error value.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace ordelt::jsonread
