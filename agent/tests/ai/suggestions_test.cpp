// Engagement suggestions: the triggers at their edges, the velocity history,
// the prompt, the answer, and the monitor on a served agent state answering
// POST /api/suggestions/generate against the fake model, with its switch.
#include <nlohmann/json.hpp>

#include "ai/suggestions.hpp"
#include "clip/engine.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/model_server.hpp"
#include "infra/crypto.hpp"
#include "server/server_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The triggers are plain functions of the figures passed in, so no server or clock is needed. Each
// group below puts values on both sides of a threshold, checks whether a trigger comes back, then
// pins the reason text for a value that fires.
TEST(SuggestionTriggers, EachHoldsOnlyPastItsEdge) {
  ai::SuggestionFigures f;
  f.now_ms = 1000000;
  struct Velocity {
    float velocity, average;
    bool fires;
  };
  // The drop fires when velocity is strictly below half the average: 0.1 is under 0.25, while 0.25
  // itself is not. In the third row zero is far below half of 0.1, so it is the floor on the
  // average alone that keeps the trigger quiet in a slow chat.
  for (const auto& c : std::vector<Velocity>{{0.1f, 0.5f, true},
                                             {0.25f, 0.5f, false},  // exactly half
                                             {0.0f, 0.1f, false},   // the average must exceed 0.1
                                             {0.3f, 0.3f, false}}) {
    f.velocity = c.velocity;
    f.average = c.average;
    EXPECT_EQ(ai::velocity_drop_trigger(f).has_value(), c.fires) << c.velocity << " / " << c.average;
  }
  // The loop leaves its last row, 0.3 and 0.3, in the figures. Firing values have to be set again,
  // because the next check dereferences the optional without testing it.
  f.velocity = 0.1f;
  f.average = 0.5f;
  EXPECT_EQ(ai::velocity_drop_trigger(f)->reason, "Chat velocity dropped to 0.10 (avg 0.50)");

  // No score at all counts as no dip, and the threshold itself is still quiet; -0.31 is the first
  // value tried that lies below it.
  EXPECT_FALSE(ai::sentiment_dip_trigger(std::nullopt));
  EXPECT_FALSE(ai::sentiment_dip_trigger(-0.3));
  EXPECT_EQ(ai::sentiment_dip_trigger(-0.31)->reason, "Chat sentiment dipped to -0.31 (threshold -0.3)");

  // Recent speech, the first argument, silences this trigger even at zero velocity, and 0.05 is
  // already too lively. The reason prints three decimals: the float nearest to 0.0125 lies
  // slightly above it, so it rounds up to 0.013.
  EXPECT_FALSE(ai::dead_air_trigger(true, 0.0f));
  EXPECT_FALSE(ai::dead_air_trigger(false, 0.05f));
  EXPECT_EQ(ai::dead_air_trigger(false, 0.0125f)->reason, "No transcription for 30s and low chat velocity (0.013)");

  struct Hype {
    float hype;
    std::int64_t last_clip_ms;
    bool fires;
  };
  // Hype must be above 0.7 and the last clip at least 60000 ms old. With the clock fixed at
  // 1000000, a clip at 940000 lets the trigger fire and one at 940001 blocks it. A last clip of 0
  // is 1000000 ms old by the same sum, so it passes too.
  for (const auto& c : std::vector<Hype>{
           {0.71f, 0, true}, {0.71f, f.now_ms - 60000, true}, {0.71f, f.now_ms - 59999, false}, {0.7f, 0, false}}) {
    f.hype = c.hype;
    f.last_clip_ms = c.last_clip_ms;
    EXPECT_EQ(ai::hype_uncaptured_trigger(f).has_value(), c.fires) << c.hype << " " << c.last_clip_ms;
  }
  // The last row left hype at 0.7, which does not fire, so it is raised again before the reason is
  // read.
  f.hype = 0.71f;
  f.last_clip_ms = 0;
  EXPECT_EQ(ai::hype_uncaptured_trigger(f)->reason, "Hype score 0.71 sustained with no recent clip");
  EXPECT_EQ(ai::manual_trigger().kind, "manual");
}

