// The chat hub: broadcast semantics, the statistics table and the JSON forms
// of the live records.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "chat_rig.hpp"

namespace vantorel {
namespace {

using test::ChatRig;

// Builds a Kick line with a fixed timestamp and leaves the message id, badges, emotes and colour
// unset. LiveRecordJsonForms depends on both: it compares the whole JSON text, where those fields
// must read null.
LiveChatMessage chat_line(std::string text) {
  LiveChatMessage m;
  m.platform = Platform::Kick;
  m.timestamp = 1700000000123;
  m.username = "user";
  m.display_name = "User";
  m.message = std::move(text);
  return m;
}

// The JSON is compared as one text, so the order of platforms and keys is part of what is tested.
// An empty supporter list must leave its key out altogether instead of writing an empty array.
TEST(ChatHub, FreshTableIsZeroAndHasNoSupporterKey) {
  ChatRig rig;
  StreamStats s = rig.stats();
  EXPECT_EQ(s, StreamStats{});
  EXPECT_EQ(stream_stats_json(s),
            R"({"twitch":{"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0},)"
            R"("youtube":{"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0},)"
            R"("kick":{"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0},)"
            R"("tiktok":{"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0}})");
}

// The second update replaces viewers, followers and the live flag (500 to 200, 10 to 11, true to
// false), while the peak stays at 500. The message count ends at 2, from the two increments alone,
// so nothing of the 3 passed by the first update may remain in it.
TEST(ChatHub, PeakNeverFallsAndOtherPlatformsStayUntouched) {
  ChatRig rig;
  rig.run(rig.hub->update_platform_stats(Platform::Twitch, 500, 10, true, 3));
  rig.run(rig.hub->update_platform_stats(Platform::Twitch, 200, 11, false, 0));
  rig.run(rig.hub->increment_message_count(Platform::Twitch));
  rig.run(rig.hub->increment_message_count(Platform::Twitch));
  StreamStats s = rig.stats();
  EXPECT_EQ(s.twitch.viewers, 200u);
  EXPECT_EQ(s.twitch.peak_viewers, 500u);
  EXPECT_EQ(s.twitch.followers, 11u);
  EXPECT_FALSE(s.twitch.is_live);
  EXPECT_EQ(s.twitch.message_count, 2u);
  EXPECT_EQ(s.youtube, PlatformStats{});
  // Sets likes on a platform that had no update before; its other figures must stay at zero.
  rig.run(rig.hub->set_platform_likes(Platform::TikTok, 77));
  s = rig.stats();
  EXPECT_EQ(s.tiktok.likes, 77u);
  EXPECT_EQ(s.tiktok.viewers, 0u);
}

// Keys must match a platform's lower-case name, so "Twitch" and "other" are passed over without an
// error, and an empty map changes nothing. A figure counts only when it is above the stored peak:
// 80 leaves Kick at 120, while 40 lifts TikTok from 0.
TEST(ChatHub, RaisePeakViewersOnlyTakesLowerCaseKeysAndNeverLowers) {
  ChatRig rig;
  rig.run(rig.hub->update_platform_stats(Platform::Kick, 120, 0, true, 0));
  rig.run(rig.hub->raise_peak_viewers({{"Twitch", 999}, {"other", 5}}));
  rig.run(rig.hub->raise_peak_viewers({}));
  rig.run(rig.hub->raise_peak_viewers({{"kick", 80}, {"tiktok", 40}}));
  StreamStats s = rig.stats();
  EXPECT_EQ(s.twitch.peak_viewers, 0u);
  EXPECT_EQ(s.kick.peak_viewers, 120u);
  EXPECT_EQ(s.tiktok.peak_viewers, 40u);
}

