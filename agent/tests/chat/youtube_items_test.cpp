// YouTube live-chat actions to live records: text runs and emoji, badges,
// time stamps, paid messages and stickers, memberships, gifted memberships.
#include <gtest/gtest.h>

#include "chat/youtube_items.hpp"

namespace vantorel::youtube {
namespace {

using json = nlohmann::json;
// The fallback time in milliseconds. It differs from the stamps used in the items, so a result
// shows whether the item's own time or the fallback was taken.
constexpr std::int64_t kNow = 1700000999000;

// Builds the nesting addChatItemAction, item, renderer. The renderer key selects how the item is
// mapped; nlohmann reads the braced pairs of string and value as objects.
json action_with(const std::string& renderer_key, json renderer) {
  return json{{"addChatItemAction", {{"item", {{renderer_key, std::move(renderer)}}}}}};
}

// With the default null the authorBadges key is left out altogether instead of being set to null.
// The stamp is a string of microseconds, as the mapper expects.
json text_renderer(json runs, json badges = nullptr) {
  json r = {{"authorName", {{"simpleText", "Alice"}}},
            {"message", {{"runs", std::move(runs)}}},
            {"timestampUsec", "1700000000123456"},
            {"id", "msg-1"}};
  if (!badges.is_null()) r["authorBadges"] = std::move(badges);
  return r;
}

// The name serves twice: it is printed on failure and, once cleaned, becomes part of the test's
// name.
struct RunsCase {
  const char* name;
  const char* runs;  // JSON
  const char* text;
};

class RunsTable : public ::testing::TestWithParam<RunsCase> {};

// Malformed JSON in the table makes parse throw, which fails that case rather than skipping it.
TEST_P(RunsTable, Text) {
  json runs = json::parse(GetParam().runs);
  EXPECT_EQ(runs_to_text(&runs), GetParam().text) << GetParam().name;
}

// A custom emoji with a thumbnail becomes [yt-emote|name|url]; without one the bare name remains.
// Custom names lose their colons, so ":wave:" gives "wave", while a standard emoji keeps ":x:". A
// shortcut list whose entry is not a string leads to the id and not to the search term, and "?"
// stands in when there is no name at all.
INSTANTIATE_TEST_SUITE_P(
    YouTube, RunsTable,
    ::testing::Values(
        RunsCase{"text and standard emoji",
                 R"([{"text":"hi "},{"emoji":{"emojiId":"😀","isCustomEmoji":false,"shortcuts":[":grin:"]}}])", "hi 😀"},
        RunsCase{"standard emoji without id uses shortcut", R"([{"emoji":{"shortcuts":[":x:"]}}])", ":x:"},
        RunsCase{"custom emoji with thumbnail",
                 R"([{"emoji":{"isCustomEmoji":true,"emojiId":"UC/1","shortcuts":[":wave:"],)"
                 R"("image":{"thumbnails":[{"url":"https://e/w.png"}]}}}])",
                 "[yt-emote|wave|https://e/w.png]"},
        RunsCase{"custom emoji without thumbnail", R"([{"emoji":{"isCustomEmoji":true,"shortcuts":[":wave:"]}}])",
                 "wave"},
        RunsCase{"custom emoji without any name",
                 R"([{"emoji":{"isCustomEmoji":true,"image":{"thumbnails":[{"url":"u"}]}}}])", "[yt-emote|?|u]"},
        RunsCase{"numeric shortcut falls back to id, not search term",
                 R"([{"emoji":{"isCustomEmoji":true,"shortcuts":[5],"searchTerms":["st"],"emojiId":"eid"}}])", "eid"},
        RunsCase{"search term when no shortcuts",
                 R"([{"emoji":{"isCustomEmoji":true,"searchTerms":[":st:"],"emojiId":"eid"}}])", "st"},
        RunsCase{"non-text text with emoji", R"([{"text":5,"emoji":{"emojiId":"E"}}])", "E"},
        RunsCase{"non-text text alone", R"([{"text":5}])", ""}, RunsCase{"not a list", R"({"text":"x"})", ""},
        RunsCase{"elements that are not objects", R"(["x",1,{"text":"y"}])", "y"}),
    [](const auto& info) {
      // GoogleTest does not accept spaces or punctuation in parameter names, so they become
      // underscores; two names must not become equal that way. The cast is needed because isalnum
      // is undefined for negative char values.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(YouTubeItems, TextMessageWithBadges) {
  // The owner icon sets is_mod, and the mere presence of customThumbnail, even empty, marks a
  // member and sets is_sub. The arrays are spelled out because nested braces alone could be taken
  // for an object.
  json badges = json::array({{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "OWNER"}}}}}},
                             {{"liveChatAuthorBadgeRenderer", {{"customThumbnail", json::object()}}}}});
  auto r = map_youtube_action(
      action_with("liveChatTextMessageRenderer", text_renderer(json::array({{{"text", "hey"}}}), badges)), kNow);
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.event);
  const LiveChatMessage& m = *r.message;
  EXPECT_EQ(m.platform, Platform::YouTube);
  EXPECT_EQ(m.username, "Alice");
  EXPECT_EQ(m.display_name, "Alice");
  EXPECT_EQ(m.message, "hey");
  // 1700000000123456 microseconds divided by 1000, with the remainder of 456 dropped.
  EXPECT_EQ(m.timestamp, 1700000000123);
  EXPECT_TRUE(m.is_mod);
  EXPECT_TRUE(m.is_sub);
  EXPECT_EQ(m.badges, "owner/1,member/1");
  EXPECT_EQ(m.message_id, "msg-1");
  EXPECT_FALSE(m.emotes);
  EXPECT_FALSE(m.color);
}

