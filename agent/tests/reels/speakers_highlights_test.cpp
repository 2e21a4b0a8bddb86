// The speaker filter of a reel's words and the highlight-reel plans of a
// stream, on a running server with a real SQLite file; the plans ask the
// fake model service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clips.hpp"
#include "db/streams.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/model_server.hpp"
#include "infra/crypto.hpp"
#include "reels_rig.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;

class ReelServer : public ReelApiTest {
protected:
  // Column names can't be bound as SQL parameters, so the name is pasted in and must be a literal
  // from a test. A failed query, an absent row and NULL all come back as none.
  std::optional<std::string> column(const std::string& name, std::int64_t reel) {
    auto v = conn->query_value<std::string>("SELECT " + name + " FROM social_reels WHERE id = ?1", reel);
    return v && *v ? **v : std::optional<std::string>{};
  }
};

class SpeakerFilter : public ReelServer {
protected:
  // The base set-up must run first, since it provides the connection and stream used here. The
  // reel is made through the API, so its row holds what the server itself writes.
  void SetUp() override {
    ReelServer::SetUp();
    auto clip = db::insert_clip(*conn, stream, "r.mkv", "/c.mp4", 0, 10, "manual", std::nullopt, std::nullopt);
    ASSERT_TRUE(clip);
    auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(*clip) + "}");
    reel = made["id"];
    path = "/api/social-reels/" + std::to_string(reel) + "/filter-speakers";
  }
  // Writes the three columns straight to the table, past the API, so tests can start from states
  // of their choice. A failed ASSERT here ends only this helper, not the calling test.
  void store(const json& edits, const std::string& censor = "[]", bool enabled = false) {
    ASSERT_TRUE(conn->execute(
        "UPDATE social_reels SET subtitle_edits_json = ?1, censor_words_json = ?2, censor_enabled = ?3 WHERE id = ?4",
        edits.dump(), censor, enabled ? 1 : 0, reel));
  }
  std::int64_t reel = 0;
  std::string path;
};

// One word per rule: a chosen speaker, another speaker, no speaker key, an empty speaker, a chosen
// speaker without times, and an id that differs from "A" only in case.
const json kWords = json::parse(R"([{"text":"damn","start":0,"end":1,"speaker_id":"A"},
                                    {"text":"bee","start":1,"end":2,"speaker_id":"B"},
                                    {"text":"nobody","start":2,"end":3},
                                    {"text":"blank","start":3,"end":4,"speaker_id":""},
                                    {"text":"untimed","speaker_id":"A"},
                                    {"text":"lower","start":4,"end":5,"speaker_id":"a"}])");

TEST_F(SpeakerFilter, KeepsTheChosenSpeakersRewritesTheDataAndTheCensorList) {
  const json configs = {{"A", {{"name", "Ann"}}}};
  // The old censor entry names "bee", a word of speaker B, and censoring is off; both must change
  // once B's words are gone.
  store({{"aligned_words", kWords}, {"speaker_configs", configs}, {"other", 1}},
        R"([{"word":"bee","replacement":"b","bleep":false}])", false);

  // The repeated "A" must act like a single one.
  auto r = api_json("POST", path, R"({"speakers":["A","A"]})");
  const json kept = json::parse(R"([{"text":"damn","start":0,"end":1,"speaker_id":"A"},
                                    {"text":"nobody","start":2,"end":3},
                                    {"text":"blank","start":3,"end":4,"speaker_id":""},
                                    {"text":"untimed","speaker_id":"A"}])");
  // Compared as parsed JSON, so key order doesn't count. "bee" goes with B, and "lower" goes
  // because "a" isn't "A".
  EXPECT_EQ(json::parse(*column("subtitle_edits_json", reel)),
            (json{{"aligned_words", kept}, {"speaker_configs", configs}}))
      << "other keys go, the speaker settings stay";
  // The answer differs from what is stored: a missing and an empty speaker both become null, while
  // the stored word keeps its empty string.
  EXPECT_EQ(r["words"], json::parse(R"([{"text":"damn","start":0.0,"end":1.0,"speaker_id":"A"},
                                        {"text":"nobody","start":2.0,"end":3.0,"speaker_id":null},
                                        {"text":"blank","start":3.0,"end":4.0,"speaker_id":null}])"))
      << "a stored word without a start stays stored but is not answered";
  // The list is built anew from the words that stay: "bee" leaves it, "damn" enters with its
  // replacement, and a list with entries switches censoring on.
  EXPECT_EQ(r["censor_words_json"], R"([{"word":"damn","replacement":"dang","bleep":true}])");
  EXPECT_EQ(r["censor_enabled"], true);

  // Filtering B now leaves only the words without a speaker; the censor list follows.
  auto b = api_json("POST", path, R"({"speakers":["B"]})");
  EXPECT_EQ(b["words"].size(), 2u);
  EXPECT_EQ(b["censor_words_json"], "[]");
  EXPECT_EQ(b["censor_enabled"], false);
}

