// Per-stream recommendations and coaching tips across streams: the prompts
// the model receives, what is stored in performance_tips and what is served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ai/insights.hpp"
#include "ai/summary.hpp"
#include "insights/analytics_rig.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using test::AnalyticsRig;

// `what` is the last path segment, given without a slash.
std::string analytics_path(std::int64_t stream, const char* what) {
  return "/api/streams/" + std::to_string(stream) + "/" + what;
}

// `count` rows of `values` (a SELECT list over the counter i) into `table (columns)`.
std::string analytics_rows(const std::string& table, const std::string& columns, const std::string& values, int count) {
  // Builds one INSERT fed by a recursive counter. The counter's first row is produced before the
  // limit is tested, so a `count` below 1 still inserts one row. The closing semicolon lets
  // callers join several of these strings into one batch.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM n;";
}

// Each row gets its own user name, u1, u2 and so on, from the counter.
std::string analytics_chat(std::int64_t stream, int count) {
  return analytics_rows("chat_messages", "stream_id, platform, username, message",
                        std::to_string(stream) + ", 'twitch', 'u' || i, 'hi'", count);
}

// `amount` matters for bits; the other event types here leave it at 0 and are counted by row.
std::string analytics_event(std::int64_t stream, const std::string& type, int amount = 0) {
  return "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES (" +
         std::to_string(stream) + ", 'twitch', '" + type + "', 'v', 'V', " + std::to_string(amount) + ");";
}

// `verdict` is pasted in as a piece of SQL, so callers pass either the word NULL or a value with
// its own single quotes, such as "'approved'".
std::string analytics_clip(std::int64_t stream, const char* verdict, bool deleted) {
  return "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, ai_verdict, "
         "deleted_at) VALUES (" +
         std::to_string(stream) + ", '/r.mkv', 1, 2, 'chat_spike', " + verdict + ", " +
         (deleted ? "'2026-01-01 00:00:00'" : "NULL") + ");";
}

// The text lands between single quotes without escaping, so it must not contain a single quote
// itself.
std::string analytics_words(std::int64_t stream, const std::string& text) {
  return "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (" + std::to_string(stream) +
         ", 0, 1, '" + text + "');";
}

// The code fence is part of the stored value: the tests compare raw_response with this whole
// string, while the served fields come from the JSON inside it.
const std::string kAnalyticsRecommendationsReply =
    "```json\n"
    R"({"recommendations":[{"category":"pacing","title":"Fewer breaks","detail":"d","timestamp":null,"trend":"new"}],)"
    R"("future_stream_ideas":[{"title":"Speedrun","description":"d","based_on":"content"}],)"
    R"("overall_score":7,"comparison_note":"Better than last week."})"
    "\n```";

