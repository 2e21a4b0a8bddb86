// Twitch IRC lines to live records: tags, chat lines with their events,
// user notices, dispatch on the command token, message splitting.
#include <gtest/gtest.h>

#include "chat/twitch_irc.hpp"

namespace vantorel::twitch {
namespace {

// The time is passed into the parsers, not read from a clock, so the timestamp in each record can
// be compared exactly.
constexpr std::int64_t kNow = 1700000000000;

// One row of the chat table: a raw line and all that it must turn into. Optional fields tell an
// absent tag value from an empty one: {} means absent and "" means present but empty.
struct ChatCase {
  const char* name;
  std::string line;
  // expected chat line
  std::string username, display_name, message;
  bool is_mod, is_sub;
  std::optional<std::string> badges, emotes, color, message_id;
  // expected event
  std::optional<EventType> event;
  // Compared only when an event is expected; rows without one carry 0 as a filler.
  std::uint32_t amount;
};

class PrivmsgTable : public ::testing::TestWithParam<ChatCase> {};

TEST_P(PrivmsgTable, Maps) {
  const ChatCase& c = GetParam();
  auto r = parse_privmsg(c.line, kNow);
  ASSERT_TRUE(r) << c.name;
  const LiveChatMessage& m = r->message;
  EXPECT_EQ(m.platform, Platform::Twitch);
  EXPECT_EQ(m.timestamp, kNow);
  EXPECT_EQ(m.username, c.username);
  EXPECT_EQ(m.display_name, c.display_name);
  EXPECT_EQ(m.message, c.message);
  EXPECT_EQ(m.is_mod, c.is_mod);
  EXPECT_EQ(m.is_sub, c.is_sub);
  EXPECT_EQ(m.badges, c.badges);
  EXPECT_EQ(m.emotes, c.emotes);
  EXPECT_EQ(m.color, c.color);
  EXPECT_EQ(m.message_id, c.message_id);
  // A line without an event must still give its chat message, which has been checked by now, so
  // only the absence is left to test.
  if (!c.event) {
    EXPECT_FALSE(r->event);
    return;
  }
  ASSERT_TRUE(r->event);
  const LivePlatformEvent& e = *r->event;
  EXPECT_EQ(e.event_type, *c.event);
  EXPECT_EQ(e.amount, c.amount);
  EXPECT_EQ(e.timestamp_ms, kNow);
  EXPECT_EQ(e.username, c.username);
  EXPECT_EQ(e.display_name, c.display_name);
  // The event's message must be present even for an empty text: an absent value would not equal
  // "".
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.sub_plan, SubPlan::Unknown);
  EXPECT_FALSE(e.id);
}

// The leading space ends the tag block and the final colon opens the text, so a row is built as
// tags, then this, then the text with nothing in between.
const std::string kPrefix = " :viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :";

// Empty tags differ: empty badges and id stay present as "", empty emotes and color become absent,
// and an empty display-name falls back to the login. Escapes such as \s in a display name are kept
// as they stand. A highlight outranks bits, and bits outrank a first message, so one line gives at
// most one event. Bits must be a whole number from 1 to 4294967295: "+7" gives 7, while "10a",
// "+", 0 and 4294967296 give no event, though the chat line is still delivered.
INSTANTIATE_TEST_SUITE_P(
    Twitch, PrivmsgTable,
    ::testing::Values(
        ChatCase{"no tags",
                 ":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :hello there",
                 "viewer",
                 "viewer",
                 "hello there",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 {},
                 0},
        ChatCase{"flags from badges win over zero tags",
                 "@badges=moderator/1,subscriber/12;mod=0;subscriber=0" + kPrefix + "hi",
                 "viewer",
                 "viewer",
                 "hi",
                 true,
                 true,
                 "moderator/1,subscriber/12",
                 {},
                 {},
                 {},
                 {},
                 0},
        ChatCase{"flags from mod and subscriber tags",
                 "@badges=;mod=1;subscriber=1" + kPrefix + "x",
                 "viewer",
                 "viewer",
                 "x",
                 true,
                 true,
                 "",
                 {},
                 {},
                 {},
                 {},
                 0},
        ChatCase{"empty emotes and colour are absent, empty id present",
                 "@emotes=;color=;id=;display-name=" + kPrefix + "x",
                 "viewer",
                 "viewer",
                 "x",
                 false,
                 false,
                 {},
                 {},
                 {},
                 "",
                 {},
                 0},
        ChatCase{"values used as they stand",
                 "@display-name=Cool\\sName;color=#FF0000;emotes=25:0-4;id=abc-1" + kPrefix + "Kappa hi",
                 "viewer",
                 "Cool\\sName",
                 "Kappa hi",
                 false,
                 false,
                 {},
                 "25:0-4",
                 "#FF0000",
                 "abc-1",
                 {},
                 0},
        ChatCase{"bits",
                 "@bits=100" + kPrefix + "cheer100",
                 "viewer",
                 "viewer",
                 "cheer100",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::Bits,
                 100},
        ChatCase{"bits with plus",
                 "@bits=+7" + kPrefix + "c",
                 "viewer",
                 "viewer",
                 "c",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::Bits,
                 7},
        ChatCase{"bits zero", "@bits=0" + kPrefix + "c", "viewer", "viewer", "c", false, false, {}, {}, {}, {}, {}, 0},
        ChatCase{
            "bits lone plus", "@bits=+" + kPrefix + "c", "viewer", "viewer", "c", false, false, {}, {}, {}, {}, {}, 0},
        ChatCase{"bits with a letter",
                 "@bits=10a" + kPrefix + "c",
                 "viewer",
                 "viewer",
                 "c",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 {},
                 0},
        ChatCase{"bits above 32 bits",
                 "@bits=4294967296" + kPrefix + "c",
                 "viewer",
                 "viewer",
                 "c",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 {},
                 0},
        ChatCase{"highlight beats bits",
                 "@msg-id=highlighted-message;bits=50" + kPrefix + "look",
                 "viewer",
                 "viewer",
                 "look",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::Highlight,
                 1},
        ChatCase{"bits beat first message",
                 "@first-msg=1;bits=5" + kPrefix + "c",
                 "viewer",
                 "viewer",
                 "c",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::Bits,
                 5},
        ChatCase{"first message",
                 "@first-msg=1" + kPrefix + "hello",
                 "viewer",
                 "viewer",
                 "hello",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::FirstMessage,
                 1},
        ChatCase{"empty text keeps the event message present",
                 "@first-msg=1" + kPrefix,
                 "viewer",
                 "viewer",
                 "",
                 false,
                 false,
                 {},
                 {},
                 {},
                 {},
                 EventType::FirstMessage,
                 1},
        ChatCase{"later duplicate key wins",
                 "@color=#111111;color=#222222" + kPrefix + "x",
                 "viewer",
                 "viewer",
                 "x",
                 false,
                 false,
                 {},
                 {},
                 "#222222",
                 {},
                 {},
                 0},
        ChatCase{"text with colons and PRIVMSG",
                 "@id=1" + kPrefix + "a: PRIVMSG #x :b",
                 "viewer",
                 "viewer",
                 "a: PRIVMSG #x :b",
                 false,
                 false,
                 {},
                 {},
                 {},
                 "1",
                 {},
                 0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "bits with plus" becomes
      // bits_with_plus. Two rows whose names differ only in other characters would collide, so
      // names must stay distinct after this step.
      std::string n = info.param.name;
      // The cast to unsigned char matters because isalnum is undefined for negative values, which
      // a plain char may hold.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Each line misses one thing the parser needs: the PRIVMSG command itself, a space that ends the
// tags, a nick before "!", a text after the channel, or the sender prefix. None may give a
// half-filled record.
TEST(TwitchIrc, LinesThatAreNotChatLines) {
  EXPECT_FALSE(parse_privmsg("@msg=PRIVMSG :tmi.twitch.tv NOTICE #c :hi", kNow)) << "PRIVMSG only inside tags";
  EXPECT_FALSE(parse_privmsg("@badges=moderator/1", kNow)) << "tags without a space";
  EXPECT_FALSE(parse_privmsg(":nobang PRIVMSG #c :hi", kNow)) << "prefix without !";
  EXPECT_FALSE(parse_privmsg(":u!u@h PRIVMSG #c", kNow)) << "no text";
  EXPECT_FALSE(parse_privmsg("PRIVMSG #c :hi", kNow)) << "no prefix";
}

// One row of the notice table. The tags are written without the leading @, which the test adds
// together with the rest of the line.
struct NoticeCase {
  const char* name;
  std::string tags;
  // When this is empty, the notice must give no event, and the fields after it are not compared.
  std::optional<EventType> event;
  std::uint32_t amount;
  SubPlan plan;
  std::optional<std::string> message;
};

class UsernoticeTable : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(UsernoticeTable, Maps) {
  const NoticeCase& c = GetParam();
  // Each line ends with a text by the user, yet most rows expect no message. The event's message
  // comes from the system-msg tag only, so the user's own words must not appear there.
  std::string line = "@" + c.tags + " :tmi.twitch.tv USERNOTICE #chan :their own text";
  auto e = parse_usernotice(line, kNow);
  if (!c.event) {
    EXPECT_FALSE(e) << c.name;
    return;
  }
  ASSERT_TRUE(e) << c.name;
  EXPECT_EQ(e->event_type, *c.event);
  EXPECT_EQ(e->amount, c.amount);
  EXPECT_EQ(e->sub_plan, c.plan);
  EXPECT_EQ(e->message, c.message);
  EXPECT_EQ(e->platform, Platform::Twitch);
  EXPECT_EQ(e->timestamp_ms, kNow);
}

// What amount means depends on the kind: months for a resub, gifts for a gift bomb, viewers for a
// raid, and a fixed 1 for a sub or a single gift, even if a count tag is present. A missing or
// unreadable count gives 0 and keeps the event. Plans 1000, 2000 and 3000 map to tiers 1 to 3, and
// a missing plan is Unknown. Unlike display names in chat lines, system-msg is unescaped:
// "42\sraiders" becomes "42 raiders". Kinds outside the handled set give nothing.
INSTANTIATE_TEST_SUITE_P(
    Twitch, UsernoticeTable,
    ::testing::Values(
        NoticeCase{
            "sub", "login=a;display-name=A;msg-id=sub;msg-param-sub-plan=1000", EventType::Sub, 1, SubPlan::Tier1, {}},
        NoticeCase{"resub tier2",
                   "msg-id=resub;msg-param-cumulative-months=7;msg-param-sub-plan=2000",
                   EventType::Resub,
                   7,
                   SubPlan::Tier2,
                   {}},
        NoticeCase{"resub prime",
                   "msg-id=resub;msg-param-cumulative-months=3;msg-param-sub-plan=Prime",
                   EventType::Resub,
                   3,
                   SubPlan::Prime,
                   {}},
        NoticeCase{"resub unreadable months",
                   "msg-id=resub;msg-param-cumulative-months=x;msg-param-sub-plan=3000",
                   EventType::Resub,
                   0,
                   SubPlan::Tier3,
                   {}},
        NoticeCase{"gift ignores counts",
                   "msg-id=subgift;msg-param-mass-gift-count=9",
                   EventType::GiftSub,
                   1,
                   SubPlan::Unknown,
                   {}},
        NoticeCase{"gift bomb",
                   "msg-id=submysterygift;msg-param-mass-gift-count=5",
                   EventType::GiftSubBomb,
                   5,
                   SubPlan::Unknown,
                   {}},
        NoticeCase{"gift bomb without count", "msg-id=submysterygift", EventType::GiftSubBomb, 0, SubPlan::Unknown, {}},
        NoticeCase{"raid", "msg-id=raid;msg-param-viewerCount=42;system-msg=42\\sraiders\\sfrom\\sx", EventType::Raid,
                   42, SubPlan::Unknown, "42 raiders from x"},
        NoticeCase{"anonymous gift", "msg-id=anonsubgift", {}, 0, SubPlan::Unknown, {}},
        NoticeCase{"announcement", "msg-id=announcement", {}, 0, SubPlan::Unknown, {}},
        NoticeCase{"no kind", "login=a", {}, 0, SubPlan::Unknown, {}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Chat lines fall back to the login when the display name is empty, but notices do not: a missing
// or empty tag stays an empty string, even when the login is known. These lines also show that a
// notice needs no text after the channel.
TEST(TwitchIrc, NoticeUserFieldsHaveNoFallback) {
  auto e = parse_usernotice("@msg-id=sub :tmi.twitch.tv USERNOTICE #c", kNow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->username, "");
  EXPECT_EQ(e->display_name, "");
  auto f = parse_usernotice("@msg-id=sub;login=abc;display-name= :tmi.twitch.tv USERNOTICE #c", kNow);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->username, "abc");
  EXPECT_EQ(f->display_name, "");
}

TEST(TwitchIrc, DispatchOnCommandTokenNotOnSubstring) {
  // A resubscription whose own message holds "PRIVMSG": still the sub, no forged chat line.
  std::string resub =
      "@login=tmi;display-name=Tmi;msg-id=resub;msg-param-cumulative-months=4 :tmi.twitch.tv USERNOTICE #c "
      ":x! PRIVMSG :hi";
  // The text holds "!", the word PRIVMSG and a colon, everything a search through the whole line
  // would need to build a chat message from "x". Only the command after the prefix decides, so the
  // result is a notice with 4 months and no chat part.
  LineAction a = handle_irc_line(resub, kNow);
  EXPECT_EQ(a.kind, LineAction::Kind::notice);
  ASSERT_TRUE(a.event);
  EXPECT_EQ(a.event->event_type, EventType::Resub);
  EXPECT_EQ(a.event->amount, 4u);
  EXPECT_FALSE(a.chat);

  // A chat text that reads like a notice stays a chat line.
  LineAction b = handle_irc_line("@msg-id=sub :u!u@h PRIVMSG #c :USERNOTICE sub", kNow);
  EXPECT_EQ(b.kind, LineAction::Kind::chat);
  ASSERT_TRUE(b.chat);
  EXPECT_EQ(b.chat->message.message, "USERNOTICE sub");

  // A numeric reply, a capability reply, a room state and an empty line are all well within normal
  // traffic, so they are ignored and not reported as errors.
  EXPECT_EQ(handle_irc_line(":tmi.twitch.tv 001 justinfan12345 :Welcome, GLHF!", kNow).kind, LineAction::Kind::ignore);
  EXPECT_EQ(handle_irc_line(":tmi.twitch.tv CAP * ACK :twitch.tv/tags", kNow).kind, LineAction::Kind::ignore);
  EXPECT_EQ(handle_irc_line("@room-id=1 :tmi.twitch.tv ROOMSTATE #c", kNow).kind, LineAction::Kind::ignore);
  EXPECT_EQ(handle_irc_line("", kNow).kind, LineAction::Kind::ignore);
}

TEST(TwitchIrc, PingBecomesPongWithTheServerName) {
  LineAction a = handle_irc_line("PING :tmi.twitch.tv", kNow);
  EXPECT_EQ(a.kind, LineAction::Kind::pong);
  // The server name is taken over from the PING. The reply has no line ending, so the sender must
  // add one if its transport needs it.
  EXPECT_EQ(a.reply, "PONG :tmi.twitch.tv");
}

TEST(TwitchIrc, SplitMessageLines) {
  using V = std::vector<std::string_view>;
  // Only "\n" separates lines, and a single "\r" directly before it is dropped with it. The ending
  // after the last line adds no empty piece.
  EXPECT_EQ(split_message_lines("a\r\nb\r\nc\r\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_message_lines("a\nb"), (V{"a", "b"}));
  // An empty line in the middle is kept, and a "\r" at the very end stays in the text because no
  // "\n" follows it.
  EXPECT_EQ(split_message_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
  // Empty input gives no lines at all, not one empty line, so a caller's loop does not run.
  EXPECT_EQ(split_message_lines(""), V{});
  // Of two "\r" before the "\n" only the last belongs to the line ending; the other stays part of
  // the line.
  EXPECT_EQ(split_message_lines("x\r\r\n"), (V{"x\r"}));
}

// Both helpers accept a token with or without the prefix, so applying either one twice changes
// nothing: the prefix is neither doubled when added nor required when removed.
TEST(TwitchIrc, PasswordAndDecimal) {
  EXPECT_EQ(irc_password("abc"), "oauth:abc");
  EXPECT_EQ(irc_password("oauth:abc"), "oauth:abc");
  EXPECT_EQ(strip_oauth_prefix("oauth:abc"), "abc");
  EXPECT_EQ(strip_oauth_prefix("abc"), "abc");
  EXPECT_EQ(parse_decimal_u32("+7"), 7u);
  // The largest 32-bit value is accepted and the next one is refused, so an overflow gives no
  // value where wrapping around would give 0.
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_decimal_u32("4294967296"));
  // A minus sign is refused, while one leading plus is allowed as long as digits follow it.
  EXPECT_FALSE(parse_decimal_u32("-100"));
  EXPECT_FALSE(parse_decimal_u32("+"));
  EXPECT_FALSE(parse_decimal_u32(""));
}

}  // namespace
}  // namespace vantorel::twitch
