#pragma once
// The JSON writer of a declared record (model/fields.hpp): an object with one
// key per field, in field order. An empty std::optional is null, a vector an
// array, a nested record an object, a JSON member is written as it is.
//
// The writer is a template: instantiate it in a source file (see
// model/records.cpp) and declare the plain overload in the header, so a
// record's writer is compiled once.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

}  // namespace vantorel::model

// Defines the plain writer of a record whose JSON form is its fields in
// order: VANTOREL_FIELD_WRITER(Clip) in a source of namespace vantorel::model.
#define VANTOREL_FIELD_WRITER(T) \
  ojson to_json(const T& r) { return write_record(r); }
