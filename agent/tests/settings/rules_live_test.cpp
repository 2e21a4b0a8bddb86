// Rule writes reaching the running detectors of the server's own state: the
// keyword matcher works on the enabled rules of the table after every write
// (hits of unchanged rules kept), the chat spike detector takes the four
// values of its update, the audio spike and chat hype analyzers and the
// highlight correlation take their row. An id that names no row hands
// nothing over, and zero or negative stored values reach each detector at
// its floor (no wrap, no firing on every line). Also: the start-up load of
// the same rows, the hand-over of every table at once after they changed
// behind the routes, and default voice commands seeded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "clip/engine.hpp"
#include "clip/rule_values.hpp"
#include "db/schema.hpp"
#include "fakes/running_agent.hpp"
#include "live/rule_handover.hpp"
#include "obs/events.hpp"
#include "rules_rig.hpp"
#include "runtime/startup.hpp"

namespace vantorel::test {
namespace {

using rules_rig::RulesRig;

std::vector<KeywordRuleEntry> matcher_rules(AppState& s) {
  std::lock_guard lk(s.clip_engine->keywords_mutex);
  return s.clip_engine->keywords.rules;
}
const KeywordRuleEntry* rule_named(const std::vector<KeywordRuleEntry>& rules, std::string_view pattern) {
  auto it = std::ranges::find(rules, pattern, &KeywordRuleEntry::pattern);
  return it == rules.end() ? nullptr : &*it;
}
std::optional<KeywordMatch> chat_line(AppState& s, std::string_view text, std::int64_t t) {
  std::lock_guard lk(s.clip_engine->keywords_mutex);
  return match_keywords(s.clip_engine->keywords, text, t, KeywordSource::Chat);
}

TEST(RulesLive, KeywordMatcherFollowsEveryWriteOfTheTable) {
  RulesRig rig;
  AppState& s = *rig.srv.state;
  ASSERT_TRUE(matcher_rules(s).empty()) << "the test state loads no rules at start";

  // A new rule: the matcher holds every enabled rule of the table, the new one last.
  ASSERT_EQ(rig.call("POST", "/api/keyword-rules", R"({"pattern":"banana","min_count":2,"source":"chat"})").body,
            R"({"id":9})");
  auto rules = matcher_rules(s);
  ASSERT_EQ(rules.size(), 9u);
  EXPECT_EQ(rules.back().pattern, "banana");
  EXPECT_EQ(rules.back().min_count, 2u);
  EXPECT_EQ(rules.back().source, KeywordSource::Chat);
  const std::int64_t t = 10'000'000;
  EXPECT_FALSE(chat_line(s, "a banana", t));
  auto hit = chat_line(s, "BANANA!", t + 1000);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pattern, "banana");

  // Two hits on an unchanged rule survive the next write; the third fires.
  EXPECT_FALSE(chat_line(s, "clip it", t + 2000));
  EXPECT_FALSE(chat_line(s, "clip it", t + 3000));
  ASSERT_EQ(rig.call("POST", "/api/keyword-rules", R"({"pattern":"cherry"})").status, 200u);
  hit = chat_line(s, "clip it", t + 4000);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pattern, "CLIP IT");
  EXPECT_EQ(hit->count, 3u);

  // Disabled and deleted rules leave the matcher; an edited one is new.
  EXPECT_EQ(rig.call("PUT", "/api/keyword-rules/9", R"({"enabled":false})").status, 200u);
  EXPECT_EQ(rig.call("DELETE", "/api/keyword-rules/1").status, 200u);
  EXPECT_EQ(rig.call("PUT", "/api/keyword-rules/10", R"({"min_count":-4,"window_seconds":-5})").status, 200u);
  rules = matcher_rules(s);
  EXPECT_FALSE(rule_named(rules, "banana"));
  EXPECT_FALSE(rule_named(rules, "CLIP IT"));
  const KeywordRuleEntry* cherry = rule_named(rules, "cherry");
  ASSERT_TRUE(cherry);
  // Stored as sent, taken at the floor: no wrap into a window of 136 years.
  EXPECT_EQ(rig.text("SELECT min_count || ' ' || window_seconds FROM keyword_rules WHERE id = 10"), "-4 -5");
  EXPECT_EQ(cherry->min_count, 1u);
  EXPECT_EQ(cherry->window_seconds, 1u);
  EXPECT_EQ(rules.size(), 8u);
}

