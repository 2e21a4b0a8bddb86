// Kick's Pusher events and channel documents -> live records and figures.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "chat/kick_events.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
// The value at which amounts, viewers and followers stop when a number is too large for 32 bits.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The mapper takes the time as an argument instead of reading a clock, so the tests can compare
// timestamps exactly.
constexpr std::int64_t kNow = 1'700'000'000'123;

// Uses EXPECT because ASSERT needs a function that returns void. When nothing was mapped it
// returns a default event, so the caller's own checks fail without reading an empty optional; a
// record of the wrong kind makes std::get throw, which fails the test.
LivePlatformEvent event_of(std::string_view name, const char* data) {
  auto r = map_kick_event(name, json::parse(data), kNow);
  EXPECT_TRUE(r.has_value()) << name << " " << data;
  if (!r) return {};
  EXPECT_TRUE(std::holds_alternative<LivePlatformEvent>(*r));
  return std::get<LivePlatformEvent>(*r);
}

// A month count that is missing, a text, negative or fractional becomes 1, while 0 is kept; above
// 1 the event is a Resub. Gifts count the names in the list, with more than one making a
// GiftSubBomb, an empty list giving 0 and a missing or wrongly typed one 1. A raid without a
// usable viewer number has the amount 0. The over-range case is 2^32 + 1, which would wrap to 1
// and look like a first month.
TEST(KickEvents, PlatformEvents) {
  struct Case {
    std::string_view name;
    const char* data;
    EventType type;
    const char* user;
    std::uint32_t amount;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {kKickSubscriptionEvent, R"({"username":"sam","months":1})", EventType::Sub, "sam", 1, {}},
      {kKickSubscriptionEvent, R"({"username":"sam","months":2})", EventType::Resub, "sam", 2, {}},
      {kKickSubscriptionEvent, R"({"username":"sam"})", EventType::Sub, "sam", 1, {}},
      {kKickSubscriptionEvent, R"({"username":"sam","months":"3"})", EventType::Sub, "sam", 1, {}},
      {kKickSubscriptionEvent, R"({"username":"sam","months":-4})", EventType::Sub, "sam", 1, {}},
      {kKickSubscriptionEvent, R"({"username":"sam","months":2.5})", EventType::Sub, "sam", 1, {}},
      {kKickSubscriptionEvent, R"({"username":"sam","months":0})", EventType::Sub, "sam", 0, {}},
      // Above the 32-bit range the amount saturates instead of wrapping.
      {kKickSubscriptionEvent, R"({"username":"sam","months":4294967297})", EventType::Resub, "sam", kU32Max, {}},
      {kKickSubscriptionEvent, R"({"months":5})", EventType::Resub, "", 5, {}},
      {kKickGiftedSubscriptionsEvent,
       R"({"gifter_username":"g","gifted_usernames":["a","b","c"]})",
       EventType::GiftSubBomb,
       "g",
       3,
       {}},
      {kKickGiftedSubscriptionsEvent,
       R"({"gifter_username":"g","gifted_usernames":["a"]})",
       EventType::GiftSub,
       "g",
       1,
       {}},
      {kKickGiftedSubscriptionsEvent,
       R"({"gifter_username":"g","gifted_usernames":[]})",
       EventType::GiftSub,
       "g",
       0,
       {}},
      {kKickGiftedSubscriptionsEvent, R"({"gifter_username":"g"})", EventType::GiftSub, "g", 1, {}},
      {kKickGiftedSubscriptionsEvent,
       R"({"gifter_username":"g","gifted_usernames":"a,b"})",
       EventType::GiftSub,
       "g",
       1,
       {}},
      {kKickStreamHostEvent, R"({"host_username":"h","number_viewers":57})", EventType::Raid, "h", 57, {}},
      {kKickStreamHostEvent, R"({"host_username":"h","number_viewers":"57"})", EventType::Raid, "h", 0, {}},
      {kKickStreamHostEvent, R"({"host_username":"h","number_viewers":9,"optional_message":"hello chat"})",
       EventType::Raid, "h", 9, "hello chat"},
      {kKickStreamHostEvent, R"({"host_username":"h","optional_message":7})", EventType::Raid, "h", 0, {}},
      // Data that is not an object: every key counts as missing.
      {kKickSubscriptionEvent, R"([1,2])", EventType::Sub, "", 1, {}},
      {kKickStreamHostEvent, R"("text")", EventType::Raid, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.data);
    // Each row goes through the same mapper entry as chat messages; event_of picks out the
    // platform event.
    const auto e = event_of(c.name, c.data);
    EXPECT_EQ(e.event_type, c.type);
    EXPECT_EQ(e.username, c.user);
    // The events carry a single name, so both name fields must hold it, also when it is empty.
    EXPECT_EQ(e.display_name, c.user);
    EXPECT_EQ(e.amount, c.amount);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.platform, Platform::Kick);
    // None of these events names a plan, and the id stays unset, so both must keep these values in
    // every row.
    EXPECT_EQ(e.sub_plan, SubPlan::Unknown);
    EXPECT_EQ(e.timestamp_ms, kNow);
    EXPECT_FALSE(e.id.has_value());
  }
}

