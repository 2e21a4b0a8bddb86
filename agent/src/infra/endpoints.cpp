#include "infra/endpoints.hpp"

#include <array>

#include "infra/env.hpp"

namespace vantorel {

namespace {
constexpr std::array<ServiceInfo, 8> kServices{{
    {Service::twitch_irc, "twitch_irc", "VANTOREL_ENDPOINT_TWITCH_IRC", "wss://irc-ws.chat.twitch.tv:443"},
    {Service::twitch_helix, "twitch_helix", "VANTOREL_ENDPOINT_TWITCH_HELIX", "https://api.twitch.tv"},
    {Service::twitch_oauth, "twitch_oauth", "VANTOREL_ENDPOINT_TWITCH_OAUTH", "https://id.twitch.tv"},
    {Service::twitch_web, "twitch_web", "VANTOREL_ENDPOINT_TWITCH_WEB", "https://www.twitch.tv"},
    {Service::youtube_web, "youtube_web", "VANTOREL_ENDPOINT_YOUTUBE_WEB", "https://www.youtube.com"},
    {Service::kick_web, "kick_web", "VANTOREL_ENDPOINT_KICK_WEB", "https://kick.com"},
    {Service::kick_pusher, "kick_pusher", "VANTOREL_ENDPOINT_KICK_PUSHER", "wss://ws-us2.pusher.com"},
    {Service::tiktok_web, "tiktok_web", "VANTOREL_ENDPOINT_TIKTOK_WEB", "https://www.tiktok.com"},
}};
}  // namespace

std::string endpoint(Service s) {
  for (const auto& info : kServices) {
    if (info.service != s) continue;
    std::string value = env::get_nonempty(info.variable).value_or(std::string(info.fallback));
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }
  return {};
}

std::span<const ServiceInfo> all_services() { return kServices; }

}  // namespace vantorel