TEST(RulesLive, KeywordWritesWithoutARowHandNothingOver) {
  RulesRig rig;
  AppState& s = *rig.srv.state;
  {
    // A set standing in for the start-up load.
    std::lock_guard lk(s.clip_engine->keywords_mutex);
    load_keyword_rules(s.clip_engine->keywords, {{1, "only", false, 1, 10, "both", true}});
  }
  EXPECT_EQ(rig.call("DELETE", "/api/keyword-rules/999").status, 200u);
  EXPECT_EQ(rig.call("PUT", "/api/keyword-rules/999", R"({"min_count":1})").status, 404u);
  EXPECT_EQ(rig.call("PUT", "/api/keyword-rules/2", R"({"min_count":1.5})").status, 422u);
  auto rules = matcher_rules(s);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].pattern, "only");
}

TEST(RulesLive, OlderRuleSetsNeverReplaceNewerOnes) {
  KeywordMatcher m;
  EXPECT_TRUE(load_keyword_rules_if_newer(m, {{1, "new", false, 1, 10, "both", true}}, 7));
  EXPECT_FALSE(load_keyword_rules_if_newer(m, {{1, "old", false, 1, 10, "both", true}}, 6));
  EXPECT_FALSE(load_keyword_rules_if_newer(m, {{1, "same", false, 1, 10, "both", true}}, 7));
  ASSERT_EQ(m.rules.size(), 1u);
  EXPECT_EQ(m.rules[0].pattern, "new");

  RulesRig rig;
  AppState& s = *rig.srv.state;
  ClipEngine& e = *s.clip_engine;
  const ChatSpikeHandover first = chat_spike_handover({5.0, 60, 10, 3}, e);
  const ChatSpikeHandover second = chat_spike_handover({7.0, 90, 20, 4}, e);
  hand_over(s, second);
  hand_over(s, first);  // arrives late
  std::shared_lock lk(e.chat_spike_mutex);
  EXPECT_EQ(e.chat_spike.spike_threshold, 7.0);
  EXPECT_EQ(e.chat_spike.baseline_window_s, 90u);
}

constexpr const char* kSpikeBody =
    R"({"spike_threshold":4.5,"baseline_window_s":60,"cooldown_s":45,"min_baseline_messages":7,"enabled":false,)"
    R"("clip_pre_s":15,"clip_post_s":10})";

TEST(RulesLive, ChatSpikeUpdateSetsTheFourDetectorValuesOnlyWhenARowChanged) {
  RulesRig rig;
  ClipEngine& e = *rig.srv.state->clip_engine;
  {
    std::unique_lock lk(e.chat_spike_mutex);
    e.chat_spike.message_times = {1000, 2000, 3000};
    e.chat_spike.last_spike_ms = 2500;
  }
  // No such row: neither stored nor handed over.
  ASSERT_EQ(rig.call("PUT", "/api/chat-spike-config/2", kSpikeBody).status, 200u);
  {
    std::shared_lock lk(e.chat_spike_mutex);
    EXPECT_EQ(e.chat_spike.spike_threshold, 3.0);
    EXPECT_EQ(e.chat_spike.cooldown_ms, 30000);
  }
  ASSERT_EQ(rig.call("PUT", "/api/chat-spike-config/1", kSpikeBody).status, 200u);
  std::shared_lock lk(e.chat_spike_mutex);
  const ChatSpikeDetector& d = e.chat_spike;
  EXPECT_EQ(d.spike_threshold, 4.5);
  EXPECT_EQ(d.baseline_window_s, 60u);
  EXPECT_EQ(d.cooldown_ms, 45000);
  EXPECT_EQ(d.min_baseline_messages, 7u);
  // The rest of its state stays, the enabled flag included.
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.message_times, (std::deque<std::int64_t>{1000, 2000, 3000}));
  EXPECT_EQ(d.last_spike_ms, 2500);
}

