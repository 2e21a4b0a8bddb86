#include "ai/text.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "clip/watcher.hpp"

namespace vantorel::ai {

namespace {

// The length of a Unicode white-space character at the front / back of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  if (auto n = starts("\xc2\x85") + starts("\xc2\xa0")) return n;
  if (auto n = starts("\xe1\x9a\x80")) return n;
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[2]);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (s.starts_with("\xe2\x81\x9f") || s.starts_with("\xe3\x80\x80")) return 3;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < n) break;
    auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

bool utc_parts(std::int64_t ms, struct tm& out) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  // Years 0..9999 only.
  if (secs < -62167219200LL || secs > 253402300799LL) return false;
  time_t t = static_cast<time_t>(secs);
  return gmtime_r(&t, &out) != nullptr;
}

}  // namespace

std::size_t white_space_length(std::string_view text) { return leading_space(text); }

std::string_view trim_unicode(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view strip_code_fences(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (!s.starts_with("```")) return s;
  s.remove_prefix(3);
  if (s.starts_with("json")) s.remove_prefix(4);
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  if (s.size() > 2 && s.ends_with("```")) s.remove_suffix(3);
  return trim_unicode(s);
}

std::optional<std::string> unquote_llm_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = trim_unicode(*text);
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
  return std::string(trim_unicode(out));
}

std::string format_clip_time(double seconds) {
  std::uint64_t whole = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    whole = seconds >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(seconds);
  } else if (seconds == INFINITY) {
    whole = UINT64_MAX;
  }
  return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

std::string format_no_decimals(double value) {
  std::string s = fmt::format("{:.0f}", std::nearbyint(value));
  if (s == "-0") s = "0";
  return s;
}

std::string format_timestamp_ms(std::int64_t ms) {
  struct tm t {};
  if (!utc_parts(ms, t)) return std::to_string(ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

std::string format_time_of_day_ms(std::int64_t ms) {
  struct tm t {};
  if (!utc_parts(ms, t)) return std::to_string(ms);
  return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

std::optional<std::int64_t> parse_sqlite_utc(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  std::string s(text);
  struct tm t {};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

std::optional<std::int64_t> recording_start_from_file_name(std::string_view path) {
  // The clip engine's reading of recording names: one rule for both.
  return parse_recording_start(std::string(path));
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantorel::ai
