// The clip engine's detectors and state, driven by message times and levels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "clip/trigger.hpp"
#include "model/json.hpp"
#include "model/live.hpp"
#include "model/records.hpp"
#include "obs/events.hpp"

namespace vantorel {
namespace {

// ---------------------------------------------------------------------------
// Chat spike detector

TEST(ChatSpike, WorkedExampleFiresAtExactlyTheThresholdThenCoolsDown) {
  ChatSpikeDetector d;
  const std::int64_t t0 = 1'000'000'000;
  std::optional<ChatSpike> last;
  // 210 messages spread over 115 s, then 30 within the last 5 s: 240 in the window.
  for (int i = 0; i < 210; ++i) last = record_chat_message(d, t0 + i * 115000 / 210);
  EXPECT_FALSE(last) << "a steady chat is no spike";
  const std::int64_t burst = t0 + 115000;
  for (int i = 0; i < 30; ++i) last = record_chat_message(d, burst + i * 160);
  ASSERT_TRUE(last);
  EXPECT_DOUBLE_EQ(last->baseline, 2.0);
  EXPECT_DOUBLE_EQ(last->rate, 6.0);
  EXPECT_DOUBLE_EQ(last->ratio, 3.0);
  EXPECT_EQ(d.last_spike_ms, burst + 29 * 160);
  // The cooldown counts from the spike's message time.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(record_chat_message(d, burst + 29 * 160 + 100 + i * 10));
}

TEST(ChatSpike, BelowTheMinimumOrDisabledNeverSpikes) {
  struct Case {
    std::uint32_t min_messages;
    bool enabled;
    bool spikes;
  } cases[] = {{20, true, true}, {60, true, false}, {20, false, false}};
  for (const auto& c : cases) {
    ChatSpikeDetector d;
    d.min_baseline_messages = c.min_messages;
    d.enabled = c.enabled;
    bool any = false;
    // 10 quiet messages over 100 s, then a burst of 40 within 4 s: 50 in the window.
    for (int i = 0; i < 10; ++i) any |= record_chat_message(d, 100000 + i * 10000).has_value();
    for (int i = 0; i < 40; ++i) any |= record_chat_message(d, 200000 + i * 100).has_value();
    EXPECT_EQ(any, c.spikes) << c.min_messages << " " << c.enabled;
    EXPECT_EQ(d.message_times.size(), 50u) << "the times are kept either way";
  }
}

TEST(ChatSpike, ANewWindowPrunesWithTheNextMessage) {
  ChatSpikeDetector d;
  for (int i = 0; i < 100; ++i) record_chat_message(d, 1000 + i * 1000);  // 1 s .. 100 s
  d.baseline_window_s = 60;
  EXPECT_EQ(d.message_times.size(), 100u);
  record_chat_message(d, 101000);
  EXPECT_EQ(d.message_times.front(), 41000);
}

TEST(ChatSpike, LateTimesAreCountedWherePruningLeavesThem) {
  ChatSpikeDetector d;
  d.baseline_window_s = 10;
  for (std::int64_t t : {10000, 15000, 30000, 14000, 31000}) record_chat_message(d, t);
  // 10000 and 15000 were pruned; the late 14000 sits behind 30000 until it reaches the front.
  EXPECT_EQ(d.message_times, (std::deque<std::int64_t>{30000, 14000, 31000}));
  EXPECT_DOUBLE_EQ(chat_rates(d, 31000).chat_rate, 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(chat_rates(d, 19000).chat_rate, 3.0 / 5.0);
  record_chat_message(d, 45000);
  EXPECT_EQ(d.message_times, (std::deque<std::int64_t>{45000}));
  EXPECT_TRUE(d.times_sorted);
  EXPECT_DOUBLE_EQ(chat_rates(d, 45000).chat_rate, 1.0 / 5.0);
}

// ---------------------------------------------------------------------------
// Keyword matcher with the seeded rules

KeywordMatcher seeded_matcher() {
  std::vector<model::KeywordRule> rows;
  std::int64_t id = 1;
  rows.push_back({id++, "CLIP IT", false, 3, 10, "both", true});
  for (const char* p : {"CLIP", "POG", "POGGERS", "LUL", "OMEGALUL", "KEKW"})
    rows.push_back({id++, p, false, 5, 10, "both", true});
  rows.push_back({id++, "disabled", false, 1, 10, "both", false});
  KeywordMatcher m;
  load_keyword_rules(m, rows);
  return m;
}

TEST(Keywords, ThreeClipItIn10sGiveOneMatchAndAFourthNone) {
  KeywordMatcher m = seeded_matcher();
  ASSERT_EQ(m.rules.size(), 7u) << "disabled rules are left out";
  const std::int64_t t = 5'000'000;
  EXPECT_FALSE(match_keywords(m, "clip it", t, KeywordSource::Chat));
  EXPECT_FALSE(match_keywords(m, "Clip It!", t + 3000, KeywordSource::Chat));
  auto hit = match_keywords(m, "CLIP IT now", t + 6000, KeywordSource::Chat);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pattern, "CLIP IT");
  EXPECT_EQ(hit->count, 3u);
  EXPECT_EQ(hit->window_seconds, 10u);
  EXPECT_FALSE(match_keywords(m, "clip it", t + 7000, KeywordSource::Chat));
  // The firing text added no hit to "CLIP"; the two earlier ones did.
  EXPECT_EQ(m.hits[1].times.size(), 3u);
}

TEST(Keywords, SourcesLengthsWindowsAndUnicodeCase) {
  std::vector<model::KeywordRule> rows = {
      {1, "voiceonly", false, 1, 10, "voice", true}, {2, "chatonly", false, 1, 10, "chat", true},
      {3, "ÉTÉ", false, 1, 10, "both", true},        {4, "Exact", true, 1, 10, "both", true},
      {5, "", false, 1, 10, "both", true},           {6, "pair", false, 2, 10, "both", true},
  };
  KeywordMatcher m;
  load_keyword_rules(m, rows);
  struct Case {
    const char* text;
    std::int64_t t;
    KeywordSource source;
    const char* fires;  // nullptr: nothing
  } cases[] = {
      {"VOICEONLY", 100000, KeywordSource::Chat, nullptr},
      {"VOICEONLY", 100000, KeywordSource::Voice, "voiceonly"},
      {"chatonly", 100000, KeywordSource::Voice, nullptr},
      {"un été chaud", 100000, KeywordSource::Chat, "ÉTÉ"},
      {"exact", 100000, KeywordSource::Chat, nullptr},
      {"so Exact", 100000, KeywordSource::Chat, "Exact"},
      {"pair", 100000, KeywordSource::Chat, nullptr},
      {"pair", 111000, KeywordSource::Voice, nullptr},  // the first hit left the window
      {"pair", 115000, KeywordSource::Chat, "pair"},    // chat and voice count together
  };
  for (const auto& c : cases) {
    auto hit = match_keywords(m, c.text, c.t, c.source);
    if (c.fires) {
      ASSERT_TRUE(hit) << c.text;
      EXPECT_EQ(hit->pattern, c.fires);
    } else {
      EXPECT_FALSE(hit) << c.text;
    }
  }
  // A rule with count 1 fires again only after 30 s.
  EXPECT_FALSE(match_keywords(m, "so Exact", 129999, KeywordSource::Chat));
  EXPECT_TRUE(match_keywords(m, "so Exact", 130000, KeywordSource::Chat));
  // A pattern longer than the text never matches.
  EXPECT_FALSE(match_keywords(m, "ÉT", 200000, KeywordSource::Chat));
}

// A reload hands each rule's hits to the first equal rule of the new set
// that has none yet: equal is the same pattern, counts, case and source, so
// overlapping patterns, case variants and duplicates are told apart.
TEST(Keywords, AReloadKeepsTheHitsOfExactlyTheUnchangedRules) {
  const std::vector<model::KeywordRule> before = {
      {1, "pog", false, 3, 10, "both", true}, {2, "POGGERS", false, 3, 10, "both", true},
      {3, "pog", false, 3, 10, "both", true}, {4, "Pog", true, 3, 10, "both", true},
      {5, "été", false, 3, 10, "chat", true}, {6, "pog", false, 3, 10, "voice", true},
      {7, "pog", false, 4, 10, "both", true}, {8, "pog", false, 3, 20, "both", true},
      {9, "ÉTÉ", true, 1, 10, "both", true},
  };
  KeywordMatcher m;
  load_keyword_rules(m, before);
  const std::int64_t t = 1'000'000;
  // Unicode case: the lower-cased line matches "été"; the case-sensitive
  // "ÉTÉ" matches the line as written and fires at once.
  auto first = match_keywords(m, "POGGERS ÉTÉ", t, KeywordSource::Chat);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pattern, "ÉTÉ");
  EXPECT_FALSE(match_keywords(m, "Pog", t + 1000, KeywordSource::Chat));
  const std::vector<std::size_t> hits_before = {2, 1, 2, 1, 1, 0, 2, 2, 0};
  for (std::size_t i = 0; i < hits_before.size(); ++i) EXPECT_EQ(m.hits[i].times.size(), hits_before[i]) << i;

