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
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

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

// A record's field descriptors, in order. A flat list rather than a
// std::tuple: every unit that includes a record header builds its field list,
// and the standard tuple's recursive, constrained form cost seconds per unit
// for the larger records.
template <std::size_t I, class D>
struct FieldSlot {
  D desc;
};

template <class Indices, class... D>
struct FieldSlots;
template <std::size_t... I, class... D>
struct FieldSlots<std::index_sequence<I...>, D...> : FieldSlot<I, D>... {
  constexpr explicit FieldSlots(D... d) : FieldSlot<I, D>{d}... {}

  // f(descriptor...), in order.
  template <class F>
  constexpr decltype(auto) apply(F&& f) const {
    return std::forward<F>(f)(static_cast<const FieldSlot<I, D>&>(*this).desc...);
  }
};

template <class... D>
struct FieldList : FieldSlots<std::index_sequence_for<D...>, D...> {
  static constexpr std::size_t size = sizeof...(D);
  constexpr FieldList(D... d) : FieldSlots<std::index_sequence_for<D...>, D...>(d...) {}
};
template <class... D>
FieldList(D...) -> FieldList<D...>;

// The I-th descriptor of a field list.
template <std::size_t I, class D>
constexpr const D& field_at(const FieldSlot<I, D>& slot) {
  return slot.desc;
}

template <class T>
concept JsonRecord = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// Calls f(key, member) for every declared field of r, in order.
template <JsonRecord T, class F>
constexpr void for_each_field(T& r, F&& f) {
  T::json_fields().apply([&](const auto&... fd) { (f(fd.key, r.*(fd.member)), ...); });
}
template <JsonRecord T, class F>
constexpr void for_each_field(const T& r, F&& f) {
  T::json_fields().apply([&](const auto&... fd) { (f(fd.key, r.*(fd.member)), ...); });
}

}  // namespace vantorel::model

// Declares a record's name and fields inside its struct. VF: a field that
// must be present (an std::optional one may be missing or null); VD: one that
// may be missing and keeps its initial value.
#define VANTOREL_RECORD(Name, ...)                     \
  static constexpr std::string_view json_name = #Name; \
  static constexpr auto json_fields() {                \
    using S = Name;                                    \
    return ::vantorel::model::FieldList{__VA_ARGS__};  \
  }
#define VF(key) ::vantorel::model::field(#key, &S::key)
#define VD(key) ::vantorel::model::defaulted(#key, &S::key)
