#pragma once
// Errors of the aligner are plain messages; each step puts its own prefix in
// front of the message of the part that failed.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::align {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The error of `r` (if any) with `prefix` in front of its message.
template <class T>
Result<T> prefixed(Result<T> r, std::string_view prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error());
  return r;
}

}  // namespace vantorel::align