  struct Case {
    model::KeywordRule rule;
    std::size_t hits;
    std::int64_t last_fire_ms;
  };
  const Case after[] = {
      {{20, "new", false, 3, 10, "both", true}, 0, 0},     {{21, "pog", false, 3, 10, "both", true}, 2, 0},  // rule 1's
      {{22, "pog", false, 3, 10, "both", false}, 0, 0},     // disabled: left out, takes nothing
      {{23, "POGGERS", false, 4, 10, "both", true}, 0, 0},  // another count
      {{24, "ÉTÉ", true, 1, 10, "both", true}, 0, t},       // fired: no hits, its last firing kept
      {{25, "pog", false, 3, 10, "both", true}, 2, 0},      // rule 3's
      {{26, "pog", false, 3, 10, "both", true}, 0, 0},      // a third equal rule: none left
      {{27, "pog", true, 3, 10, "both", true}, 0, 0},       // case-sensitive "pog" is not "Pog"
      {{28, "Pog", true, 3, 10, "both", true}, 1, 0},       // rule 4's
      {{29, "été", false, 3, 10, "voice", true}, 0, 0},     // another source
      {{30, "pog", false, 3, 20, "both", true}, 2, 0},      // rule 8's
  };
  std::vector<model::KeywordRule> rows;
  for (const Case& c : after) rows.push_back(c.rule);
  load_keyword_rules(m, rows);
  ASSERT_EQ(m.rules.size(), std::size(after) - 1);
  std::size_t at = 0;
  for (const Case& c : after) {
    if (!c.rule.enabled) continue;
    SCOPED_TRACE(c.rule.id);
    EXPECT_EQ(m.rules[at].pattern, c.rule.pattern);
    EXPECT_EQ(m.hits[at].times.size(), c.hits);
    EXPECT_EQ(m.hits[at].last_fire_ms, c.last_fire_ms);
    ++at;
  }
  // The carried hits count on: the third "pog" of the window fires the first
  // rule in order that reaches its count.
  auto hit = match_keywords(m, "pog", t + 2000, KeywordSource::Voice);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pattern, "pog");
  EXPECT_EQ(hit->count, 3u);
  EXPECT_EQ(m.hits[1].times.size(), 0u);  // rule 21 fired and starts again
  EXPECT_EQ(m.hits[4].times.size(), 2u);  // rule 25 was not reached: its two stay
}