TEST_F(SpeakerFilter, RefusalsChangeNothing) {
  // One word with a speaker, so a list without exactly "A" would leave nothing.
  const json only_speakers = json::parse(R"([{"text":"x","start":0,"end":1,"speaker_id":"A"}])");
  struct Case {
    const char* name;
    std::optional<std::string> edits;  // none: NULL
    const char* body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"no data", std::nullopt, R"({"speakers":["A"]})", 400, "reel has no aligned words — run auto-align first"},
      {"not JSON", "{oops", R"({"speakers":["A"]})", 400, "invalid subtitle_edits_json"},
      {"empty text", "", R"({"speakers":["A"]})", 400, "invalid subtitle_edits_json"},
      {"no word array", R"({"aligned_words":{}})", R"({"speakers":["A"]})", 400, "no aligned_words in subtitle data"},
      {"an array, not an object", "[]", R"({"speakers":["A"]})", 400, "no aligned_words in subtitle data"},
      {"nothing would remain", json{{"aligned_words", only_speakers}, {"k", 1}}.dump(), R"({"speakers":[]})", 400,
       "filtering would remove all words — select at least one speaker"},
      {"case matters", json{{"aligned_words", only_speakers}}.dump(), R"({"speakers":["a"]})", 400,
       "filtering would remove all words — select at least one speaker"},
  };
  // The cases share one reel, and each sets the column before its call. NULL and empty text are
  // kept apart: the first means there are no words yet, the second is stored data that doesn't
  // parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.edits)
      ASSERT_TRUE(conn->execute("UPDATE social_reels SET subtitle_edits_json = ?1 WHERE id = ?2", *c.edits, reel));
    else
      ASSERT_TRUE(conn->execute("UPDATE social_reels SET subtitle_edits_json = NULL WHERE id = ?1", reel));
    auto r = api("POST", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
    // Compared as text, so even a rewrite with the same meaning would be noticed, and NULL must
    // stay NULL.
    EXPECT_EQ(column("subtitle_edits_json", reel), c.edits);
  }
  // A body of the wrong shape is refused with 422, unlike the 400 for stored data that can't be
  // filtered: here a number in the list, then no list at all.
  EXPECT_EQ(api("POST", path, R"({"speakers":[1]})").status, 422u);
  EXPECT_EQ(api("POST", path, R"({})").status, 422u);
  EXPECT_EQ(api("POST", "/api/social-reels/9999/filter-speakers", R"({"speakers":[]})").body,
            R"({"error":"database error: Query returned no rows"})");

  // An empty list on words without speakers keeps them all and still rewrites the data.
  store({{"aligned_words", json::parse(R"([{"text":"a","start":0,"end":1}])")}, {"extra", true}});
  auto r = api_json("POST", path, R"({"speakers":[]})");
  EXPECT_EQ(r["words"].size(), 1u);
  // Compared as exact text: "extra" is gone, keys come out in alphabetical order and the times
  // stay whole numbers, not 0.0 and 1.0.
  EXPECT_EQ(*column("subtitle_edits_json", reel), R"({"aligned_words":[{"end":1,"start":0,"text":"a"}]})");
}