// An update drops samples more than 120000 ms older than the new one, adds the new one and returns
// the mean of what remains. The times below step up to that edge and then one millisecond past it.
TEST(SuggestionTriggers, TheHistoryKeepsTwoMinutesAndAveragesTheNewSampleIn) {
  ai::VelocityHistory h;
  EXPECT_FLOAT_EQ(h.update(1000, 0.4f), 0.4f);  // one sample: the average is the value
  EXPECT_FLOAT_EQ(h.update(61000, 0.2f), 0.3f);
  EXPECT_FLOAT_EQ(h.update(121000, 0.0f), 0.2f);  // the first sample is exactly 120000 ms old: kept
  // The first sample is now 120001 ms old and goes, which leaves (0.2 + 0.0 + 0.6) / 3. Had it
  // stayed, the mean would be 1.2 / 4 = 0.3.
  EXPECT_FLOAT_EQ(h.update(121001, 0.6f), 0.8f / 3.0f);
  // Old samples are removed from the store and not merely skipped in the sum, so the history does
  // not grow without end.
  EXPECT_EQ(h.samples.size(), 3u);
}

TEST(SuggestionPrompt, SectionsInOrderWithNewestChatFirst) {
  // Pins the length of the system prompt in bytes. A deliberate change to its wording has to
  // change this number as well.
  EXPECT_EQ(ai::kSuggestionsSystem.size(), 863u);
  ai::SuggestionFigures f;
  f.velocity = 0.05f;
  f.average = 0.2f;
  // The figures and scores are chosen to show rounding to two decimals: 0.333 prints as 0.33 and
  // -0.456 below as -0.46. The second sentiment has no mood, which prints as a question mark.
  f.hype = 0.333f;
  model::ChatSentiment s1;
  s1.score = -0.456;
  s1.source = "llm";
  s1.mood = "tense";
  model::ChatSentiment s2;
  s2.score = 0.5;
  s2.source = "emote";
  model::Transcription t;
  // Start times are Unix milliseconds. The base is 2026-03-01 18:00:00 UTC, so the extra 5000
  // gives the [18:00:05] in the expected text.
  t.start_time = 1772388000000 + 5000;
  t.text = "hello chat";
  model::ChatMessage newest, older;
  newest.platform = older.platform = "twitch";
  newest.username = "b";
  newest.message = "second";
  older.username = "a";
  older.message = "first";
  // The two messages carry no timestamps, so the builder can only keep the order it is given:
  // newest first is the caller's duty.
  const std::string p = ai::build_suggestions_prompt(ai::manual_trigger(), f, {s1, s2}, {t}, {newest, older});
  EXPECT_EQ(p,
            "Trigger: manual \u2014 Manually triggered by user\n"
            "Current stats: velocity=0.05 (2min avg=0.20), hype_score=0.33\n\n"
            "Recent sentiment:\n  score=-0.46 source=llm mood=tense\n  score=0.50 source=emote mood=?\n\n"
            "Recent transcription (last 2 min):\n[18:00:05] hello chat\n\n"
            "Recent chat (2 messages):\n[twitch] b: second\n[twitch] a: first\n\n\n"
            "Based on the trigger and context above, suggest ways the streamer can boost engagement right now.\n"
            "Respond with JSON only:\n{\n"
            "\"talking_points\": [\"topic or thing the streamer could talk about or react to\"],\n"
            "\"engagement_prompts\": [\"question or call-to-action the streamer could say to chat\"]\n}\n"
            "Return 1-3 items per array. Be specific and actionable based on what's actually happening in the "
            "stream.");
  // Without sentiment the whole section goes, heading included, and the text runs from the stats
  // straight to the transcription. Missing speech and missing chat each leave a sentence in place
  // of their section.
  const std::string empty = ai::build_suggestions_prompt(ai::manual_trigger(), f, {}, {}, {});
  EXPECT_NE(empty.find("hype_score=0.33\n\nNo recent transcription available.\n\nNo recent chat messages.\n\n\nBased"),
            std::string::npos);
}

