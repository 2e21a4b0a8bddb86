#pragma once
// Strict typed readers for JSON texts, JSON values and URL query strings.
//
// A record declares its name and fields once:
//
//   struct CensorEntry {
//     std::string word;
//     std::string replacement;
//     bool bleep = false;
//     static constexpr std::string_view json_name = "CensorEntry";
//     static constexpr auto json_fields() {
//       return FieldList{field("word", &CensorEntry::word), field("replacement", &CensorEntry::replacement),
//                         field("bleep", &CensorEntry::bleep)};
//     }
//   };
//
// and is read with read_json<CensorEntry>(text), read_json_value<T>(value) or
// read_query<T>(query). The rules:
// - an object's members are matched by exact key; unknown keys are skipped;
//   a known key given twice is "duplicate field `k`"; a required key that is
//   missing is "missing field `k`"; std::optional members may be missing or
//   null; `defaulted` members may be missing and keep their initial value;
// - a record may also be an array of its values in field order; fewer values
//   are "invalid length n, expected struct T with m elements";
// - a value of the wrong JSON kind is "invalid type: <found>, expected <kind>";
//   integers are not texts, texts are not numbers, 30.0 is not an integer;
// - errors read from text end in " at line L column C" (columns count bytes);
// - an error names the kind of what it found ("string", "integer", ...),
//   never the value: a refused body may hold a token or a password.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/url_query.hpp"
#include "model/fields.hpp"
#include "model/json.hpp"

namespace vantorel::model {

// An object read as a map from key to value, in first-seen order; a key
// given twice keeps the later value.
template <class T>
struct JsonMap {
  std::vector<std::pair<std::string, T>> entries;
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
};

// ---------------------------------------------------------------------------
// The text cursor the readers work on.

class JsonIn {
public:
  // positions: append " at line L column C" to errors; from_value: the text
  // is the dump of an already parsed value (errors as a value reader gives them).
  JsonIn(std::string_view text, bool positions, bool from_value)
      : text_(text), positions_(positions), from_value_(from_value) {}

  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  void skip_ws();
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  void eat() { ++i_; }
  bool at_end() const { return i_ >= text_.size(); }
  bool from_value() const { return from_value_; }

  // An error positioned after the consumed text / at the next character.
  ReadError error(ReadError::Kind kind, std::string message) const;
  ReadError peek_error(ReadError::Kind kind, std::string message) const;
  ReadError data_error(std::string message) const { return error(ReadError::Kind::Data, std::move(message)); }
  ReadError eof_value() const { return peek_error(ReadError::Kind::Syntax, "EOF while parsing a value"); }

  // At a '"': the decoded string.
  ReadResult<std::string> parse_string();
  // At '-' or a digit.
  ReadResult<Number> parse_number();
  // At 't', 'f' or 'n': the literal, else "expected ident".
  ReadStatus parse_ident(std::string_view rest);
  // The value at the cursor described as a wrong type for `expected`
  // ("invalid type: string, expected i64"); a syntax error when the value
  // itself is malformed.
  ReadError invalid_type(std::string_view expected);
  // "invalid value: integer, expected u32", positioned after the number.
  ReadError invalid_value(const Number& n, std::string_view expected) const;
  // Any value, skipped (still checked for syntax).
  ReadStatus skip_value();
  // Any value, as a JSON value.
  ReadResult<nlohmann::json> parse_any();

  // Containers. The cursor is at '[' or '{'; enter() consumes it.
  ReadStatus enter();
  void leave() { --depth_; }
  // The next element of a sequence: true when one follows (cursor at it),
  // false at ']' (not consumed).
  ReadResult<bool> next_element(bool& first);
  // ']' (consumed) or the errors for more elements.
  ReadStatus end_seq(std::size_t read_so_far);
  // The next key of an object (decoded), or none at '}' (not consumed).
  ReadResult<std::optional<std::string>> next_key(bool& first);
  ReadStatus parse_colon();
  ReadStatus end_map();

  // Top level: only white space may follow the value.
  ReadStatus finish();

