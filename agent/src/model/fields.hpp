#pragma once
// A record's fields, declared once in member order:
//
//   struct CensorEntry {
//     std::string word;
//     bool bleep = false;
//     VANTOREL_RECORD(CensorEntry, VF(word), VD(bleep))
//   };
//
// The strict JSON readers (model/json_read.hpp), the JSON writer
// (model/json_write.hpp) and the row readers of db/rows.hpp all walk this one
// declaration, so a record's keys, its JSON form and its column order cannot
// drift apart.
#include <concepts>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vantorel::model {

// ---------------------------------------------------------------------------
// Field descriptors.

enum class Presence { Required, Optional, Default };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class S, class M>
struct FieldDesc {
  std::string_view key;
  M S::*member;
  Presence presence;
};

// A field that must be present (or, for std::optional, may be missing or null).
template <class S, class M>
constexpr FieldDesc<S, M> field(std::string_view key, M S::*member) {
  return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// A field that may be missing and then keeps the member's initial value.
template <class S, class M>
constexpr FieldDesc<S, M> defaulted(std::string_view key, M S::*member) {
  return {key, member, Presence::Default};
}

template <class T>
concept JsonRecord = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// Calls f(key, member) for every declared field of r, in order.
template <JsonRecord T, class F>
constexpr void for_each_field(T& r, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd.key, r.*(fd.member)), ...); }, T::json_fields());
}
template <JsonRecord T, class F>
constexpr void for_each_field(const T& r, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd.key, r.*(fd.member)), ...); }, T::json_fields());
}

}  // namespace vantorel::model

// Declares a record's name and fields inside its struct. VF: a field that
// must be present (an std::optional one may be missing or null); VD: one that
// may be missing and keeps its initial value.
#define VANTOREL_RECORD(Name, ...)                     \
  static constexpr std::string_view json_name = #Name; \
  static constexpr auto json_fields() {                \
    using S = Name;                                    \
    return std::tuple{__VA_ARGS__};                    \
  }
#define VF(key) ::vantorel::model::field(#key, &S::key)
#define VD(key) ::vantorel::model::defaulted(#key, &S::key)
