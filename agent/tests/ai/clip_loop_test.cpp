// The AI clip loop: its settings, the signal window, the prompt, the strict
// verdict, the clip's span, and whole cycles against the fake model with the
// clip cutter replaced by a recorder.
#include <nlohmann/json.hpp>

#include <cmath>

#include "ai/clip_loop.hpp"
#include "ai/services.hpp"
#include "ai_rig.hpp"
#include "clip/engine.hpp"
#include "fakes/log_capture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AiRig;
using test::kStreamStart;

// Checks the AI clip loop from its single steps up to whole cycles. Table tests give settings,
// model replies, clamps and spans straight to the functions; the later tests start the real loop
// on a test rig with a prepared model answer and hooks swapped for lambdas. Config, current
// stream, hooks and log capture must be in place before the loop is started, because a log line is
// the signal that ends the run. Speech rows for those runs are placed relative to the wall clock,
// while the signal window test passes a fixed time.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One key is set per case and the whole settings struct is read back, so a value that can't be
// read must show up as that field's default.
TEST(ClipLoopSettings, UnreadableValuesTakeTheirDefaults) {
  struct Case {
    std::string key, value;
    std::function<bool(const ai::ClipLoopSettings&)> holds;
  };
  // Booleans match exactly, so "TRUE" counts as off. A leading plus is accepted, but a lone "+" is
  // not a number. 4294967296 is 2^32, one more than 32 unsigned bits hold; it must give the
  // default 60, not wrap round to 0. Zero is a real cooldown and is kept.
  const std::vector<Case> cases = {
      {"ai_clip_enabled", "true", [](auto& s) { return s.enabled; }},
      {"ai_clip_enabled", "TRUE", [](auto& s) { return !s.enabled; }},
      {"ai_clip_interval_s", "30", [](auto& s) { return s.interval_s == 30; }},
      {"ai_clip_interval_s", "soon", [](auto& s) { return s.interval_s == 120; }},
      {"ai_clip_lookback_s", "-5", [](auto& s) { return s.lookback_s == 60; }},
      {"ai_clip_lookback_s", "", [](auto& s) { return s.lookback_s == 60; }},
      {"ai_clip_lookback_s", "+30", [](auto& s) { return s.lookback_s == 30; }},
      {"ai_clip_lookback_s", "4294967296", [](auto& s) { return s.lookback_s == 60; }},
      {"ai_clip_cooldown_s", "+", [](auto& s) { return s.cooldown_s == 60; }},
      {"ai_clip_cooldown_s", "0", [](auto& s) { return s.cooldown_s == 0; }},
      {"ai_clip_confidence_threshold", "high", [](auto& s) { return s.confidence_threshold == 0.4; }},
      {"ai_clip_confidence_threshold", "0.75", [](auto& s) { return s.confidence_threshold == 0.75; }},
      {"ai_clip_max_duration_s", "90.5", [](auto& s) { return s.max_duration_s == 90.5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    AiRig rig;
    // The seeded ai_clip_ rows go first, so the key under test is the only one of its group and
    // the seeds can't hide a wrong default.
    rig.exec("DELETE FROM config WHERE key LIKE 'ai_clip_%'");
    rig.set_config(c.key, c.value);
    EXPECT_TRUE(c.holds(ai::read_clip_loop_settings(*current_config(*rig.state))));
  }
  AiRig seeded;  // the seeds, in effect as at a start
  test::reload_settings(*seeded.state);
  auto s = ai::read_clip_loop_settings(*current_config(*seeded.state));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.interval_s, 120u);
  EXPECT_EQ(s.lookback_s, 60u);
}

// Covers the two steps between the model's reply and a usable verdict: parsing, which refuses
// anything but one complete object, and clamping, which pulls the numbers into range.
TEST(ClipVerdict, TheReaderIsStrictAndTheClampsApplyAlways) {
  // With no error_part the reply must parse; otherwise the text must occur in the error message.
  struct Case {
    std::string reply;
    std::optional<std::string> error_part;
  };
  const std::string ok =
      R"({"clip": true, "confidence": 0.8, "reason": "r", "start_seconds_ago": 30, "duration_seconds": 60})";
  // A code fence around the object and unknown extra keys are tolerated. Prose before or after the
  // object, an absent field, a repeated field and the string "true" in place of a boolean are
  // refused.
  const std::vector<Case> cases = {
      {ok, std::nullopt},
      {"```json\n" + ok + "\n```", std::nullopt},
      {R"({"clip":false,"confidence":0,"reason":"x","start_seconds_ago":0,"duration_seconds":0,"extra":1})",
       std::nullopt},
      {"Sure! " + ok, "Failed to parse AI clip verdict: "},
      {R"({"clip":true,"confidence":0.8,"reason":"r","start_seconds_ago":30})", "missing field `duration_seconds`"},
      {R"({"clip":true,"clip":false,"confidence":0.8,"reason":"r","start_seconds_ago":30,"duration_seconds":60})",
       "duplicate field `clip`"},
      {R"({"clip":"true","confidence":0.8,"reason":"r","start_seconds_ago":30,"duration_seconds":60})",
       "Failed to parse AI clip verdict: "},
      {ok + " and more", "Failed to parse AI clip verdict: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto v = ai::parse_clip_verdict(c.reply);
    if (!c.error_part) {
      EXPECT_TRUE(v) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message.find(*c.error_part), std::string::npos) << v.error().message;
    EXPECT_TRUE(v.error().message.starts_with("Failed to parse AI clip verdict: "));
    // The error ends with the reply exactly as it came, so the log shows what the model really
    // said.
    EXPECT_TRUE(v.error().message.ends_with(" \u2014 raw: " + c.reply)) << v.error().message;
  }
  struct Clamp {
    double duration, confidence, ago, max;
    double want_duration, want_confidence, want_ago;
  };
  // Duration is held between 45 and the configured maximum, confidence between 0 and 1, and the
  // start is never negative. In the third row the maximum of 30 lies below the minimum, and 45
  // wins. In the last row a NaN maximum also gives 45, although the model asked for 60.
  for (const auto& c : std::vector<Clamp>{{20, 1.5, -10, 120, 45, 1.0, 0},
                                          {300, 0.5, 5, 120, 120, 0.5, 5},
                                          {300, -1, 5, 30, 45, 0, 5},
                                          {60, 0.5, 5, NAN, 45, 0.5, 5}}) {
    // The verdict says clip=false, which shows that the clamps don't depend on the decision.
    ai::ClipVerdict v{false, c.confidence, "", c.ago, c.duration};
    auto out = ai::clamp_verdict(v, c.max);
    EXPECT_EQ(out.duration_seconds, c.want_duration);
    EXPECT_EQ(out.confidence, c.want_confidence);
    EXPECT_EQ(out.start_seconds_ago, c.want_ago);
  }
}

// The start is the offset minus the seconds ago, not below 0; the end is the start plus the
// duration, not beyond the offset. With 600, 30 and 60 that gives 570 to 630, cut back to 600.
// With 20, 60 and 45 the start rises from -40 to 0 before the duration is added, so the end is 20
// and not 5.
TEST(ClipRange, TheSpanEndsAtTheDecisionAndIsNeverEmpty) {
  struct Case {
    double offset, ago, duration, start, end;
  };
  for (const auto& c : std::vector<Case>{{600, 30, 60, 570, 600},
                                         {20, 60, 45, 0, 20},
                                         {600, 90, 60, 510, 570},
                                         {600, 0, 45, 555, 600},  // "now": the clip reaches back its duration
                                         {20, 0, 45, 0, 20}}) {
    SCOPED_TRACE(c.offset);
    auto r = ai::ai_clip_range(c.offset, ai::ClipVerdict{true, 1, "", c.ago, c.duration});
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
}

// Fills the tables with rows inside and outside a 60 second window that ends at 18:10:00, then
// compares the gathered signals and the prompt text built from them.
TEST(ClipSignals, TheWindowReadsTheDatabaseAndThePromptShowsIt) {
  AiRig rig;
  auto stream = rig.add_stream(kStreamStart);
  const std::int64_t now = 1772388600000;  // 18:10:00
  rig.add_speech(stream, now - 70000, now - 69000, "before the window");
  rig.add_speech(stream, now - 30000, now - 29000, "what a");
  rig.add_speech(stream, now - 20000, now - 19000, "moment");
  // Both lines in the window carry "laughter", so the result shows whether repeats are merged.
  rig.exec("UPDATE transcriptions SET audio_events_json = '[\"laughter\",\"applause\"]' WHERE text = 'what a'");
  rig.exec("UPDATE transcriptions SET audio_events_json = '[\"laughter\"]' WHERE text = 'moment'");
  // The timestamps 1 and 2 lie far before the window: the newest sentiment sample is used whatever
  // its age.
  rig.exec("INSERT INTO chat_sentiment (stream_id, timestamp, score, sample_size, source, mood) VALUES (" +
           std::to_string(stream) + ", 1, 0.1, 5, 'emote', 'calm'), (" + std::to_string(stream) +
           ", 2, 0.66, 5, 'emote', NULL)");
  const std::string sid = std::to_string(stream);
  // The raid and the bits fall within the last minute. The gift sub at 18:05:00 is too old and
  // must not appear.
  rig.exec(
      "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, message, created_at) "
      "VALUES (" +
      sid + ", 'twitch', 'raid', 'foo', 'Foo', 42, NULL, '2026-03-01 18:09:30'), (" + sid +
      ", 'twitch', 'bits', 'bar', 'Bar', 100, 'hi', '2026-03-01 18:09:40'), (" + sid +
      ", 'twitch', 'gift_sub', 'baz', 'Baz', 1, NULL, '2026-03-01 18:05:00')");
  HypeMetrics hype;
  hype.hype_score = 0.456f;
  hype.velocity_factor = 0.3f;
  hype.unique_users = 12;
  hype.top_emote = "KEKW";
  auto conn = rig.conn();
  auto s = ai::gather_clip_signals(conn, stream, now, 60, hype);
  EXPECT_EQ(s.transcript, "what a moment");
  // Merged and sorted by name, not in the order the events were heard.
  EXPECT_EQ(s.audio_events, (std::vector<std::string>{"applause", "laughter"}));
  // Newest first: the bits at 18:09:40 come before the raid at 18:09:30. Only the bits row has a
  // message, so only that line gets a quoted part.
  EXPECT_EQ(s.recent_events,
            (std::vector<std::string>{"Bar cheered 100 bits \u2014 \"hi\"", "Foo raided with 42 viewers"}));
  EXPECT_EQ(s.mood, "neutral");  // the newest sample has no mood
  EXPECT_DOUBLE_EQ(s.sentiment, 0.66);
  // The test stores no loudness readings, so the levels stand at the -60 dB floor and the crest at
  // 0.
  EXPECT_EQ(s.rms_db, -60.0);
  EXPECT_EQ(s.crest_factor, 0.0);
  // The full text is compared, down to the space after "(neutral)". The hype score 0.456 is shown
  // with two decimals as 0.46, and the velocity with one.
  EXPECT_EQ(ai::build_clip_signals_prompt(s, 60),
            "## Transcription (last 60s)\nwhat a moment\n\n## Audio Events\napplause, laughter\n\n## Chat "
            "Signals\nHype: 0.46 | Top emote: KEKW | Unique users: 12 | Velocity: 0.3 msg/s\nSentiment: 0.66 (neutral) "
            "\n\n## Audio Metrics\nRMS: -60.0dB | Peak: -60.0dB | Crest: 0.0dB\n\n## Recent Events\nBar cheered 100 "
            "bits \u2014 \"hi\"\nFoo raided with 42 viewers\n");
  // A single gift sub has no sentence of its own and takes the general form of type, name and
  // amount. The resub line leaves its amount out.
  EXPECT_EQ(ai::event_signal_line("gift_sub", "Foo", 1, std::nullopt), "gift_sub: Foo (1)");
  EXPECT_EQ(ai::event_signal_line("resub", "Foo", 0, std::nullopt), "Foo subscribed");
  EXPECT_EQ(ai::event_signal_line("gift_sub_bomb", "Foo", 5, std::nullopt), "Foo gifted 5 subs");
  // Counts bytes, so an edit to the system text that changes its length fails here until the
  // number is changed too.
  EXPECT_EQ(ai::kClipEvaluatorSystem.size(), 1639u);
}

// What the recorder keeps of one call to the cutting hook, for checks after the loop has ended.
struct Cut {
  TriggerType trigger;
  double start, end;
  std::optional<std::string> label;
  json metadata;
};

// Runs the clip loop (one "second" of 10 ms, no shortest interval) until a
// log line contains `line` (a hang guard of 20 s), then shuts it down.
void run_loop_until(AiRig& rig, const test::LogCapture& log, const std::string& line) {
  rig.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    // An earlier run in the same test left the flag at true; without this reset a second loop
    // would stop at once.
    rig.state->shutdown_flag->send(false);
    // With a "second" of 10 ms, an interval setting of 1 makes a cycle about every 10 ms.
    asio::co_spawn(ex, ai::run_clip_loop(rig.state, ai::ClipLoopTiming{10ms, 0}),
                   [ended](std::exception_ptr) { ended->wake(); });
    // Running out of tries is no failure here. The loop is shut down as usual and the caller's own
    // checks report what didn't happen.
    for (int i = 0; i < 2000 && !log.contains(line); ++i) co_await sleep_for(10ms);
    rig.state->shutdown_flag->send(true);
    // The hooks hold references to the test's locals, so the loop must have ended before this
    // function returns.
    co_await ended->wait();
  });
}

// Follows one verdict through the whole cycle: speech in the window, the model's answer, the span
// handed to the cutter, the metadata and the credit log.
TEST(ClipLoop, AConfidentVerdictCutsItsSpanFromTheRunningRecording) {
  AiRig rig;
  rig.use_own_key();
  rig.set_config("ai_clip_interval_s", "1");
  rig.set_config("ai_clip_cooldown_s", "0");
  auto stream = rig.add_stream(kStreamStart);
  rig.state->current_stream_id.set(stream);
  // Without a signal in the window the cycle is skipped and the model is never asked.
  rig.add_speech(stream, now_ms() - 5000, now_ms() - 4000, "that was the funniest thing ever");
  rig.models.answer(
      test::kClipLoopSentence,
      R"({"clip": true, "confidence": 0.8, "reason": "big laugh", "start_seconds_ago": 30, "duration_seconds": 60})");
  // The recording seems to have begun 600 seconds ago, so a decision made now lies at about offset
  // 600.
  const std::int64_t anchor = now_ms() - 600000;
  std::mutex m;
  std::vector<Cut> cuts;
  auto& hooks = *rig.state->ai_hooks;
  hooks.is_live = [] { return true; };
  hooks.recording_anchor_ms = [anchor]() -> std::optional<std::int64_t> { return anchor; };
  hooks.cut_and_store_clip = [&](TriggerType trigger, std::optional<std::string> label, json metadata,
                                 std::optional<ai::RecordingSpan> span) -> awaitable<Result<ai::CutClip>> {
    std::lock_guard lk(m);
    // Failing here leaves the list empty, so a call without a span shows up in the first assertion
    // after the run.
    if (!span) co_return fail("a span was expected");
    cuts.push_back({trigger, span->first, span->second, label, metadata});
    ai::CutClip c;
    c.file_path = "/clips/ai_clip_1.mp4";
    c.duration = span->second - span->first;
    co_return c;
  };
  test::LogCapture log;
  run_loop_until(rig, log, "AI clip created: big laugh");
  // With no cooldown several cycles may cut before the shutdown, so only the first cut is
  // examined.
  ASSERT_FALSE(cuts.empty()) << log.dump();
  // The five seconds of tolerance cover the time between taking the anchor and the decision.
  EXPECT_NEAR(cuts[0].end, 600.0, 5.0);
  // The verdict asks for 60 seconds starting 30 seconds ago. The clip can't run past the present,
  // so 30 remain.
  EXPECT_NEAR(cuts[0].end - cuts[0].start, 30.0, 1e-6);
  EXPECT_EQ(cuts[0].trigger, TriggerType::AiDecision);
  EXPECT_EQ(cuts[0].label, "ai_clip");  // the file name and the stored row
  EXPECT_EQ(cuts[0].metadata, json::parse(R"({"ai_confidence":0.8,"ai_reason":"big laugh"})"));
  auto seen = rig.models.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(test::FakeModelServer::user_text(seen[0]).find("that was the funniest thing ever"), std::string::npos);
  // Waits for the row, as the credit entry may be written after the clip's log line.
  EXPECT_TRUE(rig.wait_scalar("SELECT COUNT(*) > 0 FROM ai_credit_log WHERE feature = 'ai_clip'", 1));
  EXPECT_TRUE(log.contains("AI clip evaluator: shutdown received"));
}

// Two reasons to cut nothing, tested in turn on one rig: a window with no signals, which must not
// reach the model, and a confidence of 0.3, under the default threshold of 0.4.
TEST(ClipLoop, QuietWindowsAndLowConfidenceCutNothing) {
  AiRig rig;
  rig.use_own_key();
  rig.set_config("ai_clip_interval_s", "1");
  rig.set_config("ai_clip_cooldown_s", "0");
  auto stream = rig.add_stream(kStreamStart);
  rig.state->current_stream_id.set(stream);
  rig.models.answer(
      test::kClipLoopSentence,
      R"({"clip": true, "confidence": 0.3, "reason": "meh", "start_seconds_ago": 30, "duration_seconds": 60})");
  int cuts = 0;
  auto& hooks = *rig.state->ai_hooks;
  hooks.is_live = [] { return true; };
  // Live and with an anchor, so the lack of a recording can't be what prevents the cut.
  hooks.recording_anchor_ms = [] { return std::optional<std::int64_t>(1); };
  hooks.cut_and_store_clip = [&](TriggerType, std::optional<std::string>, json,
                                 std::optional<ai::RecordingSpan>) -> awaitable<Result<ai::CutClip>> {
    ++cuts;
    co_return fail("not expected");
  };
  test::LogCapture log;
  // The capture keeps lines from both runs, which works because each run waits for a different
  // line.
  auto cycle_until = [&](const std::string& line) { run_loop_until(rig, log, line); };
  cycle_until("AI clip evaluator: no signals, skipping");
  EXPECT_EQ(rig.models.requests().size(), 0u);
  rig.add_speech(stream, now_ms() - 3000, now_ms() - 2000, "hello chat");
  cycle_until("AI clip evaluation result clip=true confidence=0.3");
  EXPECT_EQ(cuts, 0);
  // At least one, since further cycles may run before the shutdown takes hold.
  EXPECT_GE(rig.models.requests().size(), 1u);
}

// The clip range is measured from the anchor the clip engine cuts by, not
// from the start of the live period: a stream row opened before the
// recording, or resumed from an earlier run, starts at another time.
TEST(ClipLoopAnchor, TheAgentsHookGivesTheRecordingsAnchorNotTheLivePeriodsStart) {
  AiRig rig;
  // Uses the agent's own hooks and not the rig's, so the anchor really comes from the clip engine.
  auto hooks = ai::default_ai_hooks(*rig.state);
  ClipEngine& e = *rig.state->clip_engine;
  EXPECT_EQ(hooks->recording_anchor_ms(), std::nullopt) << "no recording";
  struct Case {
    const char* mode;
    std::int64_t live_since;
  };
  // One live period starts before the recording's 1,250,000 and one after it, so neither an
  // earlier nor a later start can be mistaken for the anchor.
  for (const Case c : {Case{"recording", 1'000'000}, Case{"streaming", 2'000'000}}) {
    SCOPED_TRACE(c.mode);
    resume_live_state(e, c.mode, c.live_since);
    {
      // The lock covers just the writes and is released before the hook is called, which would
      // deadlock if it took the same mutex.
      std::unique_lock lk(e.recording_mutex);
      e.recording.active_recording = "/rec/stream.mkv";
      e.recording.recording_start_ms = 1'250'000;
    }
    EXPECT_EQ(hooks->recording_anchor_ms(), 1'250'000);
  }
  {
    std::unique_lock lk(e.recording_mutex);
    // The start time stays at its old value; the missing active recording alone must make the
    // anchor empty.
    e.recording.active_recording.reset();
  }
  EXPECT_EQ(hooks->recording_anchor_ms(), std::nullopt) << "the recording stopped";
}

}  // namespace
}  // namespace vantorel