TEST(RulesLive, NonPositiveChatSpikeValuesAreStoredButTheDetectorStaysSound) {
  RulesRig rig;
  ASSERT_EQ(rig.call("PUT", "/api/chat-spike-config/1",
                     R"({"spike_threshold":0,"baseline_window_s":-5,"cooldown_s":-5,"min_baseline_messages":0,)"
                     R"("enabled":true,"clip_pre_s":0,"clip_post_s":-1})")
                .status,
            200u);
  EXPECT_EQ(rig.text("SELECT spike_threshold || ' ' || baseline_window_s || ' ' || cooldown_s || ' ' || "
                     "min_baseline_messages FROM chat_spike_config"),
            "0.0 -5 -5 0");
  ClipEngine& e = *rig.srv.state->clip_engine;
  std::unique_lock lk(e.chat_spike_mutex);
  ChatSpikeDetector& d = e.chat_spike;
  EXPECT_EQ(d.baseline_window_s, 1u);
  EXPECT_EQ(d.cooldown_ms, 1000);
  EXPECT_EQ(d.min_baseline_messages, 1u);
  EXPECT_EQ(d.spike_threshold, 1.5);
  // A steady chat, and then a burst in one moment: no line is a spike.
  int spikes = 0;
  for (std::int64_t i = 0; i < 60; ++i) spikes += record_chat_message(d, 1'000'000 + i * 1000) ? 1 : 0;
  for (int i = 0; i < 40; ++i) spikes += record_chat_message(d, 1'070'000) ? 1 : 0;
  EXPECT_EQ(spikes, 0);
  EXPECT_LE(d.message_times.size(), 41u) << "the one-second window is pruned";
  lk.unlock();

  // A real baseline with a negative cooldown: a burst in one moment triggers once, not on every line.
  ASSERT_EQ(rig.call("PUT", "/api/chat-spike-config/1",
                     R"({"spike_threshold":3.0,"baseline_window_s":120,"cooldown_s":-5,"min_baseline_messages":20,)"
                     R"("enabled":true,"clip_pre_s":0,"clip_post_s":-1})")
                .status,
            200u);
  lk.lock();
  d.message_times.clear();
  d.last_spike_ms = 0;
  spikes = 0;
  for (std::int64_t i = 0; i < 20; ++i) spikes += record_chat_message(d, 2'000'000 + i * 5000) ? 1 : 0;
  for (int i = 0; i < 30; ++i) spikes += record_chat_message(d, 2'100'000) ? 1 : 0;
  EXPECT_EQ(spikes, 1);
}

TEST(RulesLive, AudioRuleUpdateReachesTheAudioSpikeAnalyzer) {
  RulesRig rig;
  AudioSpikeAnalyzer& a = *rig.srv.state->audio_analyzer;
  const char* body =
      R"({"input_name":"Desk Mic","spike_threshold":4.0,"min_energy":0.2,"baseline_window_s":90,"cooldown_s":12,)"
      R"("enabled":false,"clip_pre_s":3,"clip_post_s":2})";
  ASSERT_EQ(rig.call("PUT", "/api/audio-rules/5", body).status, 200u);  // no such rule
  {
    std::lock_guard lk(a.mutex);
    EXPECT_EQ(a.input_name, "Mic/Aux");
    EXPECT_TRUE(a.enabled);
  }
  ASSERT_EQ(rig.call("PUT", "/api/audio-rules/1", body).status, 200u);
  {
    std::lock_guard lk(a.mutex);
    EXPECT_EQ(a.input_name, "Desk Mic");
    EXPECT_FLOAT_EQ(a.spike_threshold, 4.0f);
    EXPECT_FLOAT_EQ(a.min_energy, 0.2f);
    EXPECT_EQ(a.baseline_window_ms, 90000);
    EXPECT_EQ(a.cooldown_ms, 12000);
    EXPECT_FALSE(a.enabled);
  }
  // Zero and negative values: a ratio of 1.5, a one-second baseline and cooldown.
  ASSERT_EQ(rig.call("PUT", "/api/audio-rules/1",
                     R"({"input_name":"Desk Mic","spike_threshold":-2,"min_energy":0,"baseline_window_s":-60,)"
                     R"("cooldown_s":-30,"enabled":true,"clip_pre_s":3,"clip_post_s":2})")
                .status,
            200u);
  std::lock_guard lk(a.mutex);
  EXPECT_FLOAT_EQ(a.spike_threshold, 1.5f);
  EXPECT_EQ(a.baseline_window_ms, 1000);
  EXPECT_EQ(a.cooldown_ms, 1000);
  // An even level never counts as a spike.
  int spikes = 0;
  for (std::int64_t i = 0; i < 100; ++i)
    spikes += add_levels_and_detect(a, {InputLevel{"Desk Mic", 0.3f, 0.3f}}, 5'000'000 + i * 50) ? 1 : 0;
  EXPECT_EQ(spikes, 0);
}

