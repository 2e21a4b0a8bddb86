/*
 * Decides per platform whether a channel name has an acceptable form, giving success or a BadInput
 * error. Twitch names go through a byte test; the other three share handle_shaped, YouTube after
 * dropping one leading "@". check_channel_name picks the check by platform, and nothing here keeps
 * state between calls.
 */
#include "chat/channel_name.hpp"

#include <array>
#include <string>

#include "infra/unicode.hpp"

namespace vantorel {

namespace {

constexpr std::array<ChannelSetting, 4> kChannelSettings{{
    {"twitch_channel", Platform::Twitch},
    {"youtube_channel", Platform::YouTube},
    {"kick_channel", Platform::Kick},
    {"tiktok_channel", Platform::TikTok},
}};

// Explicit ranges instead of isalnum keep the result independent of the locale, and the bytes of a
// non-ASCII character fail.
bool ascii_login_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters and digits of any script with "_", "-" and "."; not made of those
// three alone (a name "." or ".." would step out of the path it goes into).
bool handle_shaped(std::string_view name) {
  if (!unicode::all_alnum_or(name, "_-.")) return false;
  // ".." holds no other character and fails, "a." holds "a" and passes; the empty text fails too,
  // so callers accept it beforehand.
  return name.find_first_not_of("_-.") != std::string_view::npos;
}

Status refused(std::string_view key, std::string_view what) {
  return fail(ErrorKind::BadInput, std::string(key) + " may hold only " + std::string(what));
}

constexpr std::string_view kHandleChars = "letters, digits, \"_\", \"-\" and \".\"";
constexpr std::string_view kYoutubeHandleChars = "letters, digits, \"_\", \"-\" and \".\", after one leading \"@\"";

}  // namespace

Status check_twitch_channel(std::string_view name) {
  for (char c : name)
    if (!ascii_login_char(c)) return refused("twitch_channel", "ASCII letters, digits and \"_\"");
  return {};
}

Status check_kick_channel(std::string_view name) {
  if (!name.empty() && !handle_shaped(name)) return refused("kick_channel", kHandleChars);
  return {};
}

Status check_youtube_channel(std::string_view name) {
  if (name.empty()) return {};
  // "@name" is tested as "name"; "@@name" leaves "@name", which is refused, and a lone "@" leaves
  // an empty handle, also refused.
  const std::string_view handle = name.starts_with('@') ? name.substr(1) : name;
  if (!handle_shaped(handle)) return refused("youtube_channel", kYoutubeHandleChars);
  return {};
}

Status check_tiktok_channel(std::string_view name) {
  if (!name.empty() && !handle_shaped(name)) return refused("tiktok_channel", kHandleChars);
  return {};
}

Status check_channel_name(Platform platform, std::string_view name) {
  switch (platform) {
    case Platform::Twitch: return check_twitch_channel(name);
    case Platform::YouTube: return check_youtube_channel(name);
    case Platform::Kick: return check_kick_channel(name);
    case Platform::TikTok: return check_tiktok_channel(name);
  }
  // Only a value outside the four cases gets here, and it is refused rather than passed unchecked.
  return fail(ErrorKind::BadInput, "unknown platform");
}

std::span<const ChannelSetting> channel_settings() { return kChannelSettings; }

}  // namespace vantorel