// Two earlier ended streams make up the history. A running stream and a later one get large
// amounts of data, so that counting either by mistake would visibly change the averages. The
// stream asked about has no end itself and still gets its recommendations.
TEST(AnalyticsRecommendations, ThePromptComparesTheEarlierEndedStreamsAndTheReplyIsStoredForTheStream) {
  AnalyticsRig rig;
  const auto e1 = rig.add_stream("2026-01-10 20:00:00", "2026-01-10 22:30:00");   // 9000 s
  // An end time in this form adds no duration, yet the stream still counts as ended. It therefore
  // stays in the divisor of every per-stream average.
  const auto e2 = rig.add_stream("2026-01-11 20:00:00", "2026-01-11T21:00:00Z");  // unreadable end: 0 s
  const auto running = rig.add_stream("2026-01-12 20:00:00");
  const auto s = rig.add_stream("2026-01-13 20:00:00", std::nullopt, "Today", "Chess");
  const auto later = rig.add_stream("2026-01-14 20:00:00", "2026-01-14 21:00:00");
  // 30 + 15 = 45 messages over the 9000 s (150 minutes) of both streams give 0.3 per minute. The
  // rate is total over total, not a mean of the two streams' own rates.
  rig.exec(analytics_chat(e1, 30) + analytics_chat(e2, 15) + analytics_chat(running, 100) + analytics_chat(later, 100));
  // The deleted clip drops out of both averages: three clips remain over two streams (1.5), one of
  // them approved (0.5).
  rig.exec(analytics_clip(e1, "'approved'", false) + analytics_clip(e1, "'approved'", true) +
           analytics_clip(e1, "NULL", false) + analytics_clip(e2, "NULL", false) +
           analytics_clip(running, "'approved'", false) + analytics_clip(later, "'approved'", false));
  // Covers a double space and an empty text. The average is printed as a whole number.
  rig.exec(analytics_words(e1, "hello  world") + analytics_words(e1, "") + analytics_words(e2, "one") +
           analytics_words(running, "a b c d e f"));
  // Subs count two "sub", one "gift_sub_bomb" and one "gift_sub", which makes 4; the three "resub"
  // rows are left out. Bits add up their amounts, 100 + 50 = 150, while raids count rows.
  rig.exec(analytics_event(e1, "sub") + analytics_event(e1, "sub") + analytics_event(e1, "gift_sub_bomb") +
           analytics_event(e1, "resub") + analytics_event(e1, "resub") + analytics_event(e1, "resub") +
           analytics_event(e1, "raid") + analytics_event(e1, "bits", 100) + analytics_event(e1, "bits", 50) +
           analytics_event(e2, "gift_sub") + analytics_event(running, "raid") + analytics_event(later, "raid") +
           analytics_event(later, "bits", 1000));
  // Moods are counted per summary, not per stream, so both rows of the first stream count, the
  // fenced one included. A mood that is a number and a reply without JSON add nothing, which
  // leaves chill(2) and energetic(1).
  rig.add_summary(e1, R"({"mood":"chill"})");
  rig.add_summary(e1, "```json\n{\"mood\":\"chill\"}\n```");
  rig.add_summary(e2, R"({"mood":"energetic"})");
  rig.add_summary(e2, R"({"mood":5})");
  rig.add_summary(e2, "no json here");
  rig.add_summary(running, R"({"mood":"sad"})");
  rig.add_summary(later, R"({"mood":"sad"})");
  // Two summaries of the stream itself: the prompt must quote the newer one, with its fence
  // removed, and neither mood may enter the history.
  rig.add_summary(s, R"({"mood":"hype"})");
  rig.add_summary(s, "```json\n{\"mood\":\"calm\",\"summary\":\"x\"}\n```");
  rig.models.answer(test::kAnalyticsRecommendSentence, kAnalyticsRecommendationsReply);

  auto r = rig.post(analytics_path(s, "recommendations"), std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;

  ASSERT_EQ(rig.model_calls(), 1u);
  EXPECT_EQ(rig.last_system_text(), ai::kRecommendationsSystem);
  // The line above compares against the constant itself and would still pass if its text were
  // edited. The fixed length catches an edit that changes the size.
  EXPECT_EQ(ai::kRecommendationsSystem.size(), 485u);
  const std::string user = rig.last_user_text();
  EXPECT_TRUE(user.starts_with("## Stream Metadata")) << user.substr(0, 200);
  // The raid section belongs to the summary prompt and must not turn up in this one.
  EXPECT_EQ(user.find("## Raid Suggestions Context"), std::string::npos);
  // One unbroken piece of the prompt, so it fixes the order of the sections and the blank lines
  // between them as well as the figures. The duration is (9000 + 0) / 2 = 4500 s, or 1h 15m.
  const std::string history =
      "IMPORTANT: Return ONLY the JSON object, no markdown fences, no extra text."
      "\n\n## Historical Comparison (Last 2 streams)\n"
      "- Avg chat messages/min: 0.3\n"
      "- Avg clips/stream: 1.5\n"
      "- Avg AI-approved clips/stream: 0.5\n"
      "- Avg words transcribed/stream: 2\n"
      "- Avg duration: 1h 15m\n"
      "- Total raids: 1\n"
      "- Total subs: 4\n"
      "- Total bits: 150\n"
      "- Mood distribution: chill(2), energetic(1)\n"
      "\n## Existing AI Summary for This Stream\n"
      "{\"mood\":\"calm\",\"summary\":\"x\"}\n"
      "\n\n## Requested Output\n\nRespond with a single JSON object matching this schema EXACTLY:\n\n```json\n{\n"
      "  \"recommendations\": [\n";
  EXPECT_NE(user.find(history), std::string::npos) << user;
  EXPECT_NE(user.find("- Be encouraging but honest \u2014 specific > generic\n"), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n- IMPORTANT: Return ONLY the JSON object, no markdown fences, no extra text."));

  auto body = test::analytics_body(r);
  // The keys are compared in the order they were written, so this also requires the answer to be
  // sorted by name.
  EXPECT_EQ(test::analytics_keys(body),
            (std::vector<std::string>{"comparison_note", "completion_tokens", "future_stream_ideas", "id", "model",
                                      "overall_score", "prompt_tokens", "recommendations"}));
  EXPECT_EQ(body["overall_score"], 7);
  EXPECT_EQ(body["comparison_note"], "Better than last week.");
  EXPECT_EQ(body["recommendations"][0]["title"], "Fewer breaks");
  EXPECT_EQ(body["prompt_tokens"], 11);
  const auto id = body["id"].get<std::int64_t>();
  // Ties the returned id to a row that belongs to this stream; the tips tests below expect NULL in
  // the same column.
  EXPECT_EQ(rig.scalar("SELECT stream_id FROM performance_tips WHERE id = " + std::to_string(id)), s);
  EXPECT_EQ(rig.text("SELECT raw_response FROM performance_tips"), kAnalyticsRecommendationsReply);
  EXPECT_EQ(rig.text("SELECT provider FROM performance_tips"), "openai");

  auto g = rig.get(analytics_path(s, "recommendations"));
  ASSERT_EQ(g.status, 200u);
  auto got = test::analytics_body(g);
  // Reading back adds generated_at and provider, which the POST answer does not carry.
  EXPECT_EQ(test::analytics_keys(got),
            (std::vector<std::string>{"comparison_note", "completion_tokens", "future_stream_ideas", "generated_at",
                                      "id", "model", "overall_score", "prompt_tokens", "provider", "recommendations"}));
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["provider"], "openai");
  EXPECT_EQ(got["generated_at"], rig.text("SELECT generated_at FROM performance_tips").value());
  for (const char* key : {"recommendations", "future_stream_ideas", "overall_score", "comparison_note"})
    EXPECT_EQ(got[key], body[key]) << key;
  // Recommendations belong to one stream: another stream without its own gets a JSON null, not
  // this stream's row.
  EXPECT_EQ(rig.get(analytics_path(e1, "recommendations")).body, "null");

  // A second run is the one served.
  auto again = rig.post(analytics_path(s, "recommendations"), std::nullopt);
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(json::parse(rig.get(analytics_path(s, "recommendations")).body)["id"], json::parse(again.body)["id"]);
}

// Fifteen ended streams are on offer and ten may be used. The average duration shows which ten
// were picked, because each stream has a different length.
TEST(AnalyticsRecommendations, OnlyTheTenNewestEarlierStreamsCount) {
  AnalyticsRig rig;
  // Streams 1..15 last i minutes each; then the stream asked about.
  rig.exec(analytics_rows("streams", "started_at, ended_at",
                          "'2026-01-01 00:00:00', datetime('2026-01-01 00:00:00', '+' || (i * 60) || ' seconds')", 15));
  const auto s = rig.add_stream("2026-01-02 00:00:00");
  // An empty object is enough here, as this test looks only at the prompt.
  rig.models.answer(test::kAnalyticsRecommendSentence, "{}");
  ASSERT_EQ(rig.post(analytics_path(s, "recommendations"), std::nullopt).status, 200u);
  const std::string user = rig.last_user_text();
  EXPECT_NE(user.find("## Historical Comparison (Last 10 streams)\n"), std::string::npos);
  // The sum is 105 minutes, so the mean is 10.5, printed as 10m with the half minute dropped.
  // Counting all fifteen would give 8m, and the ten oldest 5m.
  EXPECT_NE(user.find("- Avg duration: 10m\n"), std::string::npos) << user;  // (6 + ... + 15) / 10 minutes
  EXPECT_NE(user.find("- Avg chat messages/min: 0.0\n"), std::string::npos);
  // None of these streams has a summary, so the mood line is left out instead of being printed
  // empty.
  EXPECT_EQ(user.find("Mood distribution"), std::string::npos);
}

// Covers the empty ends of the route: no earlier streams, no existing summary, a reply that is not
// JSON and no provider in the settings. The call still succeeds and the reply is kept word for
// word.
TEST(AnalyticsRecommendations, WithoutHistoryProseIsStoredAndServedWithNulls) {
  // Without a provider row the model is still reached, since the address, model and key are set.
  // The stored label then falls back to "unknown".
  AnalyticsRig rig{{.provider = std::nullopt, .use_managed = std::nullopt}};
  const auto s = rig.add_stream("2026-01-13 20:00:00");
  rig.models.answer(test::kAnalyticsRecommendSentence, "You did great, keep going!");
  auto r = rig.post(analytics_path(s, "recommendations"), std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string user = rig.last_user_text();
  // With no streams to compare, one sentence replaces the list of figures, and the requested
  // output follows with no summary section between.
  EXPECT_NE(user.find("no extra text.\n\n## Historical Comparison (Last 0 streams)\n"
                      "No previous streams available for comparison.\n\n\n## Requested Output\n"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("## Existing AI Summary"), std::string::npos);
  // Checks the POST answer and the stored row read back. Both are const here, and operator[] on a
  // const object needs the key to exist, so the routes have to send null and not leave the key
  // out.
  for (const auto& reply : {json::parse(r.body), json::parse(rig.get(analytics_path(s, "recommendations")).body)})
    for (const char* key : {"recommendations", "future_stream_ideas", "overall_score", "comparison_note"})
      EXPECT_TRUE(reply[key].is_null()) << key << " in " << reply.dump();
  EXPECT_EQ(rig.text("SELECT raw_response FROM performance_tips"), "You did great, keep going!");
  EXPECT_EQ(rig.text("SELECT provider FROM performance_tips"), "unknown");

  // A stream that does not exist, and a path id that is no number.
  auto missing = rig.post(analytics_path(999, "recommendations"), std::nullopt);
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, R"({"error":"Stream not found"})");
  EXPECT_EQ(rig.model_calls(), 1u);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM performance_tips"), 1);
  // An id that does not parse is a bad request (400), unlike a well-formed id that matches no
  // stream (500).
  EXPECT_EQ(rig.post("/api/streams/abc/recommendations", std::nullopt).status, 400u);
  EXPECT_EQ(rig.get("/api/streams/abc/recommendations").status, 400u);
}

// Calls provider_label directly on a hand-filled Config, with no server involved.
TEST(AnalyticsProvider, TheStoredProviderComesFromTheConfiguration) {
  struct Case {
    std::optional<std::string> managed, provider;
    std::string label;
  };
  // Only the exact text "true" selects the managed label, and it wins over a named provider.
  // "TRUE" and "1" do not count, so the provider is used, or "unknown" when there is none.
  for (const auto& c : std::vector<Case>{{"true", "openai", "managed"},
                                         {"TRUE", "openai", "openai"},
                                         {"1", "anthropic", "anthropic"},
                                         {std::nullopt, std::nullopt, "unknown"},
                                         {"false", std::nullopt, "unknown"}}) {
    Config config;
    config.ai_use_managed = c.managed;
    config.ai_provider = c.provider;
    EXPECT_EQ(ai::provider_label(config), c.label) << c.managed.value_or("-") << "/" << c.provider.value_or("-");
  }
}

// ---------------------------------------------------------------------------
// Coaching tips

TEST(AnalyticsTips, FiveSummariesMakeTheLineBuiltPromptAndFourAreRefused) {
  AnalyticsRig rig;
  const auto sa = rig.add_stream("2026-02-01 09:00:00");
  const auto sb = rig.add_stream("2026-02-02 09:00:00");
  const auto sc = rig.add_stream("2026-02-03 09:00:00");
  std::string wide;
  // Each character takes two bytes in UTF-8. The prompt is expected to keep 500 characters, not
  // 500 bytes, so a cut by bytes would fail the comparison.
  for (int i = 0; i < 600; ++i) wide += "\u00e9";
  rig.add_summary(sa, wide, "2026-02-01 10:00:00");
  // Valid JSON that is not an object: the entry keeps its header and gets no fields, and no "Raw:"
  // line either.
  rig.add_summary(sb, "[1,2]", "2026-02-02 10:00:00");
  // Mixes present and absent chapter fields. The chapter without a title counts towards "3
  // segments" but is not listed, and the one without a game is shown as "unknown".
  rig.add_summary(
      sb,
      R"({"mood":"chill","summary":"A calm run.","top_moments":"the \"clutch\"","stats_highlight":"3 clips",)"
      R"("chapters":[{"title":"Intro","game":"Chess"},{"game":"Go"},{"title":"Outro"}],"title_suggestion":"Calm"})",
      "2026-02-03 10:00:00");
  // The fence is removed before reading, and a list under top_moments is printed as compact JSON.
  rig.add_summary(sc, "```json\n{\"mood\":\"hype\",\"top_moments\":[1,\"x\"]}\n```", "2026-02-04 10:00:00");
  const std::string reply =
      "```json\n"
      R"({"tips":[{"category":"timing","tip":"Start earlier","evidence":"e"}],"overall_trend":"Growing."})"
      "\n```";
  rig.models.answer(test::kAnalyticsTipsSentence, reply);

  // Four summaries are one too few. The refusal comes before the model is asked and stores no row,
  // as the next checks show.
  auto refused = rig.post("/api/analytics/tips", std::nullopt);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "Need at least 5 stream summaries to generate tips (found 4). Generate more stream summaries first.");
  EXPECT_EQ(rig.model_calls(), 0u);
  EXPECT_EQ(rig.get("/api/analytics/tips").body, "null");

  // The fifth summary reaches the limit. Being an empty object, it adds a bare header, and being
  // the newest, it comes first.
  rig.add_summary(sc, "{}", "2026-02-05 10:00:00");
  auto r = rig.post("/api/analytics/tips", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(rig.last_system_text(), ai::kCoachingTipsSystem);
  EXPECT_EQ(ai::kCoachingTipsSystem.size(), 498u);
  const std::string a = std::to_string(sa), b = std::to_string(sb), c = std::to_string(sc);
  // The first 500 of the 600 characters above, which is all the prompt may carry of a reply that
  // is not JSON.
  std::string raw500;
  for (int i = 0; i < 500; ++i) raw500 += "\u00e9";
  // Entries run from the newest summary to the oldest and are numbered per summary, so two streams
  // appear twice under the same ID. The "5 streams" in the closing text likewise counts summaries.
  // A summary's text is printed plain, while top moments and stats are printed as JSON, which is
  // why those strings keep their quotes and escapes.
  EXPECT_EQ(
      rig.last_user_text(),
      "Analyze these recent stream summaries and provide performance tips.\n\n"
      "--- Stream 1 (ID: " +
          c +
          ", Date: 2026-02-05 10:00:00) ---\n\n"
          "--- Stream 2 (ID: " +
          c +
          ", Date: 2026-02-04 10:00:00) ---\nMood: hype\nTop Moments: [1,\"x\"]\n\n"
          "--- Stream 3 (ID: " +
          b +
          ", Date: 2026-02-03 10:00:00) ---\nMood: chill\nSummary: A calm run.\n"
          "Top Moments: \"the \\\"clutch\\\"\"\nStats: \"3 clips\"\nChapters: 3 segments\n  - Intro (Chess)\n"
          "  - Outro (unknown)\nTitle: Calm\n\n"
          "--- Stream 4 (ID: " +
          b +
          ", Date: 2026-02-02 10:00:00) ---\n\n"
          "--- Stream 5 (ID: " +
          a + ", Date: 2026-02-01 10:00:00) ---\nRaw: " + raw500 +
          "\n\n"
          "Based on these 5 streams, identify patterns and provide 3-7 specific, actionable tips.\n"
          "Focus on: engagement patterns, optimal stream duration, content that works best, consistency patterns, "
          "and growth opportunities.\n");

  auto body = test::analytics_body(r);
  EXPECT_EQ(test::analytics_keys(body),
            (std::vector<std::string>{"completion_tokens", "id", "model", "overall_trend", "prompt_tokens", "tips"}));
  EXPECT_EQ(body["overall_trend"], "Growing.");
  EXPECT_EQ(body["tips"][0]["tip"], "Start earlier");
  const auto tips_id = body["id"].get<std::int64_t>();
  // Tips share the performance_tips table with recommendations; a NULL stream_id is what marks
  // them as tips.
  EXPECT_EQ(
      rig.scalar("SELECT COUNT(*) FROM performance_tips WHERE stream_id IS NULL AND id = " + std::to_string(tips_id)),
      1);
  // The reply is stored with its fence, although the served fields are read from inside it.
  EXPECT_EQ(rig.text("SELECT raw_response FROM performance_tips"), reply);

  auto g = rig.get("/api/analytics/tips");
  auto got = test::analytics_body(g);
  EXPECT_EQ(test::analytics_keys(got),
            (std::vector<std::string>{"completion_tokens", "generated_at", "id", "model", "overall_trend",
                                      "prompt_tokens", "provider", "tips"}));
  EXPECT_EQ(got["id"], tips_id);
  EXPECT_EQ(got["provider"], "openai");
  EXPECT_EQ(got["tips"], body["tips"]);
  // The tips row carries no stream: no stream's recommendations show it.
  EXPECT_EQ(rig.get(analytics_path(sc, "recommendations")).body, "null");

  // A newer recommendations row of a stream does not hide the tips.
  rig.models.answer(test::kAnalyticsRecommendSentence, kAnalyticsRecommendationsReply);
  auto rec = rig.post(analytics_path(sc, "recommendations"), std::nullopt);
  ASSERT_EQ(rec.status, 200u) << rec.body;
  // Makes sure the recommendations row really is the newer one; otherwise the next check would not
  // show that tips are picked by kind and not just by highest id.
  EXPECT_GT(json::parse(rec.body)["id"].get<std::int64_t>(), tips_id);
  auto after = json::parse(rig.get("/api/analytics/tips").body);
  EXPECT_EQ(after["id"], tips_id);
  EXPECT_EQ(after["overall_trend"], "Growing.");
  EXPECT_EQ(json::parse(rig.get(analytics_path(sc, "recommendations")).body)["id"], json::parse(rec.body)["id"]);
}

// Twenty-five summaries are stored and ten are read: the last one added plus the nine before it,
// m23 down to m15. That makes m14 the first one left out.
TEST(AnalyticsTips, OnlyTheTenNewestSummariesAreReadAndProseIsServedWithNulls) {
  AnalyticsRig rig;
  const auto s = rig.add_stream("2026-02-01 09:00:00");
  const auto newest = rig.add_stream("2026-02-02 09:00:00");
  // These rows share the default created_at with the one added next, so the time cannot rank them
  // and the later row has to win.
  for (int i = 0; i < 24; ++i) rig.add_summary(s, R"({"mood":"m)" + std::to_string(i) + "\"}");
  rig.add_summary(newest, R"({"mood":"last"})");
  rig.models.answer(test::kAnalyticsTipsSentence, "Just keep streaming.");
  auto r = rig.post("/api/analytics/tips", std::nullopt);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string user = rig.last_user_text();
  EXPECT_NE(user.find("--- Stream 1 (ID: " + std::to_string(newest) + ", "), std::string::npos);
  EXPECT_NE(user.find("Mood: m15\n"), std::string::npos);
  EXPECT_EQ(user.find("Mood: m14\n"), std::string::npos);
  // Together with the count in the closing text below, this shows that the limit applies to the
  // entries as well as to the number the prompt names.
  EXPECT_EQ(user.find("--- Stream 11 "), std::string::npos);
  EXPECT_NE(user.find("Based on these 10 streams,"), std::string::npos);
  for (const auto& reply : {json::parse(r.body), json::parse(rig.get("/api/analytics/tips").body)}) {
    EXPECT_TRUE(reply["tips"].is_null()) << reply.dump();
    EXPECT_TRUE(reply["overall_trend"].is_null()) << reply.dump();
    // The row read back must be the one just stored, so the nulls come from this prose reply and
    // not from another row.
    EXPECT_EQ(reply["id"], json::parse(r.body)["id"]);
  }
  EXPECT_EQ(rig.text("SELECT raw_response FROM performance_tips"), "Just keep streaming.");
}

}  // namespace
}  // namespace vantorel