// An unset event id drops its key, but an unset message is written as null. The quote inside the
// user name checks the escaping.
TEST(ChatHub, LiveRecordJsonForms) {
  LivePlatformEvent e;
  e.platform = Platform::YouTube;
  e.timestamp_ms = 42;
  e.event_type = EventType::GiftSubBomb;
  e.username = "a\"b";
  e.display_name = "A";
  e.amount = 5;
  e.sub_plan = SubPlan::Tier1;
  EXPECT_EQ(live_platform_event_json(e),
            R"({"platform":"youtube","timestamp_ms":42,"event_type":"gift_sub_bomb","username":"a\"b",)"
            R"("display_name":"A","amount":5,"message":null,"sub_plan":"Tier1"})");
  // With an id set, the key comes first. The 31 characters compared run just past the platform
  // value, which is enough to fix that order.
  e.id = 7;
  e.message = "hi";
  EXPECT_EQ(live_platform_event_json(e).substr(0, 31), R"({"id":7,"platform":"youtube","t)");
  EXPECT_NE(live_platform_event_json(e).find(R"("message":"hi")"), std::string::npos);

  LiveChatMessage m = chat_line("hello");
  EXPECT_EQ(live_chat_message_json(m),
            R"({"platform":"kick","timestamp":1700000000123,"username":"user","display_name":"User",)"
            R"("message":"hello","is_mod":false,"is_sub":false,"badges":null,"emotes":null,"color":null,)"
            R"("message_id":null})");

  // The supporter key appears, as the last one, once the list has an entry; compare the fresh
  // table above, where it is missing.
  PlatformStats p;
  p.top_supporters = {{"u", "U", 3}};
  EXPECT_EQ(platform_stats_json(p),
            R"({"viewers":0,"followers":0,"is_live":false,"peak_viewers":0,"message_count":0,"likes":0,)"
            R"("top_supporters":[{"username":"u","display_name":"U","action_count":3}]})");
}

TEST(ChatHub, LineWithoutSubscriberIsDroppedNotDeliveredLater) {
  ChatRig rig;
  // Assigning an empty receiver gives up the subscription the rig took in its constructor, which
  // would otherwise hold the line.
  rig.chat_rx = {};  // nobody listens
  rig.hub->publish_chat_message(chat_line("lost"));
  // A receiver sees only what is published after it subscribed, so "lost" must not turn up here,
  // and "seen" must be the first item.
  auto rx = rig.hub->subscribe_chat();
  EXPECT_FALSE(rx.try_recv().has_value());
  rig.hub->publish_chat_message(chat_line("seen"));
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<std::shared_ptr<const LiveChatMessage>>(*item)->message, "seen");
}

// Each case plays its steps in order and counts what the subscriber gets. An echo and a feed line
// are the same line only when both platform and id agree; without an id there is nothing to match,
// so two such echoes both go out.
TEST(ChatHub, TheAgentsOwnLineIsPublishedOnceWhicheverCopyComesFirst) {
  struct Step {
    bool own;  // the agent's echo (else a feed line)
    Platform platform;
    std::optional<std::string> id;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t published;
  };
  const Case cases[] = {
      {"echo, then the feed's copy", {{true, Platform::Kick, "k1"}, {false, Platform::Kick, "k1"}}, 1},
      {"the feed's copy, then the echo", {{false, Platform::Kick, "k1"}, {true, Platform::Kick, "k1"}}, 1},
      {"another line of the feed", {{true, Platform::Kick, "k1"}, {false, Platform::Kick, "k2"}}, 2},
      {"the same id on another platform", {{true, Platform::Kick, "k1"}, {false, Platform::Twitch, "k1"}}, 2},
      {"echoes without an id", {{true, Platform::Kick, std::nullopt}, {true, Platform::Kick, std::nullopt}}, 2},
      // The feed's copy is dropped once; a later line with the id is the platform's own.
      {"the id a third time",
       {{true, Platform::Kick, "k1"}, {false, Platform::Kick, "k1"}, {false, Platform::Kick, "k1"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, because the hub remembers ids: "k1" from one case would otherwise
    // swallow a line of the next.
    ChatRig rig;
    for (const Step& step : c.steps) {
      LiveChatMessage m = chat_line("hello");
      m.platform = step.platform;
      m.message_id = step.id;
      if (step.own)
        rig.hub->publish_own_line(std::move(m));
      else
        rig.hub->publish_chat_message(std::move(m));
    }
    // The count is taken straight after the last publish with no waiting, so it relies on a line
    // being in the receiver's queue when the publish call returns.
    std::size_t published = 0;
    while (rig.chat_rx.try_recv()) ++published;
    EXPECT_EQ(published, c.published);
  }
}

// The queue holds 1024 lines, so the 1025th pushes out line "0". The receiver first gets a Lagged
// item with skipped = 1 and then goes on with the oldest line left, "1".
TEST(ChatHub, SlowChatSubscriberLosesOldestAndIsToldHowMany) {
  ChatRig rig;
  for (int i = 0; i < 1025; ++i) rig.hub->publish_chat_message(chat_line(std::to_string(i)));
  auto first = rig.chat_rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Broadcast<LiveChatMessage>::Lagged>(*first));
  EXPECT_EQ(std::get<Broadcast<LiveChatMessage>::Lagged>(*first).skipped, 1u);
  auto next = rig.chat_rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<std::shared_ptr<const LiveChatMessage>>(*next)->message, "1");
}

// The return value is the number of receivers reached: 1 for the rig's own subscription, 0 after
// it is given up.
TEST(ChatHub, EventPublishReportsReceivers) {
  ChatRig rig;
  LivePlatformEvent e;
  EXPECT_EQ(rig.hub->publish_platform_event(e), 1u);
  rig.events_rx = {};
  EXPECT_EQ(rig.hub->publish_platform_event(e), 0u);
}

// Sorted by count downwards, and equal counts by user name: a (5), c (5), b (2). The list ends at
// three, so d with 1 falls out, and a platform without totals gives an empty list.
TEST(ChatHub, TopSupportersByCountThenUserOrder) {
  SupporterTotals totals;
  totals[Platform::Twitch] = {{"d", {"D", 1}}, {"a", {"A", 5}}, {"c", {"C", 5}}, {"b", {"B", 2}}};
  auto top = lookup_by_platform(totals, Platform::Twitch);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].username, "a");
  EXPECT_EQ(top[1].username, "c");
  EXPECT_EQ(top[2].username, "b");
  EXPECT_EQ(top[0].display_name, "A");
  EXPECT_TRUE(lookup_by_platform(totals, Platform::Kick).empty());
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

