/*
 * Turns one live-chat action into at most one chat line and one event, then publishes them on the
 * hub. map_youtube_action looks for known renderers under the action's item and builds the records
 * through small readers for text runs, time stamps, prices and gift counts. Those readers return a
 * fallback on bad input instead of failing, so an odd field costs at most its own value or its
 * record. The mapping keeps no state between actions; only handle_youtube_action reads the clock
 * and touches the hub.
 */
#include "chat/youtube_items.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "chat/twitch_irc.hpp"
#include "model/json_members.hpp"

namespace vantorel::youtube {

using json = nlohmann::json;

namespace {
using model::json_at;
using model::member;

// The pointer leads into `root` itself, so it is valid only while that JSON is alive and
// unchanged. A value of another type gives null, like a missing one.
const std::string* text_at(const json& root, std::string_view path) {
  const json* v = json_at(root, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Removes all colons at both ends and none inside: ":smile:" becomes "smile", and text made only
// of colons becomes empty.
std::string_view strip_colons(std::string_view s) {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

// Custom emoji become a marker the reader can turn into an image: shortcut ":_hi:" with an image
// address gives "[yt-emote|_hi|address]", and without an address just "_hi". For other emoji the
// id itself is appended as text, or else the first shortcut.
void append_emoji(std::string& out, const json& emoji) {
  const json* custom = member(emoji, "isCustomEmoji");
  if (custom && custom->is_boolean() && custom->get<bool>()) {
    const std::string* url = text_at(emoji, "/image/thumbnails/0/url");
    std::string_view name = "?";
    const json* named = json_at(emoji, "/shortcuts/0");
    // Search terms are consulted only when there is no shortcut at all. A shortcut that isn't text
    // leads on to the emoji id, and "?" remains when that is missing too.
    if (!named) named = json_at(emoji, "/searchTerms/0");
    if (named && named->is_string()) {
      name = named->get_ref<const std::string&>();
    } else if (const std::string* id = text_at(emoji, "/emojiId")) {
      name = *id;
    }
    name = strip_colons(name);
    if (url) {
      out.append("[yt-emote|").append(name).append("|").append(*url).append("]");
    } else {
      out.append(name);
    }
    return;
  }
  if (const std::string* id = text_at(emoji, "/emojiId"))
    out.append(*id);
  else if (const std::string* sc = text_at(emoji, "/shortcuts/0"))
    out.append(*sc);
}

const RE2& gift_pattern() {
  static const RE2 re("(?i)(?:gifted|sent)\\s+(\\d+)");
  return re;
}

// The renderers supply a single author name, so it fills both the user name and the display name.
LivePlatformEvent make_event(EventType type, SubPlan plan, const std::string& author, std::uint32_t amount,
                             std::optional<std::string> message, std::int64_t time) {
  LivePlatformEvent e;
  e.platform = Platform::YouTube;
  e.timestamp_ms = time;
  e.event_type = type;
  e.username = author;
  e.display_name = author;
  e.amount = amount;
  e.message = std::move(message);
  e.sub_plan = plan;
  return e;
}

// Without an author name or any readable text there is no chat line. Runs that yield nothing count
// as empty text.
std::optional<LiveChatMessage> map_text_message(const json& r, std::int64_t now_ms) {
  const std::string* author = text_at(r, "/authorName/simpleText");
  if (!author) return std::nullopt;
  std::string text = runs_to_text(json_at(r, "/message/runs"));
  if (text.empty()) return std::nullopt;
  LiveChatMessage m;
  m.platform = Platform::YouTube;
  m.timestamp = item_timestamp_ms(r, now_ms);
  m.username = *author;
  m.display_name = *author;
  m.message = std::move(text);
  bool owner = false, moderator = false, member_badge = false;
  if (const json* badges = member(r, "authorBadges"); badges && badges->is_array()) {
    for (const auto& b : *badges) {
      const json* br = member(b, "liveChatAuthorBadgeRenderer");
      if (!br || !br->is_object()) continue;
      // A custom thumbnail is taken as the sign of a channel member; the owner and moderator roles
      // are told by icon type.
      if (br->contains("customThumbnail")) member_badge = true;
      if (const std::string* icon = text_at(*br, "/icon/iconType")) {
        if (*icon == "MODERATOR")
          moderator = true;
        else if (*icon == "OWNER")
          owner = true;
      }
    }
  }
  // The owner counts as a moderator even without a moderator badge.
  m.is_mod = owner || moderator;
  m.is_sub = member_badge;
  if (owner || moderator || member_badge) {
    // The order is fixed whatever the order in the reply: an owner who is also a member gets
    // "owner/1,member/1". With no known badge the field is left untouched.
    std::string list;
    auto add = [&](std::string_view b) {
      if (!list.empty()) list.push_back(',');
      list.append(b);
    };
    if (owner) add("owner/1");
    if (moderator) add("moderator/1");
    if (member_badge) add("member/1");
    m.badges = std::move(list);
  }
  if (const std::string* id = text_at(r, "/id")) m.message_id = *id;
  return m;
}

}  // namespace

// Pieces are joined in order with nothing between them. A run with a "text" string is used as text
// even if it also has an emoji, and runs of an unknown shape are skipped.
std::string runs_to_text(const json* runs) {
  std::string out;
  if (!runs || !runs->is_array()) return out;
  for (const auto& run : *runs) {
    if (!run.is_object()) continue;
    if (auto it = run.find("text"); it != run.end() && it->is_string()) {
      out.append(it->get_ref<const std::string&>());
      continue;
    }
    if (auto it = run.find("emoji"); it != run.end() && it->is_object()) append_emoji(out, *it);
  }
  return out;
}

// "1700000000123456" gives 1700000000123. The division truncates towards zero, so "-1500" gives
// -1. An empty text, a lone sign, a non-digit or a value beyond 64 signed bits gives `now_ms`.
std::int64_t item_timestamp_ms(const json& renderer, std::int64_t now_ms) {
  const std::string* text = text_at(renderer, "/timestampUsec");
  if (!text) return now_ms;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return now_ms;
  // Digits only, read as a magnitude so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return now_ms;
    // Tested before multiplying, so the sum below can't wrap. The bound lies above a tenth of the
    // signed maximum, so no value that would fit is refused here.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return now_ms;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > max_pos) return now_ms;
  // The negative range reaches one further than the positive one, hence the + 1.
  if (negative && magnitude > max_pos + 1) return now_ms;
  // The negation is done in unsigned arithmetic, because negating the most negative value as a
  // signed number would overflow.
  std::int64_t usec = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return usec / 1000;
}

// Keeps digits, dots and commas, then decides from the last comma which sign marks the decimals.
// "1.234,50 €" has the tail "50", so the dot goes and the comma becomes a dot: 1234.50, or 123450.
// "$1,234.50" has the tail "234.50", so the comma goes, with the same result.
std::uint32_t parse_purchase_amount(const std::optional<std::string_view>& text) {
  if (!text) return 0;
  std::string kept;
  kept.reserve(text->size());
  for (char c : *text)
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') kept.push_back(c);
  auto last_comma = kept.rfind(',');
  bool decimal_comma = false;
  if (last_comma != std::string::npos) {
    std::string_view tail = std::string_view(kept).substr(last_comma + 1);
    decimal_comma =
        (tail.size() == 1 || tail.size() == 2) && tail.find_first_not_of("0123456789") == std::string_view::npos;
  }
  std::string number;
  number.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    char c = kept[i];
    if (c == ',') {
      if (decimal_comma && i == last_comma) number.push_back('.');
      continue;
    }
    if (c == '.' && decimal_comma) continue;
    number.push_back(c);
  }
  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be one number; otherwise the amount is 0, and the caller still makes its
  // event.
  if (number.empty() || ec != std::errc() || p != number.data() + number.size()) return 0;
  // Rounding is needed because 19.99 * 100 comes out just below 1999 in binary floating point, and
  // the cast alone would give 1998.
  double cents = std::round(value * 100.0);
  if (!(cents > 0)) return 0;
  // Clamped because casting a larger double to 32 bits is undefined.
  if (cents >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(cents);
}

std::uint32_t gift_count(std::string_view text) {
  std::string digits;
  // "Sent 20 gift memberships" gives 20. Text without a match, or with a number that can't be
  // read, counts as one gift, so an announcement is never worth zero.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), gift_pattern(), &digits)) return 1;
  return twitch::parse_decimal_u32(digits).value_or(1);
}

// The plain text renderer is checked on its own, while the paid, sticker, membership and gift
// renderers form one chain in which the first present wins. A renderer that lacks a required field
// still ends the chain and yields no event.
ActionRecords map_youtube_action(const json& action, std::int64_t now_ms) {
  ActionRecords out;
  const json* item = json_at(action, "/addChatItemAction/item");
  if (!item || !item->is_object()) return out;

  if (const json* r = member(*item, "liveChatTextMessageRenderer")) out.message = map_text_message(*r, now_ms);

  if (const json* r = member(*item, "liveChatPaidMessageRenderer")) {
    const std::string* author = text_at(*r, "/authorName/simpleText");
    const std::string* price = text_at(*r, "/purchaseAmountText/simpleText");
    if (author && price) {
      std::string text = runs_to_text(json_at(*r, "/message/runs"));
      std::optional<std::string> message;
      // The text of a paid message travels with its event and is not also made a chat line. An
      // empty text leaves the event's message unset.
      if (!text.empty()) message = std::move(text);
      out.event = make_event(EventType::Bits, SubPlan::Unknown, *author, parse_purchase_amount(*price),
                             std::move(message), item_timestamp_ms(*r, now_ms));
    }
  } else if (const json* r = member(*item, "liveChatPaidStickerRenderer")) {
    const std::string* author = text_at(*r, "/authorName/simpleText");
    const std::string* price = text_at(*r, "/purchaseAmountText/simpleText");
    if (author && price)
      out.event = make_event(EventType::Bits, SubPlan::Unknown, *author, parse_purchase_amount(*price), std::nullopt,
                             item_timestamp_ms(*r, now_ms));
  } else if (const json* r = member(*item, "liveChatMembershipItemRenderer")) {
    if (const std::string* author = text_at(*r, "/authorName/simpleText"))
      out.event = make_event(EventType::Sub, SubPlan::Tier1, *author, 1, std::nullopt, item_timestamp_ms(*r, now_ms));
  } else if (const json* r = member(*item, "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer")) {
    // The buyer's name and the text sit in a nested header, but the time stamp is read from the
    // outer renderer.
    const json* header = json_at(*r, "/header/liveChatSponsorshipsHeaderRenderer");
    const std::string* author = header ? text_at(*header, "/authorName/simpleText") : nullptr;
    if (author) {
      std::string text = runs_to_text(json_at(*header, "/primaryText/runs"));
      // Must come before make_event, which takes `text` by move.
      std::uint32_t count = gift_count(text);
      out.event = make_event(EventType::GiftSub, SubPlan::Tier1, *author, count, std::move(text),
                             item_timestamp_ms(*r, now_ms));
    }
  }
  return out;
}

bool handle_youtube_action(const json& action, ChatHub& hub) {
  ActionRecords r = map_youtube_action(action, now_unix_ms());
  bool published = false;
  if (r.message) {
    hub.publish_chat_message(std::move(*r.message));
    published = true;
  }
  // Doesn't change the return value, so an action that yields only an event returns false although
  // it was published.
  if (r.event) hub.publish_platform_event(std::move(*r.event));
  return published;
}

}  // namespace vantorel::youtube
