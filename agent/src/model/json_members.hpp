#pragma once
// Loose lookups of one member of a JSON value, for the readers of outside
// replies (platform events, the broadcaster, models, the relay) that take
// what is there and skip what is not. Each answers "nothing" when the value
// is no object, lacks the member or holds another kind; the strict typed
// readers are in model/json_read.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::model {

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// The same for a value that may itself be absent (null).
inline const nlohmann::json* member(const nlohmann::json* obj, std::string_view key) {
  return obj ? member(*obj, key) : nullptr;
}

// The value at the JSON pointer `pointer` ("/data/id", "/items/0/url": a
// step of digits indexes an array), or null when a step is missing, steps
// into a scalar, or `pointer` is no JSON pointer.
inline const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer) {
  try {
    const nlohmann::json::json_pointer at{std::string(pointer)};
    return root.contains(at) ? &root.at(at) : nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// The text member `key`, by reference into `obj`.
inline const std::string* string_ref_member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
// The text member `key`, copied.
inline std::optional<std::string> string_member(const nlohmann::json& obj, std::string_view key) {
  if (const std::string* s = string_ref_member(obj, key)) return *s;
  return std::nullopt;
}

// The number member `key` as a double; 0 when absent or not a number.
inline double number_member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

// The non-negative integer member `key` taken modulo 2^32; none when absent,
// negative or not an integer.
inline std::optional<std::uint32_t> u32_member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vantorel::model
