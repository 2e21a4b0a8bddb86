/*
 * Conversions between stored or received text and the values the publishing code works with. Times
 * pass through UtcTime, which keeps whole seconds and a fraction apart: one function parses a
 * requested time into it and another prints it without the fraction. Hashtags go out as a JSON
 * array and come back through the parser that content_of_post uses. Input that doesn't fit gives
 * an empty optional or an error result, and no function here keeps state between calls.
 */
#include "social/post_helpers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/json.hpp"

namespace vantorel::social {

Result<std::string> require_reel_output(std::optional<std::string> output_path) {
  if (!output_path) return fail(ErrorKind::BadInput, "reel has no output file");
  return std::move(*output_path);
}

UtcTime UtcTime::from(std::chrono::system_clock::time_point t) {
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970 too: half a
  // second before the epoch becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return UtcTime{secs, std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs)};
}

std::optional<std::string> format_sql_datetime(std::optional<UtcTime> t) {
  if (!t) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds secs = t->seconds;
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  // The day was rounded down as well, so the remainder is a time of day from 00:00:00 to 23:59:59
  // for dates before 1970 too.
  const hh_mm_ss<seconds> tod{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

namespace {

// `n` decimal digits at `at` as a number; none when any is not a digit.
std::optional<int> digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<UtcTime> parse_scheduled_at(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS, then Z or a fraction and Z.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  auto h = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), sec = digits_at(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  std::int64_t nanos = 0;
  std::size_t at = 19;
  // Index 19 exists because shorter texts than 20 characters were refused above.
  if (s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    // Nanoseconds from the first nine digits; finer ones are dropped.
    std::int64_t scale = 100000000;
    // The first digit counts 100000000 ns and each later one a tenth of that, so ".25" gives
    // 200000000 + 50000000 = 250000000.
    for (std::size_t i = first; i < at && i < first + 9; ++i, scale /= 10) nanos += (s[i] - '0') * scale;
  }
  // The length is compared first, so s[at] is read only when exactly one character is left.
  // Anything after the Z refuses the text.
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. A leap
  // second written as :60 is refused.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return UtcTime{sys_seconds{sys_days{ymd}} + hours{*h} + minutes{*mi} + seconds{*sec}, nanoseconds{nanos}};
}

std::optional<std::vector<std::string>> parse_optional_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = model::parse_json(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    // One item of another type refuses the whole list; no partial list is returned.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> find_media_id_string(std::optional<std::string> found, const nlohmann::json& reply) {
  if (found) return found;
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("media_id_string");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> hashtags_json_text(const std::vector<std::string>& hashtags) {
  if (hashtags.empty()) return std::nullopt;
  return model::dump(nlohmann::json(hashtags));
}

model::PlatformContent content_of_post(const model::SocialPost& post, bool description_as_text) {
  model::PlatformContent c;
  c.title = post.title;
  c.description = post.description;
  if (description_as_text) c.text = post.description;
  // Absent or unreadable hashtags become an empty list here, which also reverses
  // hashtags_json_text storing an empty list as none.
  c.hashtags = parse_optional_json(post.hashtags_json).value_or(std::vector<std::string>{});
  c.visibility = post.visibility;
  return c;
}

}  // namespace vantorel::social