// ---------------------------------------------------------------------------
// Highlight-reel plans

constexpr const char* kEditorSentence = "You are a professional video editor specializing in stream highlights.";

class HighlightPlans : public ReelServer {
protected:
  // Points the running server at the fake model service. The settings are reloaded last, after the
  // key, address and model rows exist, because the server works from settings held in its state.
  void SetUp() override {
    ReelServer::SetUp();
    // The key is encrypted with the server's own secret and stored with its nonce; the server
    // needs both to read it back.
    auto enc = encrypt_secret(*srv.state->secret_key, "sk-test");
    ASSERT_TRUE(enc);
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO secrets (key, ciphertext, nonce) VALUES ('ai_api_key', ?1, ?2)",
                              enc->ciphertext, enc->nonce));
    ASSERT_TRUE(
        conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('ai_base_url', ?1)", models.url() + "/v1"));
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('ai_model', 'gpt-test')"));
    reload_settings(*srv.state);
    target = "/api/streams/" + std::to_string(stream) + "/highlight-reel";
  }
  // insert_clip takes no status, so it is set by an update afterwards. EXPECT is used because
  // ASSERT can't stand in a function that returns a value.
  std::int64_t clip(double start, double end, const std::string& trigger, const std::string& status,
                    std::optional<std::string> label = {}) {
    auto id = db::insert_clip(*conn, stream, "r.mkv", "/c.mp4", start, end, trigger, label, std::nullopt);
    EXPECT_TRUE(id);
    EXPECT_TRUE(conn->execute("UPDATE clips SET status = ?1 WHERE id = ?2", status, *id));
    return *id;
  }
  // Counts the plans of all streams, so a row written under a wrong stream would show too.
  std::int64_t plan_rows() { return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM highlight_reels")->value(); }

  FakeModelServer models;
  std::string target;
};

