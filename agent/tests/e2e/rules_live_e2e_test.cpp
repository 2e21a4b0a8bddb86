// Rule changes made through the API on the running agent binary take effect
// on the next chat line, without a restart: a keyword rule added while live
// cuts a clip from the growing recording, and a chat-spike threshold raised
// and lowered again turns the same burst of chat from no spike into one.
#include <gtest/gtest.h>

#include "e2e/clip_rig.hpp"

namespace vantorel::test::clip_e2e {
namespace {

std::vector<std::string> lines_of(const std::string& text, int n, int first = 1) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(text + " " + std::to_string(i));
  return out;
}

TEST(RulesLiveE2E, KeywordRuleAddedWhileLiveCutsAClipOnTheNextLines) {
  ClipRig rig;
  ASSERT_TRUE(rig.configure(
      "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '2'), ('keyword_clip_post_s', '1');"));
  ASSERT_TRUE(rig.go_live());

  // Before the rule: the word is only chat.
  rig.chat({"rhubarb pie", "more rhubarb"});
  ASSERT_TRUE(rig.agent.poll([&] {
    auto s = rig.agent.get_json("/api/stream-stats");
    return s.is_object() && s["twitch"].value("message_count", std::size_t{0}) == 2;
  }));
  auto made = rig.agent.request("POST", "/api/keyword-rules", R"({"pattern":"Rhubarb","min_count":2})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.body, R"({"id":9})");

  rig.chat({"RHUBARB!", "rhubarb again"});
  auto announced = rig.events->wait_for(
      "new-clip", [](const json& clip) { return clip.value("trigger_type", "") == "keyword"; }, kClipLimit);
  ASSERT_TRUE(announced) << rig.agent.log();
  ASSERT_TRUE(rig.agent.poll([&] { return rig.agent.scalar("SELECT COUNT(*) FROM clips") == 1; }));
  auto stored = rig.agent.text("SELECT metadata FROM clips");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored, nullptr, false), json::parse(R"({"count":2,"keyword":"Rhubarb","window_s":10})"))
      << *stored;
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

TEST(RulesLiveE2E, ChatSpikeThresholdChangeDecidesTheNextBurst) {
  ClipRig rig;
  ASSERT_TRUE(rig.configure("UPDATE chat_spike_config SET clip_pre_s = 2, clip_post_s = 1;"));
  ASSERT_TRUE(rig.go_live());
  auto put_threshold = [&](const std::string& threshold) {
    return rig.agent.request("PUT", "/api/chat-spike-config/1",
                             R"({"spike_threshold":)" + threshold +
                                 R"(,"baseline_window_s":120,"cooldown_s":30,"min_baseline_messages":20,)"
                                 R"("enabled":true,"clip_pre_s":2,"clip_post_s":1})");
  };
  auto counted = [&](std::size_t n) {
    return rig.agent.poll([&] {
      auto s = rig.agent.get_json("/api/stream-stats");
      return s.is_object() && s["twitch"].value("message_count", std::size_t{0}) == n;
    });
  };

  // Twenty lines at once against a quiet baseline are a spike of 24x: not
  // one for a threshold of 1000.
  ASSERT_EQ(put_threshold("1000.0").status, 200u);
  rig.chat(lines_of("hello there", 20));
  ASSERT_TRUE(counted(20));
  rig.events->read_for(1500ms);
  EXPECT_EQ(rig.agent.log().find("spike detected"), std::string::npos) << rig.agent.log();

  // Back to 3: the next burst is one (12x over the forty lines of the window).
  ASSERT_EQ(put_threshold("3.0").status, 200u);
  EXPECT_EQ(rig.agent.scalar("SELECT spike_threshold = 3.0 AND cooldown_s = 30 FROM chat_spike_config"), 1);
  rig.chat(lines_of("hello again", 20, 21));
  auto announced = rig.events->wait_for(
      "new-clip", [](const json& clip) { return clip.value("trigger_type", "") == "chat_spike"; }, kClipLimit);
  ASSERT_TRUE(announced) << rig.agent.log();
  EXPECT_NE(rig.agent.log().find("spike detected"), std::string::npos);
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'chat_spike'"), 1);
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test::clip_e2e