TEST(RulesLive, ChatAnalysisUpdateReachesTheHypeAnalyzer) {
  RulesRig rig;
  ChatHypeAnalyzer& a = *rig.srv.state->chat_analyzer;
  ASSERT_EQ(rig.call("PUT", "/api/chat-analysis-config/1",
                     R"({"window_seconds":5,"emote_threshold":3,"hype_trigger_threshold":0.9,"cooldown_s":20,)"
                     R"("spam_similarity_threshold":0.4,"enabled":false,"clip_pre_s":4,"clip_post_s":1})")
                .status,
            200u);
  {
    std::lock_guard lk(a.mutex);
    EXPECT_EQ(a.window_ms, 5000);
    EXPECT_EQ(a.emote_threshold, 3u);
    EXPECT_FLOAT_EQ(a.hype_trigger_threshold, 0.9f);
    EXPECT_EQ(a.cooldown_ms, 20000);
    EXPECT_FLOAT_EQ(a.spam_similarity_threshold, 0.4f);
    EXPECT_FALSE(a.enabled);
  }
  ASSERT_EQ(rig.call("PUT", "/api/chat-analysis-config/1",
                     R"({"window_seconds":0,"emote_threshold":-1,"hype_trigger_threshold":0.9,"cooldown_s":-20,)"
                     R"("spam_similarity_threshold":0.4,"enabled":true,"clip_pre_s":4,"clip_post_s":1})")
                .status,
            200u);
  {
    std::lock_guard lk(a.mutex);
    EXPECT_EQ(a.window_ms, 1000);
    EXPECT_EQ(a.emote_threshold, 1u);
    EXPECT_EQ(a.cooldown_ms, 1000);
    EXPECT_TRUE(a.enabled);
  }
  // An id without a row hands nothing over.
  ASSERT_EQ(rig.call("PUT", "/api/chat-analysis-config/3",
                     R"({"window_seconds":50,"emote_threshold":9,"hype_trigger_threshold":0.1,"cooldown_s":1,)"
                     R"("spam_similarity_threshold":0.4,"enabled":false,"clip_pre_s":4,"clip_post_s":1})")
                .status,
            200u);
  std::lock_guard lk(a.mutex);
  EXPECT_EQ(a.window_ms, 1000);
  EXPECT_TRUE(a.enabled);
}

TEST(RulesLive, HighlightUpdateSetsTheCorrelationWindowCooldownAndOnState) {
  RulesRig rig;
  ClipEngine& e = *rig.srv.state->clip_engine;
  auto correlation = [&] {
    std::lock_guard lk(e.live_mutex);
    return std::tuple{e.highlight_window_ms, e.highlight_cooldown_ms, e.highlight_enabled};
  };
  EXPECT_EQ(correlation(), std::tuple(std::int64_t{15000}, std::int64_t{90000}, true));
  ASSERT_EQ(rig.call("PUT", "/api/highlight-rules/1", R"({"window_seconds":4,"enabled":false})").status, 200u);
  EXPECT_EQ(correlation(), std::tuple(std::int64_t{4000}, std::int64_t{90000}, false));
  ASSERT_EQ(rig.call("PUT", "/api/highlight-rules/1", R"({"cooldown_seconds":-9,"enabled":true})").status, 200u);
  EXPECT_EQ(correlation(), std::tuple(std::int64_t{4000}, std::int64_t{0}, true));
  ASSERT_EQ(rig.call("PUT", "/api/highlight-rules/8", R"({"window_seconds":60})").status, 200u);  // no row 8
  EXPECT_EQ(correlation(), std::tuple(std::int64_t{4000}, std::int64_t{0}, true));
}