// A model's reply may have any shape, so reading it must give empty lists and not an error when
// nothing usable is found.
TEST(SuggestionAnswer, OnlyStringItemsOfAnObjectCount) {
  struct Case {
    std::string reply;
    std::size_t talking, prompts;
  };
  // The rows cover a fenced reply, more items than the prompt asks for (all five are kept), wrong
  // item types, an array at the top level and plain prose. In the third row the number and the
  // object are dropped while "a" survives, and a string where a list belongs counts as no items.
  for (const auto& c : std::vector<Case>{
           {"```json\n{\"talking_points\":[\"a\",\"b\"],\"engagement_prompts\":[\"c\"]}\n```", 2, 1},
           {R"({"talking_points":["1","2","3","4","5"]})", 5, 0},
           {R"({"talking_points":["a",3,{"x":1}],"engagement_prompts":"not a list"})", 1, 0},
           {R"([{"talking_points":["a"]}])", 0, 0},
           {"Try asking chat about their day!", 0, 0},
       }) {
    SCOPED_TRACE(c.reply);
    auto lists = ai::read_suggestions(c.reply);
    EXPECT_EQ(lists.talking_points.size(), c.talking);
    EXPECT_EQ(lists.engagement_prompts.size(), c.prompts);
  }
}

// A served agent state that is live with a current stream and speech (so the
// automatic triggers stay quiet), its own key on the fake model, and the
// monitor running with a 50 ms tick.
struct MonitorRig {
  // Members are destroyed in reverse order, so the fake model, declared first, outlives the server
  // that is configured to call it.
  test::FakeModelServer models;
  test::TestServer srv;
  test::LogCapture log;
  std::shared_ptr<Signal> ended;

