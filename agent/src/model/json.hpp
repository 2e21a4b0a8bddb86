#pragma once
// JSON as the agent writes and reads it.
//
// Writing: compact text (no white space), keys in insertion order for
// `ordered_json`, texts with the standard escapes, a double in its shortest
// exact form that keeps one decimal zero when integral (12.0, 0.1, 1e16), a
// non-finite number as null. Single-precision values go through
// `float_json_value`, so 0.7f is written 0.7.
//
// Reading: the strict readers of request bodies, query strings and peer
// replies live in model/json_read.hpp; this header has their error type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.hpp"

namespace vantorel::model {

using ojson = nlohmann::ordered_json;

// The shortest decimal text that reads back to `v`, with ".0" when integral;
// exponent form outside 1e-5 .. 1e16 ("1e16", "1.5e-7"); "null" when not finite.
std::string format_double(double v);
// The shortest text of a single-precision value in the same layout.
std::string format_float(float v);
// The double whose shortest form equals the shortest single-precision form
// of `v` (NaN and infinities stay as they are, and are written as null).
double float_json_value(float v);

// Compact JSON text in the agent's number forms.
std::string dump(const nlohmann::ordered_json& j);
std::string dump(const nlohmann::json& j);
void dump_to(std::string& out, const nlohmann::ordered_json& j);
void dump_to(std::string& out, const nlohmann::json& j);

// An optional value as JSON: the value, or null.
template <class T>
ojson opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ojson(*v);
}

// ---------------------------------------------------------------------------
// Errors of the strict readers.

struct ReadError {
  // Syntax: malformed JSON (an HTTP 400); Data: well-formed JSON that does
  // not fit the type (an HTTP 422).
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Data;
  // "missing field `enabled` at line 1 column 2", "duplicate field `word`",
  // "invalid type: integer `1`, expected a boolean", ...
  std::string message;

  Error to_error() const { return Error{message}; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// Nesting deeper than this is refused wherever JSON from outside is read.
inline constexpr int kMaxJsonDepth = 128;

// JSON text from outside the agent (request bodies, settings, stored texts,
// peer replies) as a value. Errors are of kind Syntax: the parser's own
// message, or "recursion limit exceeded at line L column C" for nesting deeper
// than kMaxJsonDepth, found before anything is built.
ReadResult<nlohmann::json> parse_json(std::string_view text);
ReadResult<ojson> parse_ordered_json(std::string_view text);
// The same checks without building the value.
ReadStatus check_json(std::string_view text);

}  // namespace vantorel::model