// Tables changed behind the rule routes (as a restore replaces them) reach
// every detector in one hand-over, the chat spike's on switch included; a
// table that cannot be read leaves its detector as it is and the others
// still take theirs.
TEST(RulesLive, TablesChangedBehindTheRoutesReachEveryDetectorInOneHandover) {
  RulesRig rig;
  AppState& s = *rig.srv.state;
  auto hand_over_all = [&] {
    auto conn = open_state_db(s);
    hand_over(s, read_all_rules_handover(conn, *s.clip_engine));
  };
  rig.exec(
      "INSERT INTO keyword_rules (pattern, min_count, source) VALUES ('restored', 1, 'chat');"
      "UPDATE chat_spike_config SET spike_threshold = 6, cooldown_s = 45, enabled = 0;"
      "UPDATE audio_rules SET input_name = 'Desk Mic', cooldown_s = 12;"
      "UPDATE chat_analysis_config SET window_seconds = 5, enabled = 0;"
      "UPDATE highlight_rules SET window_seconds = 4, cooldown_seconds = 20, enabled = 0;");
  hand_over_all();
  EXPECT_TRUE(rule_named(matcher_rules(s), "restored"));
  EXPECT_TRUE(chat_line(s, "restored!", 10'000'000));
  {
    std::shared_lock lk(s.clip_engine->chat_spike_mutex);
    EXPECT_FALSE(s.clip_engine->chat_spike.enabled);
    EXPECT_EQ(s.clip_engine->chat_spike.cooldown_ms, 45000);
  }
  {
    std::lock_guard lk(s.audio_analyzer->mutex);
    EXPECT_EQ(s.audio_analyzer->input_name, "Desk Mic");
    EXPECT_EQ(s.audio_analyzer->cooldown_ms, 12000);
  }
  {
    std::lock_guard lk(s.chat_analyzer->mutex);
    EXPECT_EQ(s.chat_analyzer->window_ms, 5000);
    EXPECT_FALSE(s.chat_analyzer->enabled);
  }
  {
    std::lock_guard lk(s.clip_engine->live_mutex);
    EXPECT_EQ(std::tuple(s.clip_engine->highlight_window_ms, s.clip_engine->highlight_cooldown_ms,
                         s.clip_engine->highlight_enabled),
              std::tuple(std::int64_t{4000}, std::int64_t{20000}, false));
  }

  // A keyword row the reader refuses: the matcher keeps its rules, the
  // other detectors take their new rows.
  rig.exec(
      "INSERT INTO keyword_rules (pattern, min_count) VALUES ('broken', 'many');"
      "UPDATE chat_spike_config SET enabled = 1; UPDATE audio_rules SET input_name = 'Other Mic';");
  hand_over_all();
  EXPECT_TRUE(rule_named(matcher_rules(s), "restored"));
  EXPECT_FALSE(rule_named(matcher_rules(s), "broken"));
  {
    std::shared_lock lk(s.clip_engine->chat_spike_mutex);
    EXPECT_TRUE(s.clip_engine->chat_spike.enabled);
  }
  std::lock_guard lk(s.audio_analyzer->mutex);
  EXPECT_EQ(s.audio_analyzer->input_name, "Other Mic");
}