  MonitorRig() {
    srv.start();
    auto conn = db::open_db(srv.state->db_path).value();
    // The key is stored encrypted under the state's own secret key. Ciphertext and nonce belong to
    // the same encryption and must be written together.
    auto key = encrypt_secret(*srv.state->secret_key, "sk-test-own-key").value();
    EXPECT_TRUE(conn.execute("INSERT OR REPLACE INTO secrets (key, ciphertext, nonce) VALUES ('ai_api_key', ?1, ?2)",
                             key.ciphertext, key.nonce));
    EXPECT_TRUE(
        conn.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('ai_base_url', ?1), "
                     "('ai_model', 'gpt-test')",
                     models.url() + "/v1"));
    // The rows above went straight into the database, so the settings are reloaded before the
    // monitor starts and needs them.
    test::reload_settings(*srv.state);
    EXPECT_TRUE(conn.execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
    // The id has to be read before the next insert on this connection, which would change it.
    const std::int64_t stream = conn.last_insert_rowid();
    const std::int64_t now = now_unix_ms();
    EXPECT_TRUE(conn.execute(
        "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, ?3, 'talking away')",
        stream, now - 1000, now));
    EXPECT_TRUE(
        conn.execute("INSERT INTO chat_messages (stream_id, platform, timestamp, username, message) VALUES "
                     "(?1, 'twitch', '2026-03-01 18:01:00', 'viewer', 'hi there')",
                     stream));
    srv.state->current_stream_id.set(stream);
    start_live_state(*srv.state->clip_engine, "streaming");
    // The answer is in place before the monitor is started, so its first call already finds it.
    models.answer(test::kCoachSentence, R"({"talking_points":["the boss fight"],"engagement_prompts":["Who wins?"]})");
    ended = std::make_shared<Signal>(srv.io().get_executor());
    asio::co_spawn(srv.io(), ai::run_suggestions_monitor(srv.state, ai::SuggestionsTiming{50ms}),
                   [e = ended](std::exception_ptr) { e->wake(); });
  }
  // The route merely acknowledges the request. Suggestions arrive later on the event bus, so a
  // caller has to wait for them there.
  void generate() {
    auto r = test::fetch(srv.port, "POST", "/api/suggestions/generate", {test::bearer()});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
};

// Writes the database row without reloading any settings, so the test relies on the monitor seeing
// the new value by itself. The ASSERT inside a helper returns from the helper alone, not from the
// test.
void set_switch(MonitorRig& rig, bool on) {
  auto conn = db::open_db(rig.srv.state->db_path).value();
  ASSERT_TRUE(conn.execute("UPDATE analyzer_config SET suggestions_enabled = ?1", on ? 1 : 0));
}

// Polls the receiver until the limit and returns the first suggestions event as JSON, or nothing
// on a timeout. Other events are taken off the queue and lost to later callers. The variant's
// index is tested first because std::get throws on the wrong alternative.
std::optional<json> next_suggestion(EventBus::Receiver& rx, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    while (auto item = rx.try_recv())
      if (item->index() == 0 && std::get<0>(*item)->kind == SseKind::AiSuggestions)
        return json::parse(std::get<0>(*item)->data);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(SuggestionsMonitor, AManualRequestWhileLiveBringsSuggestionsAndTheSwitchStopsTheCalls) {
  MonitorRig rig;
  // Subscribing comes before the request, so the event cannot be published before there is a
  // receiver for it.
  auto rx = rig.srv.state->event_bus.subscribe();
  rig.generate();
  auto event = next_suggestion(rx);
  ASSERT_TRUE(event) << rig.log.dump();
  EXPECT_EQ((*event)["trigger"], "manual");
  EXPECT_EQ((*event)["reason"], "Manually triggered by user");
  EXPECT_EQ((*event)["talking_points"], json::array({"the boss fight"}));
  EXPECT_EQ((*event)["engagement_prompts"], json::array({"Who wins?"}));
  const std::string raw = event->dump();
  EXPECT_LT(raw.find("engagement_prompts"), raw.find("\"reason\""));
  // Exactly one call shows that no automatic trigger fired beside the manual one.
  ASSERT_EQ(rig.models.requests_to_chat().size(), 1u);
  const std::string user = test::FakeModelServer::user_text(rig.models.requests_to_chat()[0]);
  // Searching backwards from position 0 is a prefix test: the prompt must begin with the trigger
  // line.
  EXPECT_EQ(user.rfind("Trigger: manual \u2014 Manually triggered by user\n", 0), 0u) << user;
  EXPECT_NE(user.find("] talking away"), std::string::npos);
  EXPECT_NE(user.find("[twitch] viewer: hi there"), std::string::npos);

  set_switch(rig, false);
  rig.generate();
  // Runs are serial: the first "switched off" after the second manual
  // wake-up is that manual run's own.
  auto manual_run_was_off = [&] {
    // Both messages are counted in log order, because an automatic tick may also report the switch
    // as off before the manual run does. The first request of the test accounts for one wake-up,
    // hence the wait for two.
    int manual = 0;
    for (const auto& l : rig.log.lines()) {
      if (l.text.find("manual AI suggestions trigger received") != std::string::npos)
        ++manual;
      else if (manual >= 2 && l.text.find("AI suggestions are switched off") != std::string::npos)
        return true;
    }
    return false;
  };
  // A run that is switched off brings no suggestions to wait for, so the log has to show that it
  // is over. Turning the switch back on sooner could let that run see it on and call the model.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !manual_run_was_off() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(manual_run_was_off()) << rig.log.dump();
  set_switch(rig, true);
  rig.generate();
  auto again = next_suggestion(rx);
  ASSERT_TRUE(again) << rig.log.dump();
  EXPECT_EQ(rig.models.requests_to_chat().size(), 2u);  // none while switched off
  // Stopping the server must also end the monitor, which reports the shutdown in the log.
  ASSERT_TRUE(rig.srv.stop_server());
  EXPECT_TRUE(rig.log.wait_for("suggestions monitor: shutdown received", 20s));
}

}  // namespace
}  // namespace vantorel
