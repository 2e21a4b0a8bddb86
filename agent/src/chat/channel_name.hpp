#pragma once
// The channel names the chat connectors write into protocol lines and
// addresses: Twitch's JOIN line, its Helix queries and its channel page;
// the paths of Kick's channel documents (fetched by curl); YouTube's live
// page; TikTok's room page and room query. A name comes from PUT
// /api/config, from the environment or a stored row read at start, or
// straight off a channel watch; each of these places checks it with its
// platform's function here, and a connector never writes a name that did
// not pass.
//
//   Twitch                 a login: ASCII letters, digits and "_"
//   Kick, YouTube, TikTok  letters and digits of any script, "_", "-" and
//                          ".", with at least one letter or digit;
//                          YouTube's may begin with one "@" (the handle mark)
//
// So no name holds a line break, a NUL, a space, "#", ",", ":", "/", "?",
// "&" or "%". The empty text passes everywhere: it switches the platform off.
#include <span>
#include <string_view>

#include "infra/result.hpp"
#include "model/enums.hpp"

namespace vantorel {

// Success, or a BadInput error naming the setting and what it may hold
// (never the name itself).
Status check_twitch_channel(std::string_view name);
Status check_kick_channel(std::string_view name);
Status check_youtube_channel(std::string_view name);
Status check_tiktok_channel(std::string_view name);

// The check of `platform`'s channel.
Status check_channel_name(Platform platform, std::string_view name);

struct ChannelSetting {
  std::string_view key;  // "twitch_channel", ...
  Platform platform;
};

// The four channel settings, in the order Twitch, YouTube, Kick, TikTok.
std::span<const ChannelSetting> channel_settings();

}  // namespace vantorel