// A "moderator" or "broadcaster" badge sets is_mod and "subscriber" sets is_sub; "vip" sets
// neither. Emote marks stay in the text as they came. Missing or wrongly typed fields give empty
// texts, and a numeric id counts as none, so even null data yields a message instead of an error.
TEST(KickEvents, ChatMessages) {
  struct Case {
    const char* data;
    const char* user;
    const char* text;
    bool is_mod, is_sub;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":"m1","content":"hi [emote:37226:KEKW]","sender":{"username":"bob","identity":{"badges":[{"type":"broadcaster"},{"type":"subscriber"}]}}})",
       "bob", "hi [emote:37226:KEKW]", true, true, "m1"},
      {R"({"id":"m2","content":"x","sender":{"username":"ann","identity":{"badges":[{"type":"moderator"}]}}})", "ann",
       "x", true, false, "m2"},
      {R"({"id":"m3","content":"x","sender":{"username":"ann","identity":{"badges":[{"type":"vip"}]}}})", "ann", "x",
       false, false, "m3"},
      // Elements that are not objects, or types that are not texts, are passed over.
      {R"({"content":"x","sender":{"username":"ann","identity":{"badges":["moderator",{"type":1},{"type":"subscriber"}]}}})",
       "ann",
       "x",
       false,
       true,
       {}},
      {R"({"id":42,"content":"x","sender":{"username":"ann"}})", "ann", "x", false, false, {}},
      {R"({"content":"x","sender":{"username":"ann","identity":{"badges":{"type":"moderator"}}}})",
       "ann",
       "x",
       false,
       false,
       {}},
      {R"({})", "", "", false, false, {}},
      {R"({"content":5,"sender":"bob"})", "", "", false, false, {}},
      {R"(null)", "", "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = map_kick_event(kKickChatMessageEvent, json::parse(c.data), kNow);
    // Ends the test on a wrong kind of record, since the std::get below would throw on it.
    ASSERT_TRUE(r && std::holds_alternative<LiveChatMessage>(*r));
    const auto& m = std::get<LiveChatMessage>(*r);
    EXPECT_EQ(m.platform, Platform::Kick);
    EXPECT_EQ(m.timestamp, kNow);
    EXPECT_EQ(m.username, c.user);
    EXPECT_EQ(m.display_name, c.user);
    EXPECT_EQ(m.message, c.text);
    EXPECT_EQ(m.is_mod, c.is_mod);
    EXPECT_EQ(m.is_sub, c.is_sub);
    EXPECT_EQ(m.message_id, c.id);
    // Badges are read only for the two flags and are not passed on, so the field stays empty even
    // in rows that carry some.
    EXPECT_FALSE(m.badges || m.emotes || m.color);
  }
}

