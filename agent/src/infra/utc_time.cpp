/*
 * Formats instants as UTC text and reads the database form back into milliseconds. The millisecond
 * formatters share one range-checked split into calendar fields, and the others go through
 * strftime. Instants before 1970 are rounded down to the earlier second, so their fractions stay
 * positive.
 */
#include "infra/utc_time.hpp"

#include <fmt/format.h>
#include <time.h>

namespace vantorel {

namespace {

bool utc_parts(std::int64_t ms, struct tm& out) {
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ms becomes
  // second -1, which is 23:59:59 on 1969-12-31.
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  // Years 0..9999 only.
  if (secs < -62167219200LL || secs > 253402300799LL) return false;
  time_t t = static_cast<time_t>(secs);
  return gmtime_r(&t, &out) != nullptr;
}

}  // namespace

std::string utc_strftime(std::time_t t, const char* format) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string utc_seconds_text(std::chrono::system_clock::time_point t) {
  return utc_strftime(std::chrono::system_clock::to_time_t(t), "%Y-%m-%dT%H:%M:%SZ");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t ns = ns_total % 1000000000;
  // A total of -1 ns splits into 0 s and -1 ns, and becomes -1 s and 999999999 ns here.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  std::string out = utc_strftime(static_cast<std::time_t>(secs), "%Y-%m-%dT%H:%M:%S");
  if (ns != 0) {
    // Takes the shortest group that loses nothing: 1500000 ns is not a whole number of
    // milliseconds but is one of microseconds, so it prints ".001500".
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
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
  // strptime also accepts fields without leading zeros, so the length is checked first.
  if (text.size() != 19) return std::nullopt;
  std::string s(text);
  struct tm t {};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC whatever the local zone is: "1970-01-01 00:01:00" gives 60000.
  return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

}  // namespace vantorel
