/*
 * Small text helpers that clean a model's short answer and print times and rounded numbers.
 */
#include "ai/text.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace vantorel::ai {

std::optional<std::string> unquote_llm_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = text::trim_unicode(*text);
  // Escaped quotes go first: removing a bare closing quote from \"Title\" would strand its
  // backslash.
  if (s.starts_with("\\\"")) s.remove_prefix(2);
  if (s.ends_with("\\\"")) s.remove_suffix(2);
  if (s.starts_with('"')) s.remove_prefix(1);
  if (s.ends_with('"')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += s[i];
    }
  }
  return std::string(text::trim_unicode(out));
}

std::string format_clip_time(double seconds) {
  std::uint64_t whole = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    // Converting a double of 2^64 or more is undefined, hence the cap. 3725.9 prints as 62:05;
    // minutes don't roll into hours.
    whole = seconds >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(seconds);
  } else if (seconds == INFINITY) {
    whole = UINT64_MAX;
  }
  return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

std::string format_no_decimals(double value) {
  std::string s = fmt::format("{:.0f}", std::nearbyint(value));
  // Values such as -0.4 round to negative zero, which would print its sign.
  if (s == "-0") s = "0";
  return s;
}

}  // namespace vantorel::ai
