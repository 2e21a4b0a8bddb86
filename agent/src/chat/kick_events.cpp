#include "chat/kick_events.hpp"

#include <limits>

namespace vantorel {

namespace {

using nlohmann::json;

// The member `key` of an object, or null when `v` is not an object or lacks it.
const json* member(const json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::optional<std::string> text_opt(const json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative integer as unsigned 64-bit.
std::optional<std::uint64_t> json_u64(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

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
  e.display_name = user;
  e.username = std::move(user);
  e.amount = amount;
  e.message = std::move(message);
  e.sub_plan = SubPlan::Unknown;
  return e;
}

std::optional<KickRecord> map_chat(const json& data, std::int64_t now_ms) { return kick_chat_message(data, now_ms); }

std::optional<KickRecord> map_subscription(const json& data, std::int64_t now_ms) {
  const std::uint32_t months = json_u32_or(member(&data, "months"), 1);
  return kick_event(months < 2 ? EventType::Sub : EventType::Resub, text_or_empty(member(&data, "username")), months,
                    std::nullopt, now_ms);
}

std::optional<KickRecord> map_gifted(const json& data, std::int64_t now_ms) {
  const json* list = member(&data, "gifted_usernames");
  const std::uint32_t count = list && list->is_array() ? saturate_u32(list->size()) : 1;
  return kick_event(count < 2 ? EventType::GiftSub : EventType::GiftSubBomb,
                    text_or_empty(member(&data, "gifter_username")), count, std::nullopt, now_ms);
}

std::optional<KickRecord> map_host(const json& data, std::int64_t now_ms) {
  return kick_event(EventType::Raid, text_or_empty(member(&data, "host_username")),
                    json_u32_or(member(&data, "number_viewers"), 0), text_opt(member(&data, "optional_message")),
                    now_ms);
}

struct EventRow {
  std::string_view name;
  std::optional<KickRecord> (*map)(const json& data, std::int64_t now_ms);
};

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
  json outer = json::parse(text.begin(), text.end(), nullptr, false);
  if (outer.is_discarded()) return std::nullopt;
  PusherMessage m;
  m.event = text_or_empty(member(&outer, "event"));
  const json* data = member(&outer, "data");
  if (data && data->is_string()) {
    const auto& s = data->get_ref<const std::string&>();
    m.data = json::parse(s.begin(), s.end(), nullptr, false);
  } else {
    m.data = json::object();
  }
  if (m.data.is_discarded()) return std::nullopt;
  return m;
}

std::optional<KickRecord> map_kick_event(std::string_view event_name, const json& data, std::int64_t now_ms) {
  for (const auto& row : kEvents)
    if (row.name == event_name) return row.map(data, now_ms);
  return std::nullopt;
}

LiveChatMessage kick_chat_message(const json& data, std::int64_t now_ms) {
  const json* sender = member(&data, "sender");
  const json* badges = member(member(sender, "identity"), "badges");
  LiveChatMessage m;
  m.platform = Platform::Kick;
  m.timestamp = now_ms;
  m.username = text_or_empty(member(sender, "username"));
  m.display_name = m.username;
  m.message = text_or_empty(member(&data, "content"));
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
  if (live && live->is_object()) {
    const json* is_live = member(live, "is_live");
    f.is_live = is_live && is_live->is_boolean() && is_live->get<bool>();
    f.viewers = json_u32_or(member(live, "viewer_count"), 0);
  }
  return f;
}

std::optional<std::uint64_t> read_kick_chatroom_id(const json& doc) {
  return json_u64(member(member(&doc, "chatroom"), "id"));
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t k = 1;
    if (len) {
      while (k < len && i + k < n) {
        const unsigned char cc = s[i + k];
        const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
        if (!ok) break;
        ++k;
      }
    }
    if (len && k == len) {
      out.append(in.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace vantorel
