// GET /api/analytics/stream-trends over a real database, and the clean-up of
// model replies that every insight route reads its stored replies through.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "insights/analytics_rig.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using test::AnalyticsRig;

// Fills a test database through AnalyticsRig, asks the stream-trends route for its JSON and
// compares the figures per stream and over all streams with hand-worked values. The helper below
// builds the INSERT for one clip, live or marked deleted; its closing semicolon lets several be
// joined into one batch. The last test needs no database: it passes reply texts straight to
// text::strip_code_fences.
std::string analytics_trend_clip(std::int64_t stream, bool deleted) {
  return "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, deleted_at) "
         "VALUES (" +
         std::to_string(stream) + ", '/r.mkv', 1, 2, 'chat_spike', " + (deleted ? "'2026-01-01 00:00:00'" : "NULL") +
         ");";
}

TEST(AnalyticsTrends, DurationsMoodsAndCountsPerStreamNewestFirst) {
  AnalyticsRig rig;
  // One stream to insert together with the duration and mood the route must report for it; `ended`
  // without a value is a stream still running.
  struct Case {
    std::string started;
    std::optional<std::string> ended;
    std::vector<std::string> summaries;  // oldest first
    int clips = 0, deleted_clips = 0;
    std::int64_t duration;
    std::optional<std::string> mood;
  };
  // An unusable time span counts as 0 seconds: the end lies before the start, has a fraction or a
  // numeric offset, or is absent. The `T...Z` form and the form with a space may be mixed. The
  // first case has an older summary with a mood and a newer one without, and expects null, so the
  // route must not fall back to the older one.
  const std::vector<Case> cases = {
      {"2026-01-01 10:00:00",
       "2026-01-01 11:00:00",
       {R"({"mood":"chill"})", R"({"summary":"no mood"})"},
       1,
       1,
       3600,
       std::nullopt},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", {"```json\n{\"mood\":\"hype\"}\n```"}, 2, 0, 3600, "hype"},
      {"2026-01-01 10:00:00", "2026-01-01T11:00:00Z", {R"({"mood":"Hype"})"}, 0, 0, 3600, "Hype"},
      {"2026-01-01 11:00:00", "2026-01-01 10:00:00", {"plain prose"}, 0, 2, 0, std::nullopt},
      {"2026-01-01 10:00:00", "2026-01-01 11:00:00.5", {R"({"mood":5})"}, 0, 0, 0, std::nullopt},
      {"2026-01-01 10:00:00", "2026-01-01 11:00:00+00:00", {}, 0, 0, 0, std::nullopt},
      {"2026-01-01 10:00:00", std::nullopt, {R"({"mood":"hype"})"}, 0, 0, 0, "hype"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    // `ids.size()` is read before the push, so it is the index of the stream being added: the
    // first is "T0" without a game, the second "T1" with "Chess".
    ids.push_back(rig.add_stream(c.started, c.ended, "T" + std::to_string(ids.size()),
                                 ids.size() % 2 ? std::optional<std::string>("Chess") : std::nullopt));
    for (const auto& s : c.summaries) rig.add_summary(ids.back(), s);
    for (int i = 0; i < c.clips; ++i) rig.exec(analytics_trend_clip(ids.back(), false));
    for (int i = 0; i < c.deleted_clips; ++i) rig.exec(analytics_trend_clip(ids.back(), true));
  }

  auto r = rig.get("/api/analytics/stream-trends");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = test::analytics_body(r);
  EXPECT_EQ(test::analytics_keys(body),
            (std::vector<std::string>{"avg_clips_per_stream", "avg_duration_seconds", "mood_distribution", "streams",
                                      "total_clips", "total_streams"}));
  ASSERT_EQ(body["streams"].size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Newest means last inserted here: k = 0 gives i = 6. The start times cannot give this order,
    // since the fourth case starts an hour after the others.
    const std::size_t i = cases.size() - 1 - k;  // newest first
    const auto& c = cases[i];
    const auto& s = body["streams"][k];
    SCOPED_TRACE(c.started + " / " + c.ended.value_or("running"));
    EXPECT_EQ(test::analytics_keys(s), (std::vector<std::string>{"clip_count", "duration_seconds", "game", "id", "mood",
                                                                 "started_at", "title"}));
    EXPECT_EQ(s["id"], ids[i]);
    EXPECT_EQ(s["started_at"], c.started);
    EXPECT_EQ(s["title"], "T" + std::to_string(i));
    EXPECT_EQ(s["game"], i % 2 ? json("Chess") : json(nullptr));
    EXPECT_EQ(s["duration_seconds"], c.duration);
    // Deleted clips do not count: the first stream has one live and one deleted clip and reports
    // 1, the fourth has two deleted ones and reports 0.
    EXPECT_EQ(s["clip_count"], c.clips);
    EXPECT_EQ(s["mood"], c.mood ? json(*c.mood) : json(nullptr));
  }
  // Moods are counted as spelled, so "Hype" and "hype" stay apart, and the four streams without a
  // mood add no entry.
  EXPECT_EQ(body["mood_distribution"], (json{{"Hype", 1}, {"hype", 2}}));
  EXPECT_EQ(body["total_clips"], 3);
  EXPECT_EQ(body["total_streams"], 7);
  // Streams of zero length stay in the divisor and the result is cut to a whole number: 10800 / 7
  // gives 1542.
  EXPECT_EQ(body["avg_duration_seconds"], 3600 * 3 / 7);
  EXPECT_DOUBLE_EQ(body["avg_clips_per_stream"].get<double>(), 3.0 / 7.0);
}

TEST(AnalyticsTrends, AveragesKeepTheirFormsAndAnEmptyTableGivesZeros) {
  AnalyticsRig rig;
  auto empty = json::parse(rig.get("/api/analytics/stream-trends").body);
  EXPECT_EQ(empty["streams"], json::array());
  EXPECT_EQ(empty["mood_distribution"], json::object());
  EXPECT_EQ(empty["total_clips"], 0);
  EXPECT_EQ(empty["total_streams"], 0);
  EXPECT_EQ(empty["avg_duration_seconds"], 0);
  EXPECT_EQ(empty["avg_clips_per_stream"], 0);

  const auto a = rig.add_stream("2026-01-01 10:00:00", "2026-01-01 10:01:40");  // 100 s
  const auto b = rig.add_stream("2026-01-01 10:00:00", "2026-01-01 10:01:41");  // 101 s
  const auto c = rig.add_stream("2026-01-01 10:00:00");                         // running
  // One clip for a, two for b and two for the running stream c: 5 clips over 3 streams.
  rig.exec(analytics_trend_clip(a, false) + analytics_trend_clip(b, false) + analytics_trend_clip(b, false) +
           analytics_trend_clip(c, false) + analytics_trend_clip(c, false));
  auto r = rig.get("/api/analytics/stream-trends");
  ASSERT_EQ(r.status, 200u);
  // Searches the raw text because parsed numbers would compare equal as 67 and 67.0. The running
  // stream adds 0 seconds but is counted: (100 + 101 + 0) / 3 = 67.
  EXPECT_NE(r.body.find(R"("avg_clips_per_stream":1.6666666666666667,"avg_duration_seconds":67,)"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("total_clips":5,"total_streams":3})"), std::string::npos) << r.body;
}

TEST(AnalyticsTrends, LastIsKeptWithinOneToAHundred) {
  AnalyticsRig rig;
  // 120 streams exceed the upper limit of 100. They share one start time, so the id has to decide
  // which is newest.
  rig.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO streams (started_at) SELECT '2026-01-01 10:00:00' FROM n;");
  struct Case {
    std::string query;
    unsigned status;
    std::size_t streams;
  };
  // No parameter gives 30; numbers outside the range are moved to its nearest end, while a value
  // that is no number, an empty one or a repeated parameter is refused.
  for (const auto& c : std::vector<Case>{{"", 200, 30},
                                         {"?last=5", 200, 5},
                                         {"?last=0", 200, 1},
                                         {"?last=-7", 200, 1},
                                         {"?last=500", 200, 100},
                                         {"?last=100&other=x", 200, 100},
                                         {"?last=abc", 400, 0},
                                         {"?last=", 400, 0},
                                         {"?last=2&last=3", 400, 0}}) {
    auto r = rig.get("/api/analytics/stream-trends" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
      // The refusal is plain text, which json::parse would throw on.
      continue;
    }
    auto j = json::parse(r.body);
    EXPECT_EQ(j["streams"].size(), c.streams) << c.query;
    // The total covers the streams in the answer, not the 120 in the table.
    EXPECT_EQ(j["total_streams"], c.streams);
    EXPECT_EQ(j["streams"][0]["id"], 120) << c.query;
  }
}

TEST(AnalyticsReplyCleanUp, FencesAndWhiteSpaceAreRemovedAsTheReadersExpect) {
  struct Case {
    std::string in, out;
  };
  // An opening fence goes only at the start of the trimmed text, along with a lower-case `json`
  // directly behind it; "```jsonc" therefore leaves "c". A closing fence goes only at the very end
  // and only if an opening one was removed, so "{}\n```" stays as it is.
  for (const auto& c : std::vector<Case>{
           {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
           {"```\n{\"a\":1}\n```", "{\"a\":1}"},
           {"```json{\"a\":1}```", "{\"a\":1}"},
           {" \t\n```json\n {\"a\":1} \n```\n\t ", "{\"a\":1}"},
           {"  {\"a\":1}\n", "{\"a\":1}"},
           {"Here it is: ```json\n{}\n```", "Here it is: ```json\n{}\n```"},
           {"```json\n{}\n``` trailing", "{}\n``` trailing"},
           {"```JSON\n{}\n```", "JSON\n{}"},
           {"```jsonc\n{}\n```", "c\n{}"},
           {"```json\r\n{}\r\n```", "{}"},
           {"```json\n\n\n{}", "{}"},
           {"{}\n```", "{}\n```"},
           {"", ""},
           {"```", ""},
           {"```json", ""},
           {"``````", ""},
           {"\u00a0\u3000\u2028{}\u205f\u0085", "{}"},
           {"\u202f```json\n{}\n```\u1680", "{}"},
           {"\u200b{}", "\u200b{}"},  // a zero-width space is no white space
       }) {
    // The JSON dump shows line breaks and tabs as escapes, which keeps a failure message on one
    // line.
    EXPECT_EQ(text::strip_code_fences(c.in), c.out) << json(c.in).dump();
  }
}

}  // namespace
}  // namespace vantorel
