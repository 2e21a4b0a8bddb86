#pragma once
// The error type of the whole agent: a kind that callers branch on and a
// human-readable English message; each layer adds its context as a prefix
// ("load model: " + inner.message) and the kind stays.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// Raw bytes: blobs, ciphertexts, frames.
using Bytes = std::vector<std::uint8_t>;

enum class ErrorKind {
  Internal,     // a fault of the agent itself, or one nobody classified
  BadInput,     // the request or the data handed in is not acceptable
  NotFound,     // what was asked for does not exist
  Conflict,     // the thing exists but is in the wrong state
  Forbidden,    // not allowed
  Unavailable,  // a service the request needs is not there now
  Database,     // the SQL layer failed
  // The database did not answer in time: another connection held the write
  // lock past the busy timeout, or the statement was stopped (its time
  // budget ran out, or nobody waits for its answer any more). Trying again
  // later may succeed.
  Busy,
  Outside,  // an outside program or service failed
  // The clip engine's refusals: nothing went wrong, there is just no clip.
  NotLive,             // no recording or stream is live
  Cooldown,            // the global clip cooldown is running
  NoRecording,         // no active recording to cut from
  NoTimestampMapping,  // the recording's start time is unknown
};

// Whether `kind` is one of the clip engine's refusals.
constexpr bool is_refusal(ErrorKind kind) {
  return kind == ErrorKind::NotLive || kind == ErrorKind::Cooldown || kind == ErrorKind::NoRecording ||
         kind == ErrorKind::NoTimestampMapping;
}

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  Error() = default;
  // An internal error.
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  // A copy of this error with `context` + ": " in front of the message.
  Error context(std::string_view ctx) const {
    std::string m;
    m.reserve(ctx.size() + 2 + message.size());
    m.append(ctx).append(": ").append(message);
    return Error{kind, std::move(m)};
  }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}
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
