// The insight routes of the assembled agent binary, pointed at the fake
// model service through its start-up configuration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"
#include "insights/analytics_rig.hpp"

namespace vantorel {
namespace {

using nlohmann::json;

// Runs one stream through the three insight routes in order, each step feeding the next: the
// summary POST stores the fifth summary, the tips POST needs five of them, and the trends read the
// mood that the summary brought.
TEST(AnalyticsAgent, SummaryTipsAndTrendsThroughTheAgentBinary) {
  test::FakeModelServer models;
  // The reply is wrapped in a code fence, so the mood and topic checks below hold only if the
  // agent unwraps it before reading the JSON.
  models.answer(test::kSummarySentence,
                "```json\n{\"mood\":\"hype\",\"topics\":[{\"start_ms\":0,\"end_ms\":1000,\"label\":\"Go\"}]}\n```");
  models.answer(test::kAnalyticsTipsSentence, R"({"tips":[],"overall_trend":"Flat."})");
  test::RunningAgent agent;
  // A key from the environment goes only to the address the environment names.
  agent.env["VANTOREL_AI_API_KEY"] = "sk-analytics-e2e";
  agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  agent.env["VANTOREL_AI_PROVIDER"] = "openai";
  ASSERT_TRUE(agent.set_config("ai_model", "gpt-test"));
  std::int64_t stream = 0;
  {
    // The rows go straight into the agent's database file before the process starts, and the block
    // closes this connection first.
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO streams (started_at, ended_at, title) VALUES ('2026-01-01 10:00:00', '2026-01-01 "
                      "11:00:00', 'A')"));
    stream = conn->last_insert_rowid();
    // Four rows here plus the one stored by the POST below make five, the smallest number the tips
    // route accepts.
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(conn->execute(
          "INSERT INTO stream_summaries (stream_id, provider, model, raw_response) VALUES (?1, 'p', 'm', ?2)", stream,
          R"({"mood":"chill"})"));
  }
  ASSERT_TRUE(agent.start());

  auto made = agent.request("POST", "/api/streams/" + std::to_string(stream) + "/summary", "null");
  ASSERT_EQ(made.status, 200u) << made.body << agent.log();
  EXPECT_EQ(json::parse(made.body)["mood"], "hype");
  EXPECT_EQ(agent.text("SELECT label FROM stream_topics WHERE stream_id = " + std::to_string(stream)), "Go");
  // The seeded rows carry provider 'p', so "openai" must come from the row the request just added.
  EXPECT_EQ(agent.text("SELECT provider FROM stream_summaries ORDER BY id DESC LIMIT 1"), "openai");

  auto tips = agent.request("POST", "/api/analytics/tips");
  ASSERT_EQ(tips.status, 200u) << tips.body;
  EXPECT_EQ(agent.get_json("/api/analytics/tips")["overall_trend"], "Flat.");

  auto trends = agent.get_json("/api/analytics/stream-trends?last=1");
  // The newest summary gives the mood: "hype" wins over the four older "chill" rows. The duration
  // is 10:00 to 11:00, or 3600 seconds.
  EXPECT_EQ(trends["streams"][0]["mood"], "hype");
  EXPECT_EQ(trends["avg_duration_seconds"], 3600);
  // One chat request for the summary and one for the tips; reading the tips and the trends asks no
  // model.
  EXPECT_EQ(models.requests_to_chat().size(), 2u);
}

// The routes read the AI settings as they stand at each call: a provider,
// model and key written through the settings routes after the start count
// at once.
TEST(AnalyticsAgent, AiSettingsWrittenWhileRunningCountAtTheNextCall) {
  test::FakeModelServer models;
  models.answer(test::kSummarySentence, R"({"mood":"hype","topics":[]})");
  test::RunningAgent agent;
  std::int64_t stream = 0;
  ASSERT_TRUE(agent.start());
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (started_at, title) VALUES ('2026-01-01 10:00:00', 'A')"));
    stream = conn->last_insert_rowid();
  }
  const std::string summary = "/api/streams/" + std::to_string(stream) + "/summary";

  // With no model, address or key set yet, the route answers 500 without contacting the model
  // service.
  auto before = agent.request("POST", summary, "null");
  EXPECT_EQ(before.status, 500u) << before.body;
  EXPECT_TRUE(models.requests_to_chat().empty());

  const json settings = {{"ai_base_url", models.url() + "/v1"}, {"ai_model", "gpt-test"}, {"ai_provider", "openai"}};
  ASSERT_EQ(agent.request("PUT", "/api/config", settings.dump()).status, 200u);
  // The key goes through its own route, apart from the plain settings.
  ASSERT_EQ(agent.request("PUT", "/api/secrets", R"({"ai_api_key":"sk-written-later"})").status, 200u);

  auto after = agent.request("POST", summary, "null");
  ASSERT_EQ(after.status, 200u) << after.body << agent.log();
  EXPECT_EQ(json::parse(after.body)["mood"], "hype");
  // This must be an ASSERT, because the next line indexes the first request. It also shows that
  // the failed call above sent nothing.
  ASSERT_EQ(models.requests_to_chat().size(), 1u);
  EXPECT_EQ(models.requests_to_chat()[0].headers["authorization"], "Bearer sk-written-later");
  EXPECT_EQ(agent.text("SELECT provider FROM stream_summaries ORDER BY id DESC LIMIT 1"), "openai");
}

}  // namespace
}  // namespace vantorel
