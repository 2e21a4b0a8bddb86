// GET and POST /api/streams/{id}/summary on a served agent state with a real
// database and the fake model service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "insights/analytics_rig.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::AnalyticsRig;

// One stream_topics row as stored.
using AnalyticsTopic = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;

// Ordering by id returns the topics in the order they were inserted, so tests can compare them
// with the order in the model's reply.
std::vector<AnalyticsTopic> analytics_topics(AnalyticsRig& rig, std::int64_t stream) {
  auto c = rig.conn();
  auto rows = c.query(
      "SELECT start_ms, end_ms, label, description FROM stream_topics WHERE stream_id = ?1 ORDER BY id",
      [](const db::Row& r) -> Result<AnalyticsTopic> {
        return AnalyticsTopic{r.get<std::int64_t>(0).value(), r.get<std::int64_t>(1).value(),
                              r.get<std::string>(2).value(), r.get<std::optional<std::string>>(3).value()};
      },
      stream);
  return rows.value();
}

// Has to match kAnalyticsOldTopics row for row, because the tests compare against that list to
// show that nothing was touched. One description is NULL so that this case is covered too.
void analytics_seed_topics(AnalyticsRig& rig, std::int64_t stream) {
  rig.exec("INSERT INTO stream_topics (stream_id, start_ms, end_ms, label, description) VALUES (" +
           std::to_string(stream) + ", 0, 1000, 'Old one', 'first'), (" + std::to_string(stream) +
           ", 1000, 2000, 'Old two', NULL)");
}

const std::vector<AnalyticsTopic> kAnalyticsOldTopics = {{0, 1000, "Old one", "first"},
                                                         {1000, 2000, "Old two", std::nullopt}};

// The fields both the POST and the GET answer take from the model's reply. Each is null when the
// reply lacks it.
const char* const kAnalyticsTenKeys[] = {"title_suggestion", "summary",         "mood",         "chapters",
                                         "topics",           "top_moments",     "social_posts", "hashtags",
                                         "stats_highlight",  "raid_suggestions"};

