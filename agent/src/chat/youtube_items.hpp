#pragma once
// One action of a YouTube live-chat reply to the hub's live records: text
// messages become chat lines (custom emoji inline as "[yt-emote|name|url]"),
// paid messages and stickers "bits" events (amount in hundredths of the shown
// currency), memberships "sub" events and gifted memberships "gift_sub"
// events. Pure: JSON in, records out; nothing here fails.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/hub.hpp"

namespace vantorel::youtube {

// What one action yields: at most one chat line and at most one event.
struct ActionRecords {
  std::optional<LiveChatMessage> message;
  std::optional<LivePlatformEvent> event;
};

// `now_ms` stands in for items without a readable time stamp.
ActionRecords map_youtube_action(const nlohmann::json& action, std::int64_t now_ms);

// Maps one action and publishes what it yields; true when a chat line was published.
bool handle_youtube_action(const nlohmann::json& action, ChatHub& hub);

// The text of a list of runs (text pieces and emoji); empty when `runs` is
// missing or not a list.
std::string runs_to_text(const nlohmann::json* runs);

// "timestampUsec" (text, signed decimal) / 1000, else `now_ms`.
std::int64_t item_timestamp_ms(const nlohmann::json& renderer, std::int64_t now_ms);

// A price text ("$5.00", "¥1,000", "1,50 €") in hundredths: 500, 100000, 150.
// A comma followed by one or two final digits (and by no later ".") is the
// decimal separator; other commas and, in that case, dots group thousands.
std::uint32_t parse_purchase_amount(const std::optional<std::string_view>& text);

// The number after "gifted" or "sent" (any case), else 1.
std::uint32_t gift_count(std::string_view text);

}  // namespace vantorel::youtube