// The event name must match exactly: other case, a trailing space or forward slashes are enough to
// miss. Pusher's own control messages map to nothing as well.
TEST(KickEvents, OtherNamesPublishNothing) {
  const char* names[] = {"pusher:connection_established",
                         "pusher_internal:subscription_succeeded",
                         "pusher:pong",
                         "",
                         "App\\Events\\chatmessageevent",
                         "App\\Events\\ChatMessageEvent ",
                         "App/Events/ChatMessageEvent",
                         "App\\Events\\PinnedMessageCreatedEvent"};
  // An empty object is valid data for a chat message, as the test above shows, so here the name
  // alone decides that nothing comes out.
  for (const char* n : names) EXPECT_FALSE(map_kick_event(n, json::object(), kNow).has_value()) << n;
}

// In a Pusher message "data" is normally a text that itself holds JSON, so it is parsed a second
// time.
TEST(KickEvents, PusherMessages) {
  // In the raw string the double backslash is a JSON escape, so the parsed name has single ones
  // and equals the constant.
  auto chat = parse_pusher_message(
      R"({"event":"App\\Events\\ChatMessageEvent","data":"{\"content\":\"hey\"}","channel":"chatrooms.1.v2"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->event, kKickChatMessageEvent);
  EXPECT_EQ(chat->data, json({{"content", "hey"}}));

  // "data" as an object instead of a text: handled with {}.
  auto object_data = parse_pusher_message(R"({"event":"App\\Events\\ChatMessageEvent","data":{"content":"hey"}})");
  ASSERT_TRUE(object_data);
  EXPECT_EQ(object_data->data, json::object());
  // No "data": {} as well; an event name that is not a text is "".
  auto no_data = parse_pusher_message(R"({"event":5})");
  ASSERT_TRUE(no_data);
  EXPECT_EQ(no_data->event, "");
  EXPECT_EQ(no_data->data, json::object());

  // Broken JSON refuses the whole message, whether it is the outer text or the text inside "data".
  // That differs from "data" of another type, which becomes {}.
  EXPECT_FALSE(parse_pusher_message("not json"));
  EXPECT_FALSE(parse_pusher_message(R"({"event":"x","data":"{broken"})"));
  EXPECT_FALSE(parse_pusher_message(""));
}

// The expected values stand in the order viewers, followers, live. Each field is read on its own:
// a viewer count of 44 is kept although is_live is missing and so false. Negative, fractional or
// wrongly typed values give 0 or false, as does a livestream that is not an object, and numbers
// above 32 bits stop at the maximum.
TEST(KickEvents, ChannelFigures) {
  struct Case {
    const char* doc;
    KickChannelFigures want;
  };
  const Case cases[] = {
      {R"({"followers_count":1500,"livestream":null})", {0, 1500, false}},
      {R"({"followers_count":7,"livestream":{"is_live":true,"viewer_count":321}})", {321, 7, true}},
      {R"({"livestream":{"viewer_count":44}})", {44, 0, false}},
      {R"({"livestream":{"is_live":"true","viewer_count":-1}})", {0, 0, false}},
      {R"({"followers_count":-3,"livestream":[1]})", {0, 0, false}},
      {R"({"followers_count":1.5,"livestream":"live"})", {0, 0, false}},
      {R"({"followers_count":99999999999,"livestream":{"is_live":true,"viewer_count":5000000000}})",
       {kU32Max, kU32Max, true}},
      {R"([])", {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(read_kick_figures(json::parse(c.doc)), c.want);
  }
}

// An id of 0 is a real result, which is why a missing one is an empty optional and not 0. The
// largest 64-bit value must come through exactly, so it can't pass through a signed or floating
// type on the way. Bodies without a usable id here are those for which resolve_kick_chatroom
// reports that the id was not found.
TEST(KickEvents, ChatroomId) {
  struct Case {
    const char* doc;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"chatroom":{"id":12345}})", 12345},
      {R"({"chatroom":{"id":0}})", 0},
      {R"({"chatroom":{"id":18446744073709551615}})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"id":1})", std::nullopt},
      {R"({"chatroom":12345})", std::nullopt},
      {R"({"chatroom":{"id":-1}})", std::nullopt},
      {R"({"chatroom":{"id":12.5}})", std::nullopt},
      {R"({"chatroom":{"id":"12345"}})", std::nullopt},
      {R"({"chatroom":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(read_kick_chatroom_id(json::parse(c.doc)), c.id);
  }
}

}  // namespace
}  // namespace vantorel