// Follows one reply through the whole route: the fenced text is stored unchanged, its fields are
// served, its topics replace the seeded ones, and the GET afterwards must yield the same fields
// from the stored row.
TEST(AnalyticsSummary, FencedReplyIsStoredAsSentItsTopicsReplaceTheOldAndTheAnswerIsSorted) {
  AnalyticsRig rig;
  const auto stream = rig.add_stream("2026-03-01 17:00:00", "2026-03-01 18:00:00", "Run", "Chess");
  analytics_seed_topics(rig, stream);
  // The topics mix good and odd values on purpose: numbers written as floats or text, an element
  // that is no object, a negative start, a label that is a number and an integer too large for
  // 64-bit signed. The reply also lacks raid_suggestions and has one field the answer must not
  // pass on.
  const std::string reply =
      "```json\n"
      R"({"title_suggestion":"Big run","summary":"We ran.","mood":"energetic","chapters":[{"timestamp":"00:00","title":"Start","description":"d"}],)"
      R"("topics":[{"start_ms":0,"end_ms":60000,"label":"Intro","description":"Hello"},)"
      R"({"start_ms":60000.0,"end_ms":"60000","label":"Float start"},)"
      R"("a text element",)"
      R"({"start_ms":-5,"end_ms":6e4,"label":7,"description":null},)"
      R"({"start_ms":18446744073709551615,"end_ms":120000}],)"
      R"("top_moments":[{"timestamp":"01:00","description":"clutch"}],"social_posts":{"twitter":"t","youtube":"y","tiktok":"k"},)"
      R"("hashtags":["#a"],"stats_highlight":"3 clips","thumbnail_suggestion":"a big face"})"
      "\n```";
  rig.models.answer(test::kSummarySentence, reply);

  auto r = rig.post("/api/streams/" + std::to_string(stream) + "/summary", R"({"model":"some-other-model"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = test::analytics_body(r);
  auto keys = test::analytics_keys(body);
  // The third sorted key being "hashtags" also shows that the POST answer has no generated_at,
  // which would come before it.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.body;
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{keys[0], keys[1], keys[2]}),
            (std::vector<std::string>{"chapters", "completion_tokens", "hashtags"}));
  // Matches the ten reply fields plus completion_tokens, model, prompt_tokens and stream_id.
  EXPECT_EQ(keys.size(), 14u) << r.body;
  EXPECT_FALSE(body.contains("thumbnail_suggestion"));
  EXPECT_FALSE(body.contains("raw_response"));
  EXPECT_EQ(body["stream_id"], stream);
  EXPECT_EQ(body["title_suggestion"], "Big run");
  EXPECT_EQ(body["mood"], "energetic");
  EXPECT_EQ(body["social_posts"]["tiktok"], "k");
  // The served list keeps all five elements, even the text one, and the table below gets five rows
  // as well.
  EXPECT_EQ(body["topics"].size(), 5u);
  // The prompt asks about raids but this reply leaves the field out, so it is served as null.
  EXPECT_TRUE(body["raid_suggestions"].is_null());
  EXPECT_EQ(body["prompt_tokens"], 11);
  EXPECT_EQ(body["completion_tokens"], 7);
  ASSERT_TRUE(body["model"].is_string());

  // The configured model was asked, whatever the body named, with the raid part in the prompt.
  ASSERT_EQ(rig.model_calls(), 1u);
  EXPECT_EQ(rig.models.requests_to_chat()[0].body.find("some-other-model"), std::string::npos);
  EXPECT_NE(rig.last_user_text().find("## Raid Suggestions Context"), std::string::npos);

  EXPECT_EQ(rig.text("SELECT raw_response FROM stream_summaries"), reply);
  EXPECT_EQ(rig.text("SELECT provider FROM stream_summaries"), "openai");
  EXPECT_EQ(rig.text("SELECT model FROM stream_summaries"), body["model"].get<std::string>());
  // Bad values are replaced, not skipped. 60000.0, "60000", 6e4 and the oversized integer all
  // become 0, since only integers that fit are taken, while -5 is kept. A missing or non-text
  // label becomes "Unknown". The two seeded topics are gone.
  EXPECT_EQ(analytics_topics(rig, stream), (std::vector<AnalyticsTopic>{{0, 60000, "Intro", "Hello"},
                                                                        {0, 0, "Float start", std::nullopt},
                                                                        {0, 0, "Unknown", std::nullopt},
                                                                        {-5, 0, "Unknown", std::nullopt},
                                                                        {0, 120000, "Unknown", std::nullopt}}));

  auto g = rig.get("/api/streams/" + std::to_string(stream) + "/summary");
  ASSERT_EQ(g.status, 200u) << g.body;
  auto got = test::analytics_body(g);
  auto got_keys = test::analytics_keys(got);
  EXPECT_TRUE(std::is_sorted(got_keys.begin(), got_keys.end())) << g.body;
  ASSERT_GE(got_keys.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{got_keys[0], got_keys[1], got_keys[2]}),
            (std::vector<std::string>{"chapters", "completion_tokens", "generated_at"}));
  EXPECT_EQ(got["id"], rig.scalar("SELECT id FROM stream_summaries").value());
  EXPECT_EQ(got["provider"], "openai");
  // The served generated_at is the row's created_at under another name.
  EXPECT_EQ(got["generated_at"], rig.text("SELECT created_at FROM stream_summaries").value());
  EXPECT_FALSE(got.contains("thumbnail_suggestion"));
  // Compares each field with the POST answer, so reading the stored text back must give the same
  // result as reading the fresh reply.
  for (const char* key : kAnalyticsTenKeys) EXPECT_EQ(got[key], body[key]) << key;
}

// A reply without JSON is still a success: it is stored and its fields are null. Since it says
// nothing about topics, the existing ones must survive, unlike with an empty list at the end of
// the test.
TEST(AnalyticsSummary, ProseIsStoredAndServedWithNullsAndTheTopicsStay) {
  AnalyticsRig rig;
  const auto stream = rig.add_stream("2026-03-01 17:00:00");
  analytics_seed_topics(rig, stream);
  rig.models.answer(test::kSummarySentence, "Sorry, I can only write prose today.");

  // Both bodies leave the model unnamed and are accepted. Each request adds its own row, hence the
  // count of 2 below.
  for (const std::string body : {"null", "{}"}) {
    auto r = rig.post("/api/streams/" + std::to_string(stream) + "/summary", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = json::parse(r.body);
    for (const char* key : kAnalyticsTenKeys) EXPECT_TRUE(j[key].is_null()) << key;
    EXPECT_EQ(j["stream_id"], stream);
  }
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 2);
  EXPECT_EQ(rig.text("SELECT raw_response FROM stream_summaries ORDER BY id DESC"),
            "Sorry, I can only write prose today.");
  EXPECT_EQ(analytics_topics(rig, stream), kAnalyticsOldTopics);

  auto g = rig.get("/api/streams/" + std::to_string(stream) + "/summary");
  ASSERT_EQ(g.status, 200u);
  auto j = json::parse(g.body);
  // Of the two stored rows, the later one is served.
  EXPECT_EQ(j["id"], rig.scalar("SELECT MAX(id) FROM stream_summaries").value());
  for (const char* key : kAnalyticsTenKeys) EXPECT_TRUE(j[key].is_null()) << key;

  // An empty topics array clears the stream's topics.
  rig.models.answer(test::kSummarySentence, R"({"topics":[]})");
  ASSERT_EQ(rig.post("/api/streams/" + std::to_string(stream) + "/summary").status, 200u);
  EXPECT_TRUE(analytics_topics(rig, stream).empty());
}