  static std::string describe_number(const Number& n);

private:
  std::string position_suffix(std::size_t index) const;
  std::string_view text_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool positions_;
  bool from_value_;
};

// ---------------------------------------------------------------------------
// Value readers by C++ type.

template <class T, class Enable = void>
struct JsonValueReader;

template <>
struct JsonValueReader<bool> {
  static ReadStatus read(JsonIn& in, bool& out) {
    in.skip_ws();
    int c = in.peek();
    if (c == 't' || c == 'f') {
      in.eat();
      if (auto st = in.parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
      out = c == 't';
      return {};
    }
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type("a boolean"));
  }
};

template <>
struct JsonValueReader<std::string> {
  static ReadStatus read(JsonIn& in, std::string& out) {
    in.skip_ws();
    int c = in.peek();
    if (c == '"') {
      auto s = in.parse_string();
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    }
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type("a string"));
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct JsonValueReader<I> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<I, std::int64_t>)
      return "i64";
    else if constexpr (std::is_same_v<I, std::int32_t>)
      return "i32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
      return "u64";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
      return "u16";
    else
      return "integer";
  }
  static ReadStatus read(JsonIn& in, I& out) {
    in.skip_ws();
    int c = in.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = in.parse_number();
      if (!n) return std::unexpected(n.error());
      using K = JsonIn::Number::Kind;
      if (n->kind == K::Float)
        return std::unexpected(in.data_error("invalid type: floating point, expected " + std::string(expected())));
      if (n->kind == K::Unsigned) {
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          return std::unexpected(in.invalid_value(*n, expected()));
        out = static_cast<I>(n->u);
        return {};
      }
      if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(in.invalid_value(*n, expected()));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return std::unexpected(in.invalid_value(*n, expected()));
        out = static_cast<I>(n->i);
        return {};
      }
    }
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type(expected()));
  }
};

template <>
struct JsonValueReader<double> {
  static ReadStatus read(JsonIn& in, double& out) {
    in.skip_ws();
    int c = in.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = in.parse_number();
      if (!n) return std::unexpected(n.error());
      using K = JsonIn::Number::Kind;
      out = n->kind == K::Float ? n->f : n->kind == K::Unsigned ? static_cast<double>(n->u) : static_cast<double>(n->i);
      return {};
    }
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type("f64"));
  }
};

template <class T>
struct JsonValueReader<std::optional<T>> {
  static ReadStatus read(JsonIn& in, std::optional<T>& out) {
    in.skip_ws();
    if (in.peek() == 'n') {
      in.eat();
      if (auto st = in.parse_ident("ull"); !st) return st;
      out.reset();
      return {};
    }
    T value{};
    if (auto st = JsonValueReader<T>::read(in, value); !st) return st;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct JsonValueReader<std::vector<T>> {
  static ReadStatus read(JsonIn& in, std::vector<T>& out) {
    in.skip_ws();
    int c = in.peek();
    if (c != '[') {
      if (c < 0) return std::unexpected(in.eof_value());
      return std::unexpected(in.invalid_type("a sequence"));
    }
    if (auto st = in.enter(); !st) return st;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = in.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      T item{};
      if (auto st = JsonValueReader<T>::read(in, item); !st) return st;
      out.push_back(std::move(item));
    }
    in.leave();
    return in.end_seq(out.size());
  }
};

template <class T>
struct JsonValueReader<JsonMap<T>> {
  static ReadStatus read(JsonIn& in, JsonMap<T>& out) {
    in.skip_ws();
    int c = in.peek();
    if (c != '{') {
      if (c < 0) return std::unexpected(in.eof_value());
      return std::unexpected(in.invalid_type("a map"));
    }
    if (auto st = in.enter(); !st) return st;
    out.entries.clear();
    bool first = true;
    for (;;) {
      auto key = in.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto st = in.parse_colon(); !st) return st;
      T value{};
      if (auto st = JsonValueReader<T>::read(in, value); !st) return st;
      bool replaced = false;
      for (auto& [k, v] : out.entries)
        if (k == **key) {
          v = std::move(value);
          replaced = true;
          break;
        }
      if (!replaced) out.entries.emplace_back(std::move(**key), std::move(value));
    }
    in.leave();
    return in.end_map();
  }
};

template <>
struct JsonValueReader<nlohmann::json> {
  static ReadStatus read(JsonIn& in, nlohmann::json& out) {
    auto v = in.parse_any();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
};

// The key of the first required field of `fields` that `seen` (one flag per
// field, in order) does not mark; none when all are there.
template <class Fields>
std::optional<std::string_view> first_missing_required(const Fields& fields, const bool* seen) {
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  fields.apply([&](const auto&... f) {
    ((missing || seen[i] ? void() : (f.presence == Presence::Required ? void(missing = f.key) : void()), ++i), ...);
  });
  return missing;
}

template <JsonRecord T>
struct JsonValueReader<T> {
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = decltype(fields)::size;

  static std::string expected() { return "struct " + std::string(T::json_name); }
  static std::string length_expectation() {
    return "struct " + std::string(T::json_name) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
  }

  template <std::size_t I>
  static ReadStatus read_field(JsonIn& in, T& out) {
    const auto& f = field_at<I>(fields);
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    return JsonValueReader<M>::read(in, out.*(f.member));
  }

  template <std::size_t... I>
  static ReadStatus read_field_by_index(JsonIn& in, T& out, std::size_t index, std::index_sequence<I...>) {
    ReadStatus st;
    ((index == I ? void(st = read_field<I>(in, out)) : void()), ...);
    return st;
  }