TEST(YouTubeItems, OtherBadgeIconGivesNoFlagsAndNoBadges) {
  // The verified icon maps to no badge, and the bare string must be skipped without an error. With
  // nothing mapped, badges stays unset instead of holding an empty string.
  json badges = json::array({{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "VERIFIED"}}}}}}, "junk"});
  auto r = map_youtube_action(
      action_with("liveChatTextMessageRenderer", text_renderer(json::array({{{"text", "x"}}}), badges)), kNow);
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.message->is_mod);
  EXPECT_FALSE(r.message->is_sub);
  EXPECT_FALSE(r.message->badges);
}

TEST(YouTubeItems, EmptyTextIsNotPublished) {
  // An empty list of runs gives an empty text, and that suppresses the message. The next two
  // inputs have no usable item and must be ignored without throwing.
  auto r = map_youtube_action(action_with("liveChatTextMessageRenderer", text_renderer(json::array())), kNow);
  EXPECT_FALSE(r.message);
  EXPECT_FALSE(map_youtube_action(json{{"other", 1}}, kNow).message);
  EXPECT_FALSE(map_youtube_action(json{{"addChatItemAction", {{"item", "x"}}}}, kNow).message);
}

TEST(YouTubeItems, TimeStamps) {
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "1700000000123456"}}, kNow), 1700000000123);
  // Division truncates towards zero: -1500 gives -1, where rounding down would give -2.
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "-1500"}}, kNow), -1);
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "+2000"}}, kNow), 2);
  // The stamp must be a string; the same value as a JSON number falls back to kNow.
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", 1700000000123456}}, kNow), kNow);
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", ""}}, kNow), kNow);
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "-"}}, kNow), kNow);
  // This value exceeds the range of a signed 64-bit integer, so the fallback is used instead of a
  // wrapped or clamped time.
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "99999999999999999999"}}, kNow), kNow);
  // One trailing letter rejects the whole stamp; the leading 12 is not used.
  EXPECT_EQ(item_timestamp_ms(json{{"timestampUsec", "12a"}}, kNow), kNow);
  EXPECT_EQ(item_timestamp_ms(json::object(), kNow), kNow);
}