// Ten thousand rules, many of them equal, reloaded in reverse: every rule
// still finds the hits of its own kind, in order.
TEST(Keywords, AReloadOfTenThousandRulesPairsEveryEqualRule) {
  std::vector<model::KeywordRule> rows;
  for (std::int64_t i = 0; i < 10'000; ++i)
    rows.push_back({i + 1, "w" + std::to_string(i % 100), i % 3 == 0, 50, 10, "both", true});
  KeywordMatcher m;
  load_keyword_rules(m, rows);
  // A hit on every rule of "w7": 100 of them.
  EXPECT_FALSE(match_keywords(m, "w7", 1000, KeywordSource::Chat));
  std::vector<model::KeywordRule> reversed(rows.rbegin(), rows.rend());
  reversed.push_back({20'000, "w7", false, 50, 10, "both", true});  // one more than had hits
  load_keyword_rules(m, reversed);
  std::size_t with_hits = 0;
  for (std::size_t i = 0; i < m.rules.size(); ++i) {
    const bool own = m.rules[i].pattern == "w7";
    if (own && !m.hits[i].times.empty()) ++with_hits;
    if (!own) {
      EXPECT_TRUE(m.hits[i].times.empty()) << i;
    }
  }
  EXPECT_EQ(with_hits, 100u);
  EXPECT_TRUE(m.hits.back().times.empty());
}

// ---------------------------------------------------------------------------
// Hype analyzer

LiveChatMessage chat(std::int64_t t, std::string user, std::string text) {
  LiveChatMessage m;
  m.timestamp = t;
  m.username = std::move(user);
  m.display_name = m.username;
  m.message = std::move(text);
  return m;
}

TEST(Hype, EmoteBoundaries) {
  struct Case {
    const char* text;
    std::vector<std::string_view> present;
    std::vector<std::string_view> absent;
  } cases[] = {
      {"LULW OMEGALUL", {"LULW", "OMEGALUL"}, {"LUL"}},
      {"KEKW:", {"KEKW"}, {}},
      {"kekw", {}, {"KEKW"}},
      {"CLIP IT", {"CLIP IT", "CLIP"}, {}},
      {":fire::fire:", {":fire:"}, {}},
      {"xD:", {}, {"D:"}},
  };
  for (const auto& c : cases) {
    auto mask = emote_mask(c.text);
    auto bit = [&](std::string_view e) {
      auto it = std::find(HYPE_EMOTES.begin(), HYPE_EMOTES.end(), e);
      return (mask >> (it - HYPE_EMOTES.begin())) & 1;
    };
    for (auto e : c.present) EXPECT_TRUE(bit(e)) << c.text << " / " << e;
    for (auto e : c.absent) EXPECT_FALSE(bit(e)) << c.text << " / " << e;
  }
}

TEST(Hype, WorkedExampleAndScoreEdges) {
  ChatHypeAnalyzer a;
  std::lock_guard lk(a.mutex);
  // 20 messages from 15 users, 8 with KEKW, 2 repeating an earlier text.
  const std::int64_t t0 = 10'000'000;
  for (int i = 0; i < 20; ++i) {
    std::string user = "u" + std::to_string(i % 15);
    std::string text = i < 8 ? "KEKW " + std::to_string(i) : "line " + std::to_string(i);
    if (i >= 18) text = "line 10";
    EXPECT_FALSE(add_and_evaluate(a, chat(t0 + i * 100, user, text)));
  }
  auto m = hype_metrics(a);
  EXPECT_EQ(m.total_messages, 20u);
  EXPECT_EQ(m.unique_users, 15u);
  EXPECT_EQ(m.top_emote, "KEKW");
  EXPECT_NEAR(m.hype_score, 0.4917f, 1e-4);
  EXPECT_NEAR(m.similarity_ratio, 0.1f, 1e-6);
}

TEST(Hype, TenDistinctFireNineNeverAndSpamIsDamped) {
  // 10 messages with 10 users and the emote in each: velocity 10/30/10,
  // emote 1, diversity 1: 0.4*0.0333 + 0.6 = 0.6133; threshold 0.6 fires.
  auto run = [](int n, bool same_text, float threshold) {
    ChatHypeAnalyzer a;
    a.hype_trigger_threshold = threshold;
    a.emote_threshold = 1;
    std::lock_guard lk(a.mutex);
    std::optional<nlohmann::json> hit;
    for (int i = 0; i < n; ++i) {
      auto r = add_and_evaluate(
          a, chat(50'000 + i, "user" + std::to_string(i), same_text ? "Pog" : "Pog " + std::to_string(i)));
      if (r) hit = r;
    }
    return std::pair{hit, hype_metrics(a)};
  };
  auto [nine, m9] = run(9, false, 0.6f);
  EXPECT_FALSE(nine) << "fewer than 10 messages never hit";
  auto [ten, m10] = run(10, false, 0.6f);
  ASSERT_TRUE(ten);
  EXPECT_EQ((*ten)["top_emote"], "Pog");
  EXPECT_EQ((*ten)["hype_score"], 0.61);
  EXPECT_EQ((*ten)["total_messages"], 10);
  EXPECT_EQ(model::dump(*ten).substr(0, 12), "{\"diversity\"") << "keys in alphabetical order";
  // A score exactly at the threshold is a hit.
  auto [exact, mexact] = run(10, false, m10.hype_score);
  EXPECT_TRUE(exact);
  // Ten identical texts: similarity 0.9 damps the score by 0.3.
  auto [spam, mspam] = run(10, true, 0.6f);
  EXPECT_FALSE(spam);
  EXPECT_NEAR(mspam.similarity_ratio, 0.9f, 1e-6);
  EXPECT_NEAR(mspam.hype_score, m10.hype_score * 0.3f, 1e-5);
}

TEST(Hype, CooldownAndRingBound) {
  ChatHypeAnalyzer a;
  a.hype_trigger_threshold = 0.1f;
  std::lock_guard lk(a.mutex);
  int hits = 0;
  for (int i = 0; i < 1500; ++i)
    if (add_and_evaluate(a, chat(1'000'000 + i * 10, "u" + std::to_string(i), "m" + std::to_string(i)))) ++hits;
  EXPECT_EQ(hits, 1) << "15 s of messages lie inside one 30 s cooldown";
  EXPECT_EQ(hype_metrics(a).total_messages, 1024u) << "only the newest 1024 samples count";
  EXPECT_EQ(hype_metrics(a).unique_users, 256u) << "distinct users are counted up to 256";
}

// The emote search as the detector describes it: each emote searched left
// to right as non-overlapping occurrences, the first one between edges,
// spaces or colons sets its bit.
std::uint64_t emote_mask_by_search(std::string_view text) {
  auto edge = [](char c) { return c == ' ' || c == ':'; };
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kHypeEmoteCount; ++i) {
    const std::string_view e = HYPE_EMOTES[i];
    for (std::size_t pos = 0; (pos = text.find(e, pos)) != std::string_view::npos; pos += e.size()) {
      const std::size_t end = pos + e.size();
      if ((pos == 0 || edge(text[pos - 1])) && (end == text.size() || edge(text[end]))) {
        mask |= std::uint64_t{1} << i;
        break;
      }
    }
  }
  return mask;
}

TEST(Hype, EmoteMaskMatchesTheSearchOnGluedAndRandomTexts) {
  // Emotes glued to each other, to separators and to letters.
  std::vector<std::string> texts = {"D:D:",     ":joy:joy:",         "::skull::",   "CLIP ITCLIP IT", "CLIP IT CLIP",
                                    "LULW:LUL", "PogU Pog PogChamp", ":100::fire:", "xKEKW KEKWx",    ""};
  std::mt19937 rng(7);
  const std::string glue[] = {" ", ":", "", "x", "  "};
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    for (int k = std::uniform_int_distribution<int>(1, 6)(rng); k > 0; --k) {
      t += HYPE_EMOTES[std::uniform_int_distribution<std::size_t>(0, kHypeEmoteCount - 1)(rng)];
      t += glue[std::uniform_int_distribution<int>(0, 4)(rng)];
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) EXPECT_EQ(emote_mask(t), emote_mask_by_search(t)) << '"' << t << '"';
}

// The running totals give what the walk gives, message by message: every
// figure and every hit, through bursts at one time, more than 256 distinct
// users and texts, repeats, times that go backwards, a window changed on the
// way and a negative window.
TEST(Hype, RunningTotalsMatchTheWalkOfTheWindow) {
  struct Case {
    const char* name;
    int step_ms;          // between messages (0: bursts at one time)
    int users, texts;     // how many different of each
    int backwards_every;  // every n-th message 5 s in the past (0: never)
    bool change_window;   // the window goes to 10 s half-way, then to -1 ms
  };
  const Case cases[] = {
      {"steady", 20, 300, 8, 0, false},
      {"many texts", 20, 1000, 700, 0, false},
      {"bursts", 0, 40, 30, 0, false},
      {"backwards", 15, 500, 400, 97, false},
      {"window changes", 25, 200, 300, false, true},
  };
  for (const auto& c : cases) {
    ChatHypeAnalyzer fast, walk;
    walk.running_totals = false;
    for (auto* a : {&fast, &walk}) {
      a->hype_trigger_threshold = 0.45f;
      a->cooldown_ms = 2000;
      a->emote_threshold = 5;
    }
    std::mt19937 rng(11);
    std::int64_t t = 1'700'000'000'000;
    int hits = 0;
    for (int i = 0; i < 6000; ++i) {
      if (c.step_ms == 0 ? i % 25 == 0 : true)
        t += c.step_ms == 0 ? 700 : std::uniform_int_distribution<int>(0, 2 * c.step_ms)(rng);
      std::int64_t when = t;
      if (c.backwards_every && i % c.backwards_every == 0) when -= 5000;
      if (c.change_window && i == 3000) fast.window_ms = walk.window_ms = 10000;
      if (c.change_window && i == 4500) fast.window_ms = walk.window_ms = -1;
      std::string text = "line " + std::to_string(std::uniform_int_distribution<int>(0, c.texts - 1)(rng));
      if (i % 3 == 0) text += i % 2 ? " KEKW" : " :fire:";
      auto m = chat(when, "u" + std::to_string(std::uniform_int_distribution<int>(0, c.users - 1)(rng)), text);
      std::lock_guard lf(fast.mutex), lw(walk.mutex);
      auto hf = add_and_evaluate(fast, m);
      auto hw = add_and_evaluate(walk, m);
      ASSERT_EQ(hf.has_value(), hw.has_value()) << c.name << " message " << i;
      if (hf) {
        ++hits;
        EXPECT_EQ(*hf, *hw) << c.name << " message " << i;
      }
      const auto mf = hype_metrics(fast), mw = hype_metrics(walk);
      ASSERT_EQ(mf.total_messages, mw.total_messages) << c.name << " message " << i;
      ASSERT_EQ(mf.unique_users, mw.unique_users) << c.name << " message " << i;
      ASSERT_EQ(mf.similarity_ratio, mw.similarity_ratio) << c.name << " message " << i;
      ASSERT_EQ(mf.hype_score, mw.hype_score) << c.name << " message " << i;
      ASSERT_EQ(mf.top_emote, mw.top_emote) << c.name << " message " << i;
    }
    EXPECT_GT(hits, 0) << c.name << ": the case should reach the threshold now and then";
  }
}

// ---------------------------------------------------------------------------
// Audio spike analyzer

std::vector<InputLevel> mic(float ch0, float ch1 = 0.0f) { return {InputLevel{"Mic/Aux", ch0, ch1}}; }

// Feeds `seconds` of meter events at 20 Hz with `level` from `t`; true when one was a spike.
bool feed(AudioSpikeAnalyzer& a, std::int64_t& t, double seconds, float level) {
  bool spike = false;
  for (int i = 0; i < static_cast<int>(seconds * 20); ++i, t += 50) spike |= add_levels_and_detect(a, mic(level), t);
  return spike;
}

TEST(AudioSpike, BaselineIncludesTheBurst) {
  struct Case {
    double quiet_s;
    float quiet, loud;
    bool spikes;
  } cases[] = {
      {10, 0.05f, 0.3f, false},    // a short baseline is soon dominated by the burst
      {60, 0.05f, 0.2f, true},     // a full minute of quiet: the burst reaches 2.5
      {60, 0.01f, 0.04f, false},   // loud enough in ratio, below the minimum energy
      {60, 0.0f, 0.0008f, false},  // a baseline of 0.001 or less gives no ratio at all
  };
  for (const auto& c : cases) {
    AudioSpikeAnalyzer a;
    std::lock_guard lk(a.mutex);
    std::int64_t t = 2'000'000'000;
    EXPECT_FALSE(feed(a, t, c.quiet_s, c.quiet));
    bool spike = false;
    float ratio_at_spike = 0;
    for (int i = 0; i < 200 && !spike; ++i, t += 50) {
      spike = add_levels_and_detect(a, mic(c.loud), t);
      if (spike) ratio_at_spike = a.spike_ratio;
    }
    EXPECT_EQ(spike, c.spikes) << c.quiet_s << " " << c.loud;
    if (c.spikes) {
      EXPECT_NEAR(ratio_at_spike, 2.5f, 0.1f);
    }
  }
}

TEST(AudioSpike, CooldownChannelsAndMissingInput) {
  AudioSpikeAnalyzer a;
  std::lock_guard lk(a.mutex);
  std::int64_t t = 3'000'000'000;
  feed(a, t, 60, 0.05f);
  EXPECT_TRUE(feed(a, t, 3, 0.5f));
  feed(a, t, 17, 0.05f);
  EXPECT_FALSE(feed(a, t, 3, 0.5f)) << "20 s after the first: inside the cooldown";
  feed(a, t, 8, 0.01f);
  EXPECT_TRUE(feed(a, t, 3, 0.9f)) << "31 s after the first";
  // The louder channel is the sample.
  AudioSpikeAnalyzer b;
  add_levels_and_detect(b, mic(0.1f, 0.3f), 1000);
  EXPECT_FLOAT_EQ(b.current_energy, 0.3f);
  // Another input adds nothing, but the windows move on.
  add_levels_and_detect(b, {InputLevel{"Desktop Audio", 1.0f, 1.0f}}, 4000);
  EXPECT_EQ(b.sample_count, 1u);
  EXPECT_FLOAT_EQ(b.current_energy, 0.0f);
}

// ---------------------------------------------------------------------------
// Engine state and highlight correlation

std::shared_ptr<ClipEngine> test_engine(std::int64_t& clock) {
  auto e = make_clip_engine("/nonexistent/vantorel.db", "/nonexistent", "/nonexistent/clips", 30, 10);
  e->clock = [&clock] { return clock; };
  return e;
}

TEST(Engine, StatusRatesAndLivePeriod) {
  std::int64_t now = 500'000'000;
  auto e = test_engine(now);
  auto fresh = clip_engine_status(*e);
  EXPECT_FALSE(fresh.active_recording);
  EXPECT_EQ(fresh.clips_created, 0u);
  EXPECT_FALSE(fresh.is_live);
  EXPECT_EQ(model::dump(model::clip_engine_status_json(fresh)),
            R"({"active_recording":null,"session_uptime_s":0.0,"clips_created":0,"chat_rate":0.0,)"
            R"("baseline_rate":0.0,"is_live":false,"cuts_running":0,"cuts_waiting":0})");
  for (int i = 0; i < 110; ++i) e->chat_spike.message_times.push_back(now - 119000 + i * 1000);
  for (int i = 0; i < 10; ++i) e->chat_spike.message_times.push_back(now - 4000 + i * 100);
  auto s = clip_engine_status(*e);
  EXPECT_DOUBLE_EQ(s.chat_rate, 2.0);
  EXPECT_DOUBLE_EQ(s.baseline_rate, 1.0);

  start_live_state(*e, "recording");
  now += 5000;
  clip_output_path(*e, TriggerType::Manual, std::nullopt, "a.mkv");
  clip_output_path(*e, TriggerType::Manual, std::nullopt, "a.mkv");
  EXPECT_DOUBLE_EQ(clip_engine_status(*e).session_uptime_s, 5.0);
  clear_live_state(*e);
  EXPECT_FALSE(clip_engine_status(*e).is_live);
  EXPECT_EQ(clip_engine_status(*e).clips_created, 2u);
  resume_live_state(*e, "recording", now - 1000);
  EXPECT_EQ(clip_engine_status(*e).clips_created, 2u);
  EXPECT_EQ(current_live_mode(*e), "recording");
  start_live_state(*e, "streaming");
  EXPECT_EQ(clip_engine_status(*e).clips_created, 0u);
}

TEST(Highlight, Correlation) {
  std::int64_t now = 0;
  auto e = test_engine(now);
  {
    std::unique_lock lk(e->recording_mutex);
    e->recording.active_recording = "/rec/a.mkv";
    e->recording.recording_start_ms = 1000;
  }
  mark_chat_spike(*e, 100000);
  mark_audio_spike(*e, 116000);
  EXPECT_FALSE(correlate_highlight(*e)) << "16 s apart";
  mark_chat_spike(*e, 112000);
  auto h = correlate_highlight(*e);
  ASSERT_TRUE(h);
  EXPECT_EQ(model::dump(*h), R"({"diff_ms":4000})");
  EXPECT_EQ(e->live.last_chat_spike_ms, 0);
  EXPECT_EQ(e->live.last_highlight_ms, 116000);
  // Inside the 90 s cooldown the marks stay; exactly 15 s apart and 90 s on counts.
  mark_chat_spike(*e, 191000);
  mark_audio_spike(*e, 196000);
  EXPECT_FALSE(correlate_highlight(*e));
  EXPECT_EQ(e->live.last_chat_spike_ms, 191000);
  mark_audio_spike(*e, 206000);
  ASSERT_TRUE(correlate_highlight(*e));
  // Without a recording the pair is consumed and no highlight comes of it.
  {
    std::unique_lock lk(e->recording_mutex);
    e->recording.active_recording.reset();
  }
  mark_chat_spike(*e, 400000);
  mark_audio_spike(*e, 400000);
  EXPECT_FALSE(correlate_highlight(*e));
  EXPECT_EQ(e->live.last_highlight_ms, 400000);
  // A disabled highlight rule turns correlation off.
  e->highlight_enabled = false;
  mark_chat_spike(*e, 600000);
  mark_audio_spike(*e, 600000);
  EXPECT_FALSE(correlate_highlight(*e));
}

// ---------------------------------------------------------------------------
// Clip windows and names

TEST(ClipWindow, Override) {
  struct Case {
    const char* json;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  } cases[] = {
      {R"({"clip_pre_s":15,"clip_post_s":0})", std::pair<std::int64_t, std::int64_t>{15, 0}},
      {R"({"clip_pre_s":15,"clip_post_s":20,"x":1})", std::pair<std::int64_t, std::int64_t>{15, 20}},
      {R"({"clip_pre_s":0,"clip_post_s":0})", std::nullopt},
      {R"({"clip_pre_s":15.0,"clip_post_s":20})", std::nullopt},
      {R"({"clip_pre_s":15})", std::nullopt},
      {R"({"clip_pre_s":18446744073709551615,"clip_post_s":1})", std::nullopt},
      {R"([15,20])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_clip_window_override(nlohmann::json::parse(c.json)), c.want) << c.json;
}

TEST(ClipNames, SafeLabelsAndExtensions) {
  struct Case {
    std::string label;
    std::string want;
  } labels[] = {
      {"a/b", "a_b"},
      {"..\\..\\up", "___.._up"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\there", "tab_here"},
      {".hidden", "_hidden"},
      {"", ""},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "é", std::string(63, 'x')},
  };
  for (const auto& c : labels) EXPECT_EQ(safe_label(c.label), c.want);

  std::int64_t now = 1714590000123;
  auto e = test_engine(now);
  struct Path {
    std::optional<std::string> label;
    TriggerType trigger;
    std::string recording;
    std::string want;
  } paths[] = {
      {std::nullopt, TriggerType::Keyword, "/r/2024-05-01 20-00-00.mkv", "clip_keyword_1714590000_1.mkv"},
      {"highlight", TriggerType::Highlight, "/r/x.mp4", "highlight_highlight_1714590000_2.mp4"},
      {"a/b", TriggerType::Manual, "/r/noext", "a_b_manual_1714590000_3.mkv"},
      {std::nullopt, TriggerType::ChatSpike, "/r/.mkv", "clip_chat_spike_1714590000_4.mkv"},
      {"../../etc/passwd", TriggerType::Api, "/r/a.ts", "___.._etc_passwd_api_1714590000_5.ts"},
  };
  for (const auto& p : paths) {
    auto out = std::filesystem::path(clip_output_path(*e, p.trigger, p.label, p.recording));
    EXPECT_EQ(out.parent_path(), "/nonexistent/clips");
    EXPECT_EQ(out.filename(), p.want);
  }
}

}  // namespace
}  // namespace vantorel
