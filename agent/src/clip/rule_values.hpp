#pragma once
// Stored rule values as the detectors take them. The rule tables keep what
// the dashboard sent (zero, negative, beyond 32 bits); a detector takes each
// value at its floor, so that none wraps into a huge unsigned count, turns a
// window backwards or lets a rule fire on every line.
#include <cmath>
#include <cstdint>
#include <limits>

namespace vantorel {

// `v` within floor .. the largest 32-bit value.
constexpr std::uint32_t clamp_to_u32(std::int64_t v, std::uint32_t floor) {
  if (v < static_cast<std::int64_t>(floor)) return floor;
  if (v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// `seconds` (at least `floor_s`) in milliseconds, saturating instead of overflowing.
constexpr std::int64_t floored_ms(std::int64_t seconds, std::int64_t floor_s) {
  if (seconds < floor_s) seconds = floor_s;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return seconds * 1000;
}

// A spike ratio threshold, at least 1.5: at 1 or below a steady level
// already counts as a spike.
inline constexpr double kMinSpikeRatio = 1.5;
inline double ratio_threshold(double v) { return std::isnan(v) || v < kMinSpikeRatio ? kMinSpikeRatio : v; }

// A detector's pause between two triggers, at least one second, so that no
// burst triggers on every line.
inline constexpr std::int64_t kMinCooldownSeconds = 1;

}  // namespace vantorel