// The start-up load reads the same rows and takes the same floors.
TEST(RulesLive, StartupLoadTakesTheStoredRowsAtTheirFloors) {
  RulesRig rig;
  rig.exec(
      "UPDATE highlight_rules SET window_seconds = 7, cooldown_seconds = 40, enabled = 0;"
      "UPDATE chat_spike_config SET baseline_window_s = -3, cooldown_s = -1, min_baseline_messages = 5000000000;"
      "UPDATE keyword_rules SET min_count = 0, window_seconds = -10 WHERE id = 1;"
      "UPDATE audio_rules SET baseline_window_s = 9223372036854775807;");
  auto engine = make_clip_engine(rig.srv.state->db_path, "", "", 30, 10);
  AudioSpikeAnalyzer audio;
  ChatHypeAnalyzer chat;
  auto conn = open_state_db(*rig.srv.state);
  apply_startup_rules(conn, *engine, audio, chat);
  EXPECT_EQ(engine->highlight_window_ms, 7000);
  EXPECT_EQ(engine->highlight_cooldown_ms, 40000);
  EXPECT_FALSE(engine->highlight_enabled);
  EXPECT_EQ(engine->chat_spike.baseline_window_s, 1u);
  EXPECT_EQ(engine->chat_spike.cooldown_ms, 1000);
  EXPECT_EQ(engine->chat_spike.min_baseline_messages, std::numeric_limits<std::uint32_t>::max());
  ASSERT_FALSE(engine->keywords.rules.empty());
  EXPECT_EQ(engine->keywords.rules[0].min_count, 1u);
  EXPECT_EQ(engine->keywords.rules[0].window_seconds, 1u);
  EXPECT_GT(audio.baseline_window_ms, 0) << "no overflow into a negative window";
}

// The seeded highlight row equals the correlation's own defaults, so a
// database without changes behaves as before.
TEST(RulesLive, SeededHighlightRowEqualsTheFixedDefaults) {
  RulesRig rig;
  auto engine = make_clip_engine(rig.srv.state->db_path, "", "", 30, 10);
  const auto before = std::tuple{engine->highlight_window_ms, engine->highlight_cooldown_ms, engine->highlight_enabled};
  AudioSpikeAnalyzer audio;
  ChatHypeAnalyzer chat;
  auto conn = open_state_db(*rig.srv.state);
  apply_startup_rules(conn, *engine, audio, chat);
  EXPECT_EQ(std::tuple(engine->highlight_window_ms, engine->highlight_cooldown_ms, engine->highlight_enabled), before);
}

TEST(VoiceCommandSeed, DeletedDefaultsStayDeletedWhenTheDatabaseOpensAgain) {
  TempDir dir;
  const auto path = dir / "vantorel.db";
  {
    auto db = db::init_database(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute("DELETE FROM voice_commands WHERE phrase IN ('clip that', 'note this')"));
    ASSERT_TRUE(db->execute("INSERT INTO voice_commands (phrase, action) VALUES ('my own', 'note')"));
  }
  for (int start = 0; start < 2; ++start) {
    auto db = db::init_database(path);
    ASSERT_TRUE(db) << db.error().message;
    auto phrases = db->query_value<std::string>(
        "SELECT group_concat(phrase, ',') FROM (SELECT phrase FROM voice_commands ORDER BY id)");
    ASSERT_TRUE(phrases && *phrases);
    EXPECT_EQ(**phrases, "clip it,save that,mark this,my own");
  }
}

// Through the agent binary: a default deleted with the route is still gone
// after the next start on the same data directory.
TEST(VoiceCommandSeed, TwoAgentStartsOnOneDatabaseFile) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  auto listed = agent.get_json("/api/voice-commands");
  ASSERT_EQ(listed.size(), 5u) << listed.dump();
  ASSERT_EQ(listed[0]["phrase"], "clip that");
  EXPECT_EQ(agent.request("DELETE", "/api/voice-commands/1").status, 200u);
  EXPECT_EQ(agent.request("POST", "/api/voice-commands", R"({"phrase":"bookmark","action":"note"})").body,
            R"({"id":6})");
  ASSERT_EQ(agent.stop(), std::optional<int>(0));

  ASSERT_TRUE(agent.start()) << agent.log();
  listed = agent.get_json("/api/voice-commands");
  std::vector<std::string> phrases;
  for (const auto& c : listed) phrases.push_back(c["phrase"]);
  EXPECT_EQ(phrases, (std::vector<std::string>{"clip it", "save that", "mark this", "note this", "bookmark"}));
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test
