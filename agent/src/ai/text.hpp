#pragma once
// Small text rules of the AI features: cleaning a model's reply, the clip and
// stream time forms, and the UTC clock texts of the database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::ai {

// The reply trimmed; a leading ``` (with a directly following "json" and
// the newlines after it) and a trailing ``` removed; trimmed again.
std::string_view strip_code_fences(std::string_view text);

// A model's title or description without the quotes it was wrapped in:
// trims, drops one leading \" then one trailing \", one leading " then one
// trailing ", turns every \" into ", trims again.
std::optional<std::string> unquote_llm_text(const std::optional<std::string>& text);

// The byte length of the Unicode white-space character that `text` starts with, or 0.
std::size_t white_space_length(std::string_view text);

// Unicode white space trimmed at both ends.
std::string_view trim_unicode(std::string_view text);

// "MM:SS" of whole seconds (negative or NaN count as 0); minutes never wrap into hours.
std::string format_clip_time(double seconds);

// A number with no decimals, to the nearest whole number (halves to even).
std::string format_no_decimals(double value);

// "%Y-%m-%d %H:%M:%S" of a UTC instant; the plain number when out of range.
std::string format_timestamp_ms(std::int64_t ms);
// "%H:%M:%S" of a UTC instant; the plain number when out of range.
std::string format_time_of_day_ms(std::int64_t ms);
// Milliseconds of a "%Y-%m-%d %H:%M:%S" UTC text (the whole text must match).
std::optional<std::int64_t> parse_sqlite_utc(std::string_view text);

// The moment at the start of a recording file's name ("2026-03-01 18-00-00.mkv"),
// read in the local time zone, in epoch milliseconds; none when the name
// does not start with that form.
std::optional<std::int64_t> recording_start_from_file_name(std::string_view path);

// Case-insensitive ASCII comparison.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace vantorel::ai