// A refused request must end before the model is asked. The reply set up here means that a request
// slipping through would succeed and show up in the counts.
TEST(AnalyticsSummary, RefusalsAndAMissingStreamStoreNothingAndAskNoModel) {
  AnalyticsRig rig;
  const auto stream = rig.add_stream("2026-03-01 17:00:00");
  rig.models.answer(test::kSummarySentence, R"({"mood":"chill"})");
  struct Case {
    std::string path;
    std::optional<std::string> body;
    unsigned status;
    std::string error_start;
  };
  const std::string own = "/api/streams/" + std::to_string(stream) + "/summary";
  // The status tells the stages apart: 415 for no content type, 400 for text that is not JSON, and
  // 422 for JSON of the wrong shape, which includes a repeated key and a list. An unreadable id is
  // 400. The unknown stream passes all of these and fails with 500 when it is looked up.
  for (const auto& c : std::vector<Case>{
           {own, std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
           {own, R"({"model":5})", 422, "Failed to deserialize the JSON body into the target type"},
           {own, R"({"model":"a","model":"b"})", 422, "Failed to deserialize the JSON body into the target type"},
           {own, "[]", 422, "Failed to deserialize the JSON body into the target type"},
           {own, "{", 400, "Failed to parse the request body as JSON"},
           {"/api/streams/abc/summary", "null", 400, "Invalid URL"},
           {"/api/streams/999/summary", "null", 500, R"({"error":"Stream not found"})"},
       }) {
    auto r = rig.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.value_or("(none)") << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.error_start)) << r.body;
  }
  EXPECT_EQ(rig.model_calls(), 0u);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 0);
  // An unknown stream and a known one without a summary give the same null on reading; only the
  // POST tells them apart.
  EXPECT_EQ(rig.get("/api/streams/999/summary").body, "null");
  EXPECT_EQ(rig.get(own).body, "null");
}

TEST(AnalyticsSummary, AFailedModelCallStoresNothingAndSaysWhatFailed) {
  AnalyticsRig rig;
  const auto stream = rig.add_stream("2026-03-01 17:00:00");
  // The fake answers the next request with a 503, so the route fails after its own checks have
  // passed.
  rig.models.push_fault(test::FakeModelServer::Fault::status_503);
  auto r = rig.post("/api/streams/" + std::to_string(stream) + "/summary");
  EXPECT_EQ(r.status, 500u) << r.body;
  // Parsed without exceptions, so that a body that is not JSON fails the check below with its text
  // shown.
  auto j = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object() && j["error"].is_string()) << r.body;
  // The message has to point to the model call and not to storage.
  EXPECT_FALSE(j["error"].get<std::string>().starts_with("database error")) << r.body;
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 0);
}

// The topic replacement is one transaction: a refused delete or a refused
// insert leaves exactly the earlier topics, and the summary stands.
TEST(AnalyticsSummary, ATopicReplacementThatFailsKeepsTheEarlierTopics) {
  struct Case {
    const char* name;
    const char* trigger;
  };
  // The two triggers stop the replacement at different points. The first blocks the delete at
  // once. The second lets the delete and the insert of "New" through and aborts at "Boom", so the
  // old rows return only if the earlier steps are rolled back too.
  for (const auto& c : std::vector<Case>{
           {"delete refused",
            "CREATE TRIGGER analytics_no_delete BEFORE DELETE ON stream_topics BEGIN SELECT RAISE(ABORT, 'kept'); "
            "END;"},
           {"insert refused",
            "CREATE TRIGGER analytics_no_boom BEFORE INSERT ON stream_topics WHEN NEW.label = 'Boom' "
            "BEGIN SELECT RAISE(ABORT, 'no boom'); END;"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps one case's trigger out of the other's database.
    AnalyticsRig rig;
    const auto stream = rig.add_stream("2026-03-01 17:00:00");
    analytics_seed_topics(rig, stream);
    rig.exec(c.trigger);
    rig.models.answer(test::kSummarySentence, R"({"mood":"chill","topics":[{"start_ms":0,"end_ms":5,"label":"New"},)"
                                              R"({"start_ms":5,"end_ms":9,"label":"Boom"}]})");
    auto r = rig.post("/api/streams/" + std::to_string(stream) + "/summary");
    // The lost topic update does not fail the request: the answer is still 200 and the summary row
    // is kept.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["mood"], "chill");
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_summaries"), 1);
    EXPECT_EQ(analytics_topics(rig, stream), kAnalyticsOldTopics);
  }
}

}  // namespace
}  // namespace vantorel
