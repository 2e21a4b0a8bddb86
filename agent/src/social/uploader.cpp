/*
 * Holds the rules that the uploaders share: finding a platform's uploader, building and cutting
 * post texts, and the pause between status polls. Lengths count Unicode characters, not bytes, and
 * cuts fall only between characters.
 */
#include "social/uploader.hpp"

#include "common/text.hpp"
#include "infra/env.hpp"
#include "social/platform_table.hpp"

namespace vantorel::social {

namespace {

constexpr std::chrono::milliseconds kDefaultSocialPollPause{5000};

// Continuation bytes look like 10xxxxxx. In "é" (C3 A9), C3 masks to C0 and starts a character,
// while A9 masks to 80 and does not.
bool starts_utf8_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The number of characters of `text`: every byte that does not continue a
// UTF-8 sequence starts one.
std::size_t count_utf8_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += starts_utf8_character(c) ? 1 : 0;
  return n;
}

// The first `n` characters of `text`.
std::string_view first_utf8_characters(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  // Stops where character n + 1 starts: for "éa" and n = 1 that is byte 2, so "é" stays whole.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (starts_utf8_character(text[i]) && seen++ == n) return text.substr(0, i);
  return text;
}

}  // namespace

Uploader uploader_for(std::string_view platform) {
  const PlatformInfo* p = platform_info(platform);
  return p ? p->upload : nullptr;
}

std::string hashtag_words(const std::vector<std::string>& hashtags) {
  std::string out;
  for (std::size_t i = 0; i < hashtags.size(); ++i) {
    if (i > 0) out += ' ';
    if (!hashtags[i].starts_with('#')) out += '#';
    out += hashtags[i];
  }
  return out;
}

std::string cut_to_chars(std::string_view text, std::size_t limit, std::string_view tail) {
  if (count_utf8_characters(text) <= limit) return std::string(text);
  const std::size_t tail_chars = count_utf8_characters(tail);
  // The sizes are unsigned, so a limit below the tail's length would wrap around without this
  // test.
  std::string out(first_utf8_characters(text, limit > tail_chars ? limit - tail_chars : 0));
  out += tail;
  return out;
}

std::string video_file_read_error(std::string_view path, std::string_view cause) {
  std::string out = "failed to read video file ";
  out.append(path).append(": ").append(cause);
  return out;
}

std::chrono::milliseconds social_poll_pause() {
  const auto value = env::get_nonempty("VANTOREL_SOCIAL_POLL_MS");
  if (!value) return kDefaultSocialPollPause;
  const auto ms = text::parse_decimal<std::int64_t>(text::trim(*value));
  // 0 is accepted and means no pause; "-1" or "abc" gives the default.
  if (!ms || *ms < 0) return kDefaultSocialPollPause;
  return std::chrono::milliseconds(*ms);
}

}  // namespace vantorel::social