TEST_F(HighlightPlans, ApprovedClipsAreOrderedByTheModelAndTheNewestPlanIsRead) {
  EXPECT_EQ(api("GET", target).body, R"({"reel":null})");
  // Neither a pending nor a rejected clip counts as approved, so the request below answers with a
  // message and no plan.
  clip(1, 2, "manual", "pending");
  clip(3, 4, "chat_spike", "rejected");
  EXPECT_EQ(api("POST", target).body, R"({"message":"No approved clips found for this stream","reel":null})");
  EXPECT_TRUE(models.requests_to_chat().empty()) << "no clip, no model call";

  // Inserted before the earlier clip on purpose: the prompt must list clips by start time, not by
  // id.
  const auto late = clip(300, 312.5, "manual", "approved");
  const auto early = clip(95, 125, "chat_spike", "approved", "big play");
  ASSERT_TRUE(conn->execute("UPDATE clips SET ai_title = 'Clutch', ai_verdict = 'approved' WHERE id = ?1", early));
  // Approved but marked as deleted; it must not appear in the prompt or its total.
  const auto gone = clip(50, 60, "manual", "approved");
  ASSERT_TRUE(conn->execute("UPDATE clips SET deleted_at = datetime('now') WHERE id = ?1", gone));

  // The reply puts the later clip first, names an id 99 that this test never made and wraps the
  // JSON in a code fence, so the order, the unknown id and the fence are all covered by one call.
  const std::string reply = "```json\n{\"clips\":[{\"clip_id\":" + std::to_string(late) +
                            ",\"position\":1,\"transition_note\":\"cut\"},{\"clip_id\":99,\"position\":2}],"
                            "\"total_duration\":42.5,\"pacing_notes\":\"fast\"}\n```";
  models.answer(kEditorSentence, reply);
  auto plan = api_json("POST", target);
  ASSERT_EQ(models.requests_to_chat().size(), 1u);
  const auto req = models.requests_to_chat()[0];
  // Pins the length of the system prompt in bytes; rewording that prompt means changing this
  // number too.
  EXPECT_EQ(FakeModelServer::system_text(req).size(), 500u);
  // Pins the exact prompt. Label, title and verdict appear only for the clip that has them, times
  // carry one decimal, and the total is 30.0 + 12.5 = 42.5 for the two clips.
  EXPECT_EQ(FakeModelServer::user_text(req),
            "Here are the approved clips to arrange into a highlight reel:\n\n"
            "Clip 1 (ID " +
                std::to_string(early) +
                "): 95.0s - 125.0s (duration: 30.0s), trigger: chat_spike, label: \"big play\", ai_title: \"Clutch\", "
                "ai_verdict: \"approved\"\n"
                "Clip 2 (ID " +
                std::to_string(late) +
                "): 300.0s - 312.5s (duration: 12.5s), trigger: manual\n"
                "\nTotal clip duration: 42.5s (2 clips)\n"
                "\nArrange these into the best highlight reel order. Include ALL clips.\n");
  EXPECT_EQ(plan["stream_id"], stream);
  // The order is the model's own: nothing is sorted, and the unknown id 99 is passed on.
  EXPECT_EQ(plan["clip_order"], json::parse(R"([{"clip_id":)" + std::to_string(late) +
                                            R"(,"position":1,"transition_note":"cut"},{"clip_id":99,"position":2}])"));
  EXPECT_EQ(plan["total_duration"], 42.5);
  EXPECT_EQ(plan["raw_response"], reply) << "the reply is kept with its fence";
  // The answer to the POST has no creation time; the GET further down reads it from the stored
  // row.
  EXPECT_FALSE(plan.contains("created_at"));

  // Prose, then JSON without a total: two more plans; the newest is read.
  models.answer(kEditorSentence, "I would open with the clutch play.");
  // A reply that isn't JSON still makes a plan, with an empty order and a total of 0.0.
  auto prose = api_json("POST", target);
  EXPECT_EQ(prose["clip_order"], json::array());
  EXPECT_EQ(prose["total_duration"], 0.0);
  // Valid JSON is taken as it comes: "clips" may be a string, and a missing total becomes null
  // rather than 0.0.
  models.answer(kEditorSentence, R"({"clips":"see notes"})");
  auto no_total = api_json("POST", target);
  EXPECT_EQ(no_total["total_duration"], nullptr);
  // The column holds JSON text, so the string is stored with its quotes.
  EXPECT_EQ(conn->query_value<std::string>("SELECT clip_order FROM highlight_reels WHERE id = ?1",
                                           no_total["id"].get<std::int64_t>())
                ->value(),
            R"("see notes")");
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT total_duration IS NULL FROM highlight_reels WHERE id = ?1",
                                            no_total["id"].get<std::int64_t>())
                ->value(),
            1);
  auto newest = api_json("GET", target);
  EXPECT_EQ(newest["id"], no_total["id"]);
  EXPECT_EQ(newest["raw_response"], R"({"clips":"see notes"})");
  EXPECT_TRUE(newest["created_at"].is_string());
  // Three replies, three rows: the first POST, without approved clips, stored nothing.
  EXPECT_EQ(plan_rows(), 3);
  // An unknown stream answers like one without plans, not with an error.
  EXPECT_EQ(api("GET", "/api/streams/9999/highlight-reel").body, R"({"reel":null})");
}

TEST_F(HighlightPlans, AFailedModelCallStoresNothing) {
  // An approved clip is needed, or the request would end before the model is called and the queued
  // fault would never be met.
  clip(1, 5, "manual", "approved");
  models.push_fault(FakeModelServer::Fault::status_503);
  // Created before the request, so that the warning it logs is captured.
  LogCapture logs;
  auto r = api("POST", target);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("AI highlight reel generation failed: "))
      << r.body;
  EXPECT_EQ(logs.count_at("warn", "AI highlight reel generation failed"), 1u) << logs.dump();
  EXPECT_EQ(plan_rows(), 0);
}

}  // namespace
}  // namespace vantorel::test
