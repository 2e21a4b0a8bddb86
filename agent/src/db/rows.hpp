#pragma once
// The rows of vantorel.db read into the records of model/records.hpp, and the
// select lists of those records. A record's declaration (model/fields.hpp)
// gives both: a select lists one column per field in field order, and the
// reader fills the fields from the columns in that order.
//
//   static const std::string sql = select_list<Clip>() + " FROM clips WHERE id = ?1";
//   auto clip = db.query_one(sql, read_record<Clip>, id);
//
// Reading is as strict as db/sqlite.hpp's column readers, with two rules of
// the declaration: a nested record's fields take their columns in place, and
// a defaulted field (VD) keeps its initial value when its column is missing,
// NULL or unreadable. A list fails as a whole at the first bad row.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "model/json_write.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// Reads columns index, index + 1, ... into r's fields; index ends past the
// last column read.
template <model::JsonRecord T>
Status read_fields(const Row& row, int& index, T& r) {
  Status st;
  auto read_one = [&](const auto& f) {
    auto& member = r.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (model::JsonRecord<M>) {
      st = read_fields(row, index, member);
    } else if (f.presence == model::Presence::Default) {
      M value{};
      if (index < row.column_count() && read_column(row, index, value)) member = std::move(value);
      ++index;
    } else {
      st = read_column(row, index++, member);
    }
  };
  T::json_fields().apply([&](const auto&... f) { ((st ? read_one(f) : void()), ...); });
  return st;
}

template <model::JsonRecord T>
Result<T> read_record(const Row& row) {
  T r;
  int index = 0;
  if (auto st = read_fields(row, index, r); !st) return fail(st.error());
  return r;
}

// Every remaining row of the statement as a T.
template <model::JsonRecord T>
Result<std::vector<T>> collect_records(Statement& st) {
  return st.collect(read_record<T>);
}

// ---------------------------------------------------------------------------
// A row's JSON text without the record: the bytes that
// model::append_record_text writes for read_record<T>(row), read from the
// columns in place (texts are not copied out of the statement). A failing
// column fails as read_record fails, with the same error.

template <class M>
struct is_plain_column
    : std::bool_constant<std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint32_t> ||
                         std::is_same_v<M, bool> || std::is_same_v<M, double> || std::is_same_v<M, std::string>> {};
template <class M>
struct is_plain_column<std::optional<M>> : is_plain_column<M> {};

// True when every field of T is one column read as it stands: integers,
// booleans, doubles, texts and their optionals, none defaulted. Other
// records are written through read_record.
template <model::JsonRecord T>
constexpr bool plain_columns() {
  return T::json_fields().apply([](const auto&... f) {
    return ((is_plain_column<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>::value &&
             f.presence != model::Presence::Default) &&
            ...);
  });
}

// The value of a column as the writer takes it: a text as a view.
template <class M>
struct column_view {
  using type = M;
};
template <>
struct column_view<std::string> {
  using type = std::string_view;
};
template <class M>
struct column_view<std::optional<M>> {
  using type = std::optional<typename column_view<M>::type>;
};

template <model::JsonRecord T>
Status append_row_text(std::string& out, const Row& row) {
  if constexpr (!plain_columns<T>()) {
    auto r = read_record<T>(row);
    if (!r) return fail(r.error());
    model::append_record_text(out, *r);
    return {};
  } else {
    const auto& keys = model::field_key_texts<T>();
    if (keys.empty()) out.push_back('{');
    Status st;
    int index = 0;
    auto write_one = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
      typename column_view<M>::type value{};
      st = read_column(row, index, value);
      if (!st) return;
      out += keys[static_cast<std::size_t>(index++)];
      model::append_field_text(out, value);
    };
    T::json_fields().apply([&](const auto&... f) { ((st ? write_one(f) : void()), ...); });
    if (!st) return st;
    out.push_back('}');
    return {};
  }
}

// Every remaining row of the statement as one JSON array of T objects,
// written as model::record_array_text writes the records read_record makes
// of them; the first failing step or row fails the whole call.
template <model::JsonRecord T>
Result<std::string> collect_array_text(Statement& st) {
  std::string out;
  out.push_back('[');
  for (bool first = true;; first = false) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (!first) out.push_back(',');
    if (auto written = append_row_text<T>(out, st.row()); !written) return fail(written.error());
  }
  out.push_back(']');
  return out;
}

// A column that is not the field's own name: the expression that computes
// the field (a count, a cast, a column of a joined table).
struct ComputedColumn {
  std::string_view field;
  std::string_view expression;
};

// The columns of T, comma-separated in field order: each field's name after
// `prefix` ("s." for an aliased table), or its computed expression as given.
// A nested record's fields are listed in place.
template <model::JsonRecord T>
void append_columns(std::string& out, std::string_view prefix, std::initializer_list<ComputedColumn> computed) {
  auto append_one = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    if constexpr (model::JsonRecord<M>) {
      append_columns<M>(out, prefix, computed);
    } else {
      if (!out.empty()) out += ", ";
      for (const auto& c : computed)
        if (c.field == f.key) {
          out += c.expression;
          return;
        }
      out += prefix;
      out += f.key;
    }
  };
  T::json_fields().apply([&](const auto&... f) { (append_one(f), ...); });
}

template <model::JsonRecord T>
std::string column_list(std::string_view prefix = "", std::initializer_list<ComputedColumn> computed = {}) {
  std::string out;
  append_columns<T>(out, prefix, computed);
  return out;
}

// "SELECT " and the columns of T.
template <model::JsonRecord T>
std::string select_list(std::string_view prefix = "", std::initializer_list<ComputedColumn> computed = {}) {
  return "SELECT " + column_list<T>(prefix, computed);
}

// The select lists shared by several statements. kTranscriptionColumns ends
// with its FROM; kSocialReelColumnList has no SELECT, the aliased one names
// every column "r.".
extern const std::string kChatMessageColumns;
extern const std::string kPlatformEventColumns;
extern const std::string kStreamNoteColumns;
extern const std::string kStreamColumns;
extern const std::string kClipColumns;
extern const std::string kTranscriptionColumns;
extern const std::string kSocialReelColumnList;
extern const std::string kSocialReelColumnListAliased;
extern const std::string kSocialPostColumns;
extern const std::string kSocialAccountColumns;
extern const std::string kScheduledPostColumns;

// The first column of every remaining row as a text.
Result<std::vector<std::string>> collect_strings(Statement& st);

}  // namespace vantorel::db
