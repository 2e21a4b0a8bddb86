#pragma once
// The error type of the whole agent: a human-readable English message; each
// layer adds its context as a prefix ("load model: " + inner.message).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// Raw bytes: blobs, ciphertexts, frames.
using Bytes = std::vector<std::uint8_t>;

struct Error {
  std::string message;

  // A copy of this error with `context` + ": " in front of the message.
  Error context(std::string_view ctx) const {
    std::string m;
    m.reserve(ctx.size() + 2 + message.size());
    m.append(ctx).append(": ").append(message);
    return Error{std::move(m)};
  }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Prefixes the error of `r` (if any) with `ctx`.
template <class T>
Result<T> with_context(Result<T> r, std::string_view ctx) {
  if (!r) return std::unexpected(r.error().context(ctx));
  return r;
}

}  // namespace vantorel

// Propagates the error of a Result-valued expression, else yields its value.
// Usage: auto v = VTRY(read_thing()); (a GCC statement expression)
#define VTRY(expr)                                                     \
  ({                                                                   \
    auto vtry_result__ = (expr);                                       \
    if (!vtry_result__) return std::unexpected(vtry_result__.error()); \
    std::move(vtry_result__).value();                                  \
  })
