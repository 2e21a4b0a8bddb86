#pragma once
// The JSON writer of a declared record (model/fields.hpp): an object with one
// key per field, in field order. An empty std::optional is null, a vector an
// array, a nested record an object, a JSON member is written as it is.
//
// The writer is a template: instantiate it in a source file (see
// model/records.cpp) and declare the plain overload in the header, so a
// record's writer is compiled once.
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/text.hpp"
#include "model/fields.hpp"
#include "model/json.hpp"

namespace vantorel::model {

template <class M>
ojson field_json(const M& v);

// Writes the fields of r into an object the caller opened (after any keys it
// already holds).
template <JsonRecord T>
void write_fields_into(ojson& object, const T& r) {
  for_each_field(r, [&](std::string_view key, const auto& member) { object[std::string(key)] = field_json(member); });
}

template <JsonRecord T>
ojson write_record(const T& r) {
  ojson j = ojson::object();
  write_fields_into(j, r);
  return j;
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class M>
ojson field_json(const M& v) {
  if constexpr (is_optional<M>::value) {
    if (!v) return nullptr;
    return field_json(*v);
  } else if constexpr (is_vector<M>::value) {
    ojson arr = ojson::array();
    for (const auto& item : v) arr.push_back(field_json(item));
    return arr;
  } else if constexpr (JsonRecord<M>) {
    return write_record(v);
  } else if constexpr (std::is_same_v<M, float>) {
    return float_json_value(v);
  } else {
    return ojson(v);
  }
}

// ---------------------------------------------------------------------------
// The JSON text of a record written straight from its fields, without the
// JSON tree: the same bytes as dump(write_record(r)) (same key order, number
// forms and string escapes), for the lists the HTTP edge answers in bulk.

template <class M>
void append_field_text(std::string& out, const M& v);

// The text before each field's value in T's object: the opening brace and
// the first key ({"id":), then a comma and the key (,"platform":); made once.
template <JsonRecord T>
const auto& field_key_texts() {
  static const auto texts = [] {
    std::array<std::string, decltype(T::json_fields())::size> out;
    std::size_t i = 0;
    auto add = [&](std::string_view key) {
      std::string& t = out[i];
      t.push_back(i++ ? ',' : '{');
      text::append_json_string(t, key);
      t += ':';
    };
    T::json_fields().apply([&](const auto&... f) { (add(f.key), ...); });
    return out;
  }();
  return texts;
}

template <JsonRecord T>
void append_record_text(std::string& out, const T& r) {
  const auto& keys = field_key_texts<T>();
  if (keys.empty()) out.push_back('{');
  std::size_t i = 0;
  for_each_field(r, [&](std::string_view, const auto& member) {
    out += keys[i++];
    append_field_text(out, member);
  });
  out.push_back('}');
}

template <class M>
void append_field_text(std::string& out, const M& v) {
  if constexpr (is_optional<M>::value) {
    if (!v)
      out += "null";
    else
      append_field_text(out, *v);
  } else if constexpr (is_vector<M>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      append_field_text(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (JsonRecord<M>) {
    append_record_text(out, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    text::append_json_string(out, v);
  } else if constexpr (std::is_same_v<M, double>) {
    out += format_double(v);
  } else if constexpr (std::is_integral_v<M>) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
  } else {
    dump_to(out, field_json(v));  // enums, floats, JSON members: through their JSON value
  }
}

// The JSON array of `rows`, written as append_record_text writes each.
template <JsonRecord T>
std::string record_array_text(const std::vector<T>& rows, std::size_t bytes_per_row = 256) {
  std::string out;
  out.reserve(2 + rows.size() * bytes_per_row);
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    append_record_text(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace vantorel::model

// Defines the plain writer of a record whose JSON form is its fields in
// order: VANTOREL_FIELD_WRITER(Clip) in a source of namespace vantorel::model.
#define VANTOREL_FIELD_WRITER(T) \
  ojson to_json(const T& r) { return write_record(r); }
