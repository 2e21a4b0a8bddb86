#pragma once
// The UTC clock texts of the agent: the forms it writes (database rows,
// events, reel fields, file names, HTTP dates) and the database form it reads.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// `format` (strftime, C locale) of the UTC time `t`.
std::string utc_strftime(std::time_t t, const char* format);

// "%Y-%m-%dT%H:%M:%SZ" of `t`, whole seconds.
std::string utc_seconds_text(std::chrono::system_clock::time_point t);

// RFC 3339 with "+00:00", sub-seconds in 3, 6 or 9 digits when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// "%Y-%m-%d %H:%M:%S" of a UTC instant; the plain number when out of range.
std::string format_timestamp_ms(std::int64_t ms);
// "%H:%M:%S" of a UTC instant; the plain number when out of range.
std::string format_time_of_day_ms(std::int64_t ms);

// Milliseconds of a "%Y-%m-%d %H:%M:%S" UTC text (the whole text must match).
std::optional<std::int64_t> parse_sqlite_utc(std::string_view text);

}  // namespace vantorel