using Channel = Watch<std::optional<std::string>>;

// The connectors' first step: an empty channel counts as none, a channel set
// later is taken, and the shutdown flag ends the wait.
TEST(ChannelWait, TakesTheFirstNonEmptyChannelOrStopsAtShutdown) {
  ChatRig rig;
  auto ex = rig.executor();
  // Starts with an empty text, not with no value, to show that both count as having no channel.
  Channel channel(ex, std::string(""));
  Watch<bool> shutdown(ex, false);
  auto rx = channel.subscribe();
  auto stop = shutdown.subscribe();
  // Raised by the callback on a rig thread and read by the test thread, hence atomic.
  std::atomic<int> idle = 0;
  // run() blocks its caller until the coroutine ends, so it goes on a thread of its own and leaves
  // the test thread free to send the channel.
  auto waiting =
      std::async(std::launch::async, [&] { return rig.run(wait_for_channel(rx, stop, "test", [&] { ++idle; })); });
  ASSERT_TRUE(ChatRig::wait_until([&] { return idle.load() == 1; })) << "the wait has begun";
  channel.send(std::string("chan"));
  EXPECT_EQ(waiting.get(), std::optional<std::string>("chan"));
  EXPECT_EQ(idle.load(), 1);

  // Clears the channel first; otherwise the second wait would find "chan" still set and return at
  // once instead of waiting for the shutdown.
  channel.send(std::nullopt);
  auto stopped =
      std::async(std::launch::async, [&] { return rig.run(wait_for_channel(rx, stop, "test", [&] { ++idle; })); });
  ASSERT_TRUE(ChatRig::wait_until([&] { return idle.load() == 2; }));
  shutdown.send(true);
  EXPECT_EQ(stopped.get(), std::nullopt);
}

// With the channel's sender gone no channel can come: the wait ends at the
// shutdown flag and not before (and does not spin meanwhile).
TEST(ChannelWait, ClosedChannelWatchWaitsForTheShutdown) {
  ChatRig rig;
  auto ex = rig.executor();
  Watch<bool> shutdown(ex, false);
  auto stop = shutdown.subscribe();
  // Declared outside the block so that the receiver outlives the channel, which is closed and
  // destroyed at the block's end.
  std::optional<Channel::Receiver> rx;
  {
    Channel channel(ex, std::nullopt);
    rx = channel.subscribe();
    channel.close();
  }
  std::atomic<int> idle = 0;
  auto waiting =
      std::async(std::launch::async, [&] { return rig.run(wait_for_channel(*rx, stop, "test", [&] { ++idle; })); });
  ASSERT_TRUE(ChatRig::wait_until([&] { return idle.load() == 1; })) << "the wait has begun";
  // After 100 ms the wait must still be pending: a closed channel alone may not end it.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  shutdown.send(true);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(idle.load(), 1);
}

}  // namespace
}  // namespace vantorel
