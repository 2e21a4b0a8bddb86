/*
 * Turns Pusher text and channel documents into the hub's records without keeping any state. A
 * message is first split into an event name and parsed data, then a table picks the mapper for
 * that name, and the mapper builds a chat line or a platform event. Missing or mistyped fields
 * become empty texts or fallback numbers, so a record is still produced from incomplete data. The
 * chatroom id is the exception: it is reported as absent, since no substitute would name the right
 * room.
 */
#include "chat/kick_events.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"

#include <limits>

namespace vantorel {

namespace {
using model::member;

using nlohmann::json;

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::optional<std::string> text_opt(const json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative integer as unsigned 64-bit.
std::optional<std::uint64_t> json_u64(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Unsigned values have returned above, so this branch sees signed ones. A negative number falls
  // through to none, as does a fraction such as 2.0, which is stored as floating point.
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// A plain cast would wrap: 5000000000 would become 705032704, whereas this gives 4294967295.
std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// True when at least one badge has a wanted type, compared exactly. Malformed entries are skipped
// so that they can't hide a valid badge after them.
bool has_badge(const json* badges, std::initializer_list<std::string_view> types) {
  if (!badges || !badges->is_array()) return false;
  for (const auto& b : *badges) {
    const json* t = member(&b, "type");
    if (!t || !t->is_string()) continue;
    const auto& s = t->get_ref<const std::string&>();
    for (auto want : types)
      if (s == want) return true;
  }
  return false;
}

LivePlatformEvent kick_event(EventType type, std::string user, std::uint32_t amount, std::optional<std::string> message,
                             std::int64_t now_ms) {
  LivePlatformEvent e;
  e.id = std::nullopt;
  e.platform = Platform::Kick;
  e.timestamp_ms = now_ms;
  e.event_type = type;
  // Copied before the next line moves `user` away; the other order would leave the display name
  // unspecified.
  e.display_name = user;
  e.username = std::move(user);
  e.amount = amount;
  e.message = std::move(message);
  e.sub_plan = SubPlan::Unknown;
  return e;
}

// Wraps the chat line in the optional record type, which gives it the signature the event table
// needs.
std::optional<KickRecord> map_chat(const json& data, std::int64_t now_ms) { return kick_chat_message(data, now_ms); }

std::optional<KickRecord> map_subscription(const json& data, std::int64_t now_ms) {
  // Missing months count as 1, a first subscription. 0 and 1 give Sub and 2 or more gives Resub,
  // with the number itself kept as the amount.
  const std::uint32_t months = json_u32_or(member(&data, "months"), 1);
  return kick_event(months < 2 ? EventType::Sub : EventType::Resub, text_or_empty(member(&data, "username")), months,
                    std::nullopt, now_ms);
}

std::optional<KickRecord> map_gifted(const json& data, std::int64_t now_ms) {
  const json* list = member(&data, "gifted_usernames");
  // The amount is the length of the list: five names give a GiftSubBomb of 5, and one name a
  // GiftSub of 1. Without a list one gift is assumed, but an empty list gives a GiftSub with
  // amount 0.
  const std::uint32_t count = list && list->is_array() ? saturate_u32(list->size()) : 1;
  return kick_event(count < 2 ? EventType::GiftSub : EventType::GiftSubBomb,
                    text_or_empty(member(&data, "gifter_username")), count, std::nullopt, now_ms);
}

// The amount carries the viewers brought along, 0 when unknown. An absent message stays none,
// distinct from an empty one.
std::optional<KickRecord> map_host(const json& data, std::int64_t now_ms) {
  return kick_event(EventType::Raid, text_or_empty(member(&data, "host_username")),
                    json_u32_or(member(&data, "number_viewers"), 0), text_opt(member(&data, "optional_message")),
                    now_ms);
}

struct EventRow {
  std::string_view name;
  std::optional<KickRecord> (*map)(const json& data, std::int64_t now_ms);
};

// A new event needs a row here and a mapper with this signature; names without a row are ignored
// by map_kick_event.
constexpr EventRow kEvents[] = {
    {kKickChatMessageEvent, map_chat},
    {kKickSubscriptionEvent, map_subscription},
    {kKickGiftedSubscriptionsEvent, map_gifted},
    {kKickStreamHostEvent, map_host},
};

}  // namespace

std::uint32_t json_u32_or(const json* v, std::uint32_t fallback) {
  auto u = json_u64(v);
  return u ? saturate_u32(*u) : fallback;
}

std::optional<PusherMessage> parse_pusher_message(std::string_view text) {
  auto parsed = model::parse_json(text);
  if (!parsed) return std::nullopt;
  json outer = std::move(*parsed);
  PusherMessage m;
  m.event = text_or_empty(member(&outer, "event"));
  const json* data = member(&outer, "data");
  // Pusher sends the payload as JSON text inside the outer JSON, so it is parsed a second time:
  // "data":"{\"id\":5}" becomes an object with id 5.
  if (data && data->is_string()) {
    const auto& s = data->get_ref<const std::string&>();
    auto data_value = model::parse_json(s);
    if (!data_value) return std::nullopt;
    m.data = std::move(*data_value);
  } else {
    // Data that is not a text, even a ready-made object, is replaced by an empty object, so
    // mappers find no fields in it.
    m.data = json::object();
  }
  return m;
}

std::optional<KickRecord> map_kick_event(std::string_view event_name, const json& data, std::int64_t now_ms) {
  for (const auto& row : kEvents)
    if (row.name == event_name) return row.map(data, now_ms);
  return std::nullopt;
}

LiveChatMessage kick_chat_message(const json& data, std::int64_t now_ms) {
  const json* sender = member(&data, "sender");
  // The lookups are chained without checks in between, so `member` has to accept a null pointer
  // when sender or identity is absent.
  const json* badges = member(member(sender, "identity"), "badges");
  LiveChatMessage m;
  m.platform = Platform::Kick;
  m.timestamp = now_ms;
  m.username = text_or_empty(member(sender, "username"));
  m.display_name = m.username;
  m.message = text_or_empty(member(&data, "content"));
  // The broadcaster's own badge counts as moderator rights too.
  m.is_mod = has_badge(badges, {"moderator", "broadcaster"});
  m.is_sub = has_badge(badges, {"subscriber"});
  m.badges = std::nullopt;
  m.emotes = std::nullopt;
  m.color = std::nullopt;
  m.message_id = text_opt(member(&data, "id"));
  return m;
}

KickChannelFigures read_kick_figures(const json& doc) {
  KickChannelFigures f;
  f.followers = json_u32_or(member(&doc, "followers_count"), 0);
  const json* live = member(&doc, "livestream");
  // Without a livestream object the defaults stand: not live, 0 viewers. Followers are read
  // outside it and are kept either way.
  if (live && live->is_object()) {
    const json* is_live = member(live, "is_live");
    f.is_live = is_live && is_live->is_boolean() && is_live->get<bool>();
    f.viewers = json_u32_or(member(live, "viewer_count"), 0);
  }
  return f;
}

std::optional<std::uint64_t> read_kick_chatroom_id(const json& doc) {
  // Read at full 64-bit width, not saturated like the figures, because a clipped id would point to
  // another chatroom.
  return json_u64(member(member(&doc, "chatroom"), "id"));
}

}  // namespace vantorel