// The amount is in hundredths of the currency unit, also for currencies written without decimals:
// "¥1,000" is 100000.
struct AmountCase {
  const char* text;
  std::uint32_t amount;
};

class AmountTable : public ::testing::TestWithParam<AmountCase> {};

TEST_P(AmountTable, Hundredths) {
  EXPECT_EQ(parse_purchase_amount(std::string_view(GetParam().text)), GetParam().amount) << GetParam().text;
}

// A last separator followed by three digits groups thousands, so "CA$12,345" is 1234500; one or
// two digits make it the decimal mark, so "€1,5" is 150 and "1.234,56 €" is 123456. Text that
// gives no valid number yields 0, and a price too large for 32 bits is held at 4294967295.
INSTANTIATE_TEST_SUITE_P(YouTube, AmountTable,
                         ::testing::Values(AmountCase{"$5.00", 500}, AmountCase{"¥1,000", 100000},
                                           AmountCase{"1,50 €", 150}, AmountCase{"€1,5", 150},
                                           AmountCase{"1.234,56 €", 123456}, AmountCase{"$1,000.50", 100050},
                                           AmountCase{"CA$12,345", 1234500}, AmountCase{"free", 0},
                                           AmountCase{"$19.99", 1999}, AmountCase{"", 0}, AmountCase{"1.2.3", 0},
                                           AmountCase{"$99999999999", 4294967295u}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(YouTubeItems, NoPriceTextIsZero) { EXPECT_EQ(parse_purchase_amount(std::nullopt), 0u); }

TEST(YouTubeItems, PaidMessageAndSticker) {
  // The item has no id, which is why the event's id is expected to be unset. Its stamp of 5000000
  // microseconds becomes 5000 milliseconds.
  json paid = {{"authorName", {{"simpleText", "Bob"}}},
               {"purchaseAmountText", {{"simpleText", "$5.00"}}},
               {"message", {{"runs", json::array({{{"text", "gg"}}})}}},
               {"timestampUsec", "5000000"}};
  auto r = map_youtube_action(action_with("liveChatPaidMessageRenderer", paid), kNow);
  ASSERT_TRUE(r.event);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(r.event->event_type, EventType::Bits);
  EXPECT_EQ(r.event->amount, 500u);
  EXPECT_EQ(r.event->message, "gg");
  EXPECT_EQ(r.event->sub_plan, SubPlan::Unknown);
  EXPECT_EQ(r.event->timestamp_ms, 5000);
  EXPECT_EQ(r.event->username, "Bob");
  EXPECT_EQ(r.event->display_name, "Bob");
  EXPECT_FALSE(r.event->id);

  // Without a message the field stays unset, unlike a gift announcement without text, which yields
  // an empty string.
  paid.erase("message");
  auto without_runs = map_youtube_action(action_with("liveChatPaidMessageRenderer", paid), kNow);
  ASSERT_TRUE(without_runs.event);
  EXPECT_FALSE(without_runs.event->message);

  // The sticker carries no stamp, so its event takes kNow.
  json sticker = {{"authorName", {{"simpleText", "Cy"}}}, {"purchaseAmountText", {{"simpleText", "¥1,000"}}}};
  auto s = map_youtube_action(action_with("liveChatPaidStickerRenderer", sticker), kNow);
  ASSERT_TRUE(s.event);
  EXPECT_EQ(s.event->amount, 100000u);
  EXPECT_FALSE(s.event->message);
  EXPECT_EQ(s.event->timestamp_ms, kNow);
}

TEST(YouTubeItems, MembershipAndGifts) {
  // An author alone is enough for a membership event; the amount is then 1 and the plan Tier1.
  auto m = map_youtube_action(action_with("liveChatMembershipItemRenderer", {{"authorName", {{"simpleText", "Dee"}}}}),
                              kNow);
  ASSERT_TRUE(m.event);
  EXPECT_EQ(m.event->event_type, EventType::Sub);
  EXPECT_EQ(m.event->sub_plan, SubPlan::Tier1);
  EXPECT_EQ(m.event->amount, 1u);
  EXPECT_FALSE(m.event->message);

  // In a gift announcement the stamp lies in the renderer, while author and text lie in the nested
  // header. Null runs leave primaryText out.
  auto gift = [](json runs) {
    json header = {{"authorName", {{"simpleText", "Eve"}}}};
    if (!runs.is_null()) header["primaryText"] = {{"runs", runs}};
    return action_with("liveChatSponsorshipsGiftPurchaseAnnouncementRenderer",
                       {{"timestampUsec", "3000"}, {"header", {{"liveChatSponsorshipsHeaderRenderer", header}}}});
  };
  // The count stands in a run of its own here, so the runs have to be joined before the number is
  // looked for.
  auto g5 = map_youtube_action(
      gift(json::array({{{"text", "Sent "}}, {{"text", "5"}}, {{"text", " gift memberships"}}})), kNow);
  ASSERT_TRUE(g5.event);
  EXPECT_EQ(g5.event->event_type, EventType::GiftSub);
  EXPECT_EQ(g5.event->amount, 5u);
  EXPECT_EQ(g5.event->sub_plan, SubPlan::Tier1);
  EXPECT_EQ(g5.event->message, "Sent 5 gift memberships");
  EXPECT_EQ(g5.event->timestamp_ms, 3);
  EXPECT_EQ(map_youtube_action(gift(json::array({{{"text", "gifted 20 memberships"}}})), kNow).event->amount, 20u);
  // The wording is matched without regard to case.
  EXPECT_EQ(map_youtube_action(gift(json::array({{{"text", "GIFTED 3"}}})), kNow).event->amount, 3u);
  EXPECT_EQ(map_youtube_action(gift(json::array({{{"text", "gifted memberships"}}})), kNow).event->amount, 1u);
  // A count that does not fit falls back to 1, the same as a missing one; it is not clamped as
  // prices are.
  EXPECT_EQ(map_youtube_action(gift(json::array({{{"text", "gifted 99999999999"}}})), kNow).event->amount, 1u);
  auto no_runs = map_youtube_action(gift(nullptr), kNow);
  ASSERT_TRUE(no_runs.event);
  EXPECT_EQ(no_runs.event->message, "");
  EXPECT_EQ(no_runs.event->amount, 1u);
  // Without the header there is no author, so no event is made.
  EXPECT_FALSE(
      map_youtube_action(action_with("liveChatSponsorshipsGiftPurchaseAnnouncementRenderer", json::object()), kNow)
          .event);
}

TEST(YouTubeItems, ItemLookedAtTwice) {
  // Message and event are looked up separately, so one item holding two renderers can give both.
  json item = {{"liveChatTextMessageRenderer", text_renderer(json::array({{{"text", "both"}}}))},
               {"liveChatPaidMessageRenderer",
                {{"authorName", {{"simpleText", "Bob"}}}, {"purchaseAmountText", {{"simpleText", "$1.00"}}}}}};
  auto r = map_youtube_action(json{{"addChatItemAction", {{"item", item}}}}, kNow);
  EXPECT_TRUE(r.message);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->amount, 100u);

  // The missing author removes the chat message alone; the paid renderer has its own author and
  // still gives its event.
  item["liveChatTextMessageRenderer"].erase("authorName");
  r = map_youtube_action(json{{"addChatItemAction", {{"item", item}}}}, kNow);
  EXPECT_FALSE(r.message);
  EXPECT_TRUE(r.event);

  // The paid renderer decides even when it lacks its price; later kinds are not tried.
  json decided = {{"liveChatPaidMessageRenderer", {{"authorName", {{"simpleText", "Bob"}}}}},
                  {"liveChatMembershipItemRenderer", {{"authorName", {{"simpleText", "Bob"}}}}}};
  EXPECT_FALSE(map_youtube_action(json{{"addChatItemAction", {{"item", decided}}}}, kNow).event);
}

}  // namespace
}  // namespace vantorel::youtube
