#pragma once
// Small functions shared by the post routes, the publish task, the retry,
// the scheduler and the uploaders: the reel's output path, the stored time
// form, the stored hashtags, byte chunks and the X media id.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"

namespace vantorel::social {

// An instant in UTC to the nanosecond, for any year from 0 to 9999 (a
// nanosecond count alone reaches only a few centuries around 1970).
struct UtcTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};  // within the second: 0 to 999999999

  static UtcTime from(std::chrono::system_clock::time_point t);
  static UtcTime now() { return from(std::chrono::system_clock::now()); }
  auto operator<=>(const UtcTime&) const = default;
};

// The path back when present; else the bad-input error "reel has no output
// file". The file itself is not looked at.
Result<std::string> require_reel_output(std::optional<std::string> output_path);

// "%Y-%m-%d %H:%M:%S" of the instant (UTC, whole seconds, the fraction
// dropped): the form of SQLite's datetime('now'), so stored times compare
// with it as text. None for none.
std::optional<std::string> format_sql_datetime(std::optional<UtcTime> t);

// A requested publication time: "YYYY-MM-DDTHH:MM:SSZ", or with a fraction
// of a second ("...SS.fffZ", 1 to 9 digits). The Z is required; no other
// offset is taken. None when the text is neither, or names no real date or
// time of day.
std::optional<UtcTime> parse_scheduled_at(std::string_view text);

// The strings of a text holding one JSON array of strings (blanks around it
// allowed); none when the text is absent or is anything else.
std::optional<std::vector<std::string>> parse_optional_json(const std::optional<std::string>& text);

// split_into_chunks, the pieces a file is uploaded in, is in social/upload_steps.hpp.

// `found` when present; else the top-level string member "media_id_string"
// of an object `reply`; else none.
std::optional<std::string> find_media_id_string(std::optional<std::string> found, const nlohmann::json& reply);

// The stored form of a post's hashtags: their compact JSON array, or none
// for an empty list.
std::optional<std::string> hashtags_json_text(const std::vector<std::string>& hashtags);

// The content of a stored post as the publish task gets it again: title,
// description and visibility as stored, the hashtags parsed (none readable:
// an empty list), and, when `description_as_text`, the description once more
// as the text.
model::PlatformContent content_of_post(const model::SocialPost& post, bool description_as_text);

}  // namespace vantorel::social
