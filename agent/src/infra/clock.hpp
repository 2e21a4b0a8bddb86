#pragma once
// The wall clock as the stored rows and the event stream count it.
#include <chrono>
#include <cstdint>

namespace vantorel {

// Milliseconds since the Unix epoch (0 for a clock set before it).
inline std::int64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace vantorel