  static std::optional<std::size_t> index_of(std::string_view key) {
    std::optional<std::size_t> found;
    std::size_t i = 0;
    fields.apply([&](const auto&... f) { ((found ? void() : (f.key == key ? void(found = i) : void()), ++i), ...); });
    return found;
  }

  static ReadStatus read(JsonIn& in, T& out) {
    in.skip_ws();
    int c = in.peek();
    if (c == '{') return read_map(in, out);
    if (c == '[') return read_seq(in, out);
    if (c < 0) return std::unexpected(in.eof_value());
    return std::unexpected(in.invalid_type(expected()));
  }

  static ReadStatus read_map(JsonIn& in, T& out) {
    if (auto st = in.enter(); !st) return st;
    bool seen[count > 0 ? count : 1] = {};
    bool first = true;
    for (;;) {
      auto key = in.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      auto index = index_of(**key);
      if (index && seen[*index]) return std::unexpected(in.data_error("duplicate field `" + **key + "`"));
      if (auto st = in.parse_colon(); !st) return st;
      if (!index) {
        if (auto st = in.skip_value(); !st) return st;
        continue;
      }
      seen[*index] = true;
      if (auto st = read_field_by_index(in, out, *index, std::make_index_sequence<count>{}); !st) return st;
    }
    if (auto missing = first_missing_required(fields, seen))
      return std::unexpected(in.data_error("missing field `" + std::string(*missing) + "`"));
    in.leave();
    return in.end_map();
  }

  template <std::size_t... I>
  static ReadStatus read_seq_fields(JsonIn& in, T& out, bool& first, std::size_t& read, std::index_sequence<I...>) {
    ReadStatus st;
    auto one = [&](auto index_constant) {
      constexpr std::size_t idx = decltype(index_constant)::value;
      if (!st) return;
      auto more = in.next_element(first);
      if (!more) {
        st = std::unexpected(more.error());
        return;
      }
      if (!*more) {
        if (field_at<idx>(fields).presence == Presence::Default) return;  // keeps its initial value
        st = std::unexpected(
            in.data_error("invalid length " + std::to_string(read) + ", expected " + length_expectation()));
        return;
      }
      st = read_field<idx>(in, out);
      if (st) ++read;
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return st;
  }

  static ReadStatus read_seq(JsonIn& in, T& out) {
    if (auto st = in.enter(); !st) return st;
    bool first = true;
    std::size_t read = 0;
    if (auto st = read_seq_fields(in, out, first, read, std::make_index_sequence<count>{}); !st) return st;
    in.leave();
    return in.end_seq(read);
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads a whole JSON text (white space around the value allowed, nothing else).
template <class T>
ReadResult<T> read_json(std::string_view text) {
  JsonIn in(text, true, false);
  T out{};
  if (auto st = JsonValueReader<T>::read(in, out); !st) return std::unexpected(st.error());
  if (auto st = in.finish(); !st) return std::unexpected(st.error());
  return out;
}

// Reads an already parsed JSON value.
template <class T>
ReadResult<T> read_json_value(const nlohmann::json& value) {
  std::string text = dump(value);
  JsonIn in(text, false, true);
  T out{};
  if (auto st = JsonValueReader<T>::read(in, out); !st) return std::unexpected(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// URL query strings: form-encoded pairs, every value a text parsed by the
// field's type (both read by infra/url_query.hpp). Unknown keys are skipped; a known key given twice is
// "duplicate field `k`"; a missing required key "missing field `k`".

template <JsonRecord T>
ReadResult<T> read_query(std::string_view query) {
  constexpr auto fields = T::json_fields();
  constexpr std::size_t count = decltype(fields)::size;
  T out{};
  bool seen[count > 0 ? count : 1] = {};
  for (const auto& pair : url::parse_query_pairs(query)) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    std::size_t i = 0;
    std::optional<ReadError> err;
    bool matched = false;
    fields.apply([&](const auto&... f) {
      auto one = [&](const auto& fd) {
        if (!matched && !err && fd.key == key) {
          matched = true;
          if (seen[i]) {
            err = ReadError{ReadError::Kind::Data, "duplicate field `" + key + "`"};
          } else {
            seen[i] = true;
            if (auto st = url::parse_query_value(value, out.*(fd.member)); !st)
              err = ReadError{ReadError::Kind::Data, st.error().message};
          }
        }
        ++i;
      };
      (one(f), ...);
    });
    if (err) return std::unexpected(*err);
  }
  if (auto missing = first_missing_required(fields, seen))
    return std::unexpected(ReadError{ReadError::Kind::Data, "missing field `" + std::string(*missing) + "`"});
  return out;
}

}  // namespace vantorel::model
