#pragma once
// Kick's Pusher events and channel documents as the agent reads them: pure
// functions from JSON to the hub's live records and figures. No socket, no
// process, no clock (the caller passes the time).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/hub.hpp"  // LiveChatMessage, LivePlatformEvent

namespace vantorel {

// The four event names the reader maps (the backslashes are part of the names).
inline constexpr std::string_view kKickChatMessageEvent = "App\\Events\\ChatMessageEvent";
inline constexpr std::string_view kKickSubscriptionEvent = "App\\Events\\SubscriptionEvent";
inline constexpr std::string_view kKickGiftedSubscriptionsEvent = "App\\Events\\GiftedSubscriptionsEvent";
inline constexpr std::string_view kKickStreamHostEvent = "App\\Events\\StreamHostEvent";

// One Pusher message: its event name and its parsed data.
struct PusherMessage {
  std::string event;    // "" when "event" is not a text
  nlohmann::json data;  // the parsed "data" text ("{}" when "data" is not a text)
};

// Parses a Pusher text message; none when the text or its data text is not JSON.
std::optional<PusherMessage> parse_pusher_message(std::string_view text);

// What one event becomes: a chat line or a platform event.
using KickRecord = std::variant<LiveChatMessage, LivePlatformEvent>;

// Maps one event; none for any name other than the four (compared exactly).
std::optional<KickRecord> map_kick_event(std::string_view event_name, const nlohmann::json& data, std::int64_t now_ms);

// The chat line of a chat message event's data.
LiveChatMessage kick_chat_message(const nlohmann::json& data, std::int64_t now_ms);

// The figures of a channel API v2 document.
struct KickChannelFigures {
  std::uint32_t viewers = 0;
  std::uint32_t followers = 0;
  bool is_live = false;
  bool operator==(const KickChannelFigures&) const = default;
};
KickChannelFigures read_kick_figures(const nlohmann::json& doc);

// `chatroom`.`id` of a channel API v1 document, when it is a non-negative integer.
std::optional<std::uint64_t> read_kick_chatroom_id(const nlohmann::json& doc);

// A non-negative integer as unsigned 32-bit, saturating above the range;
// `fallback` for anything else (negative, fractional, text, missing).
std::uint32_t json_u32_or(const nlohmann::json* v, std::uint32_t fallback);

}  // namespace vantorel
