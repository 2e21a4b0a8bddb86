// The running agent binary reviewing stored clips against the fake model
// service: managed through the relay (with a relay outage seen in
// /api/health) and with its own key at a custom base address, one clip and
// a batch, through the clip library's review routes; model calls that never
// get an answer leaving the rest of the API as quick as ever; a model name
// no provider claims taken as a local model without the key; and the clips
// the AI clip loop cuts from a growing recording, reviewed by the review
// loop against a table of bad answers.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "clip/media_support.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/stream_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Longest wait for work the agent finishes after it has answered: a review route replies at once,
// and the clip's row changes some time later.
constexpr auto kLimit = 20s;

// A running agent whose tables the test fills and reads over connections of its own. The agent is
// started by the constructor, so every clip is added while it is already running.
class AiAgent : public RunningAgent {
public:
  // The variables go into `env` before start(), since a process gets its environment when it is
  // launched. gtest's ASSERT macros can't be used in a constructor, so a failed start is only
  // recorded here; the tests then stop at their own ASSERT on the token.
  explicit AiAgent(const std::map<std::string, std::string>& extra) {
    for (const auto& [k, v] : extra) env[k] = v;
    EXPECT_TRUE(start());
  }

  db::Db conn() const { return std::move(db::open_db(db_path()).value()); }
  // An empty result never equals `want`, so a query that has no row yet is simply asked again
  // until the limit.
  bool wait_scalar(const std::string& sql, std::int64_t want) {
    return poll([&] { return scalar(sql) == want; }, kLimit);
  }
  Response post(const std::string& target, const std::string& body = {}) { return request("POST", target, body); }
  json health() { return get_json("/api/health"); }
  // A stream that began at 18:00:00 with chat and speech around a clip at 100 s to 130 s.
  std::int64_t add_clip(const std::string& trigger, double start = 100, double end = 130) {
    // One connection serves the whole function, because SQLite keeps last_insert_rowid() per
    // connection; a fresh conn() for the final read would not know the new clip's id.
    auto c = conn();
    // The stream and its chat line are made with the first clip only; later clips of the same
    // agent share them.
    if (!stream_) {
      EXPECT_TRUE(c.execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
      stream_ = c.last_insert_rowid();
      // 18:01:50 is 110 s after the stream's start, so the line falls inside the default clip of
      // 100 s to 130 s, but outside those that other tests place at 200 s or 300 s.
      EXPECT_TRUE(
          c.execute("INSERT INTO chat_messages (stream_id, platform, timestamp, username, message) VALUES "
                    "(?1, 'twitch', '2026-03-01 18:01:50', 'viewer', 'NO WAY')",
                    stream_));
    }
    // Every clip starts as 'pending' with no verdict, so a later change of status comes from a
    // review or from the test's own UPDATE.
    EXPECT_TRUE(
        c.execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                  "trigger_type, status) VALUES (?1, '/nonexistent/rec.mkv', '/nonexistent/c.mp4', ?2, ?3, "
                  "?4, 'pending')",
                  stream_, start, end, trigger));
    return c.last_insert_rowid();
  }
  std::string status_of(std::int64_t clip) const {
    return text("SELECT status FROM clips WHERE id = " + std::to_string(clip)).value_or("(null)");
  }

private:
  std::optional<std::int64_t> stream_;
};

// One clip is reviewed twice through the relay, first during an outage and then with a good
// answer, to show that a failure leaves the clip reviewable and that the health recovers.
TEST(AgentAi, ManagedReviewThroughTheRelayAndItsHealth) {
  FakeModelServer models;
  AiAgent agent({{"VANTOREL_AI_USE_MANAGED", "true"},
                 {"VANTOREL_RELAY_URL", models.url()},
                 {"VANTOREL_RELAY_CODE", "PAIR-7"},
                 {"VANTOREL_RELAY_TOKEN", "relay-token-xyz"}});
  ASSERT_FALSE(agent.token.empty());
  auto clip = agent.add_clip("chat_spike");
  EXPECT_EQ(agent.health()["relay_ai"], json::parse(R"({"error":null,"error_ts":null,"ok":true})"));

  // The relay is down for the first review.
  models.push_fault(FakeModelServer::Fault::status_503);
  // The 200 only says that the review has started. The 503 shows up later, in the log, which is
  // why the health is read only after that line has appeared.
  auto r = agent.post("/api/clips/" + std::to_string(clip) + "/review");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Review started"})");
  ASSERT_TRUE(agent.proc->wait_stderr("manual AI clip review failed", kLimit)) << agent.proc->stderr_text();
  auto down = agent.health()["relay_ai"];
  EXPECT_FALSE(down["ok"].get<bool>());
  // The whole string is compared, so the length of the relay's body text kept in the message is
  // fixed too: 498 characters after the prefix.
  EXPECT_EQ(down["error"], "relay managed AI returned HTTP 503: " + std::string(498, 'a'));
  EXPECT_TRUE(down["error_ts"].is_number_integer());
  // The failed review must not settle the clip: it stays 'pending' and the same id is sent again
  // below.
  EXPECT_EQ(agent.status_of(clip), "pending");

  // Back up: the fenced verdict and title land, the ledger has one row, the health is clear again.
  models.answer("You are a livestream highlight detector.",
                "```json\n{\"verdict\":\"approved\",\"reasoning\":\"Huge.\",\"title\":\"NO WAY moment\"}\n```");
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE status = 'approved'", 1))
      << agent.proc->stderr_text();
  // Read without a wait of its own, so the title has to be stored no later than the status.
  EXPECT_EQ(agent.text("SELECT ai_title FROM clips"), "NO WAY moment");
  // The ledger gets a separate wait, since an approved clip doesn't prove that the usage row is
  // written. Two reviews ran, yet one row is expected: the failed one adds none.
  EXPECT_TRUE(
      agent.wait_scalar("SELECT COUNT(*) FROM ai_credit_log WHERE feature = 'ai_tokens' AND provider IS NULL", 1));
  EXPECT_EQ(agent.health()["relay_ai"], json::parse(R"({"error":null,"error_ts":null,"ok":true})"));
  auto seen = models.requests_to_chat();
  // One request per review: the 503 was not repeated within the first. The check is an ASSERT
  // because seen[1] is read next.
  ASSERT_EQ(seen.size(), 2u);
  auto body = json::parse(seen[1].body);
  // Through the relay the credentials travel in the JSON body; with an own key, as in the next
  // test, they go in the Authorization header.
  EXPECT_EQ(body["agent_token"], "relay-token-xyz");
  EXPECT_EQ(body["relay_code"], "PAIR-7");
  EXPECT_EQ(body["max_tokens"], 4096);
  // The chat line stored by add_clip must reach the model as "name: text" in the second message.
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("viewer: NO WAY"), std::string::npos);
  // Checked at the end so that the log of the failed exchange is covered as well as that of the
  // good one.
  EXPECT_EQ(agent.proc->stderr_text().find("relay-token-xyz"), std::string::npos);

  // Unknown clips are refused at once.
  EXPECT_EQ(agent.post("/api/clips/999/review").status, 404u);
}

// Covers the direct path with an own key: first a single clip whose answer holds no verdict, then
// a batch matched by clip id.
TEST(AgentAi, OwnKeyReviewsWithABaseUrlOneClipAndABatch) {
  FakeModelServer models;
  AiAgent agent({{"VANTOREL_AI_API_KEY", "sk-own-987"},
                 {"VANTOREL_AI_BASE_URL", models.url() + "/v1"},
                 {"VANTOREL_AI_MODEL", "claude-via-proxy"}});
  ASSERT_FALSE(agent.token.empty());
  auto manual = agent.add_clip("manual");
  // The test sets this status itself, so 'approved' further down means that the review left it
  // alone.
  agent.conn().execute("UPDATE clips SET status = 'approved' WHERE id = ?1", manual).value();

  // Prose on a hand-made clip: no verdict, which the reasoning says; the status stays.
  models.answer("You are a livestream highlight detector.", "Looks like a fun moment to me.");
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(manual) + "/review").status, 200u);
  // The status isn't going to change here, so the stored reasoning is the only sign that the
  // review is over.
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE ai_reasoning = 'AI review gave no verdict'", 1));
  EXPECT_EQ(agent.status_of(manual), "approved");
  auto seen = models.requests_to_chat();
  // A review asked for by hand puts the question once, even when the answer is prose; the review
  // loop in the table test asks four times before it gives up.
  ASSERT_EQ(seen.size(), 1u);
  // The base address already ends in /v1, and the agent adds only /chat/completions to it.
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-own-987");
  // With a custom base address the model name is passed on unchanged, and its "claude" prefix
  // doesn't lead the request to another API.
  EXPECT_EQ(json::parse(seen[0].body)["model"], "claude-via-proxy");

  // A batch whose answer lists the clips in the other order.
  auto a = agent.add_clip("chat_spike", 200, 230);
  auto b = agent.add_clip("chat_spike", 300, 330);
  // The answer puts b first. Matching by position would reject a and approve b; the checks below
  // hold only if each verdict is matched by its clip_id.
  models.answer("You are a livestream highlight detector.",
                "[{\"clip_id\":" + std::to_string(b) + ",\"verdict\":\"rejected\"},{\"clip_id\":" + std::to_string(a) +
                    ",\"verdict\":\"approved\",\"title\":\"First\"}]");
  auto r = agent.post("/api/clips/review-batch", "{\"ids\":[" + std::to_string(a) + "," + std::to_string(b) + "]}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Batch review started for 2 clips","count":2})");
  // The hand-made clip still has no verdict, so a count of two means exactly a and b.
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE ai_verdict IS NOT NULL", 2))
      << agent.proc->stderr_text();
  EXPECT_EQ(agent.status_of(a), "approved");
  EXPECT_EQ(agent.status_of(b), "rejected");
  EXPECT_EQ(agent.text("SELECT ai_title FROM clips WHERE id = " + std::to_string(a)), "First");
  // An empty list is a malformed request (400), while a well-formed list in which no id exists is
  // 404.
  EXPECT_EQ(agent.post("/api/clips/review-batch", R"({"ids":[]})").status, 400u);
  EXPECT_EQ(agent.post("/api/clips/review-batch", R"({"ids":[424242]})").status, 404u);
  EXPECT_EQ(agent.proc->stderr_text().find("sk-own-987"), std::string::npos);
}

TEST(AgentAi, AnUnparsableRelayAnswerShowsOnlyItsOwnMessageInTheHealth) {
  FakeModelServer models;
  AiAgent agent({{"VANTOREL_AI_USE_MANAGED", "true"},
                 {"VANTOREL_RELAY_URL", models.url()},
                 {"VANTOREL_RELAY_CODE", "PAIR-7"},
                 {"VANTOREL_RELAY_TOKEN", "relay-token-xyz"}});
  ASSERT_FALSE(agent.token.empty());
  auto clip = agent.add_clip("chat_spike");
  models.push_fault(FakeModelServer::Fault::trailing_text);
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  ASSERT_TRUE(agent.proc->wait_stderr("manual AI clip review failed", kLimit)) << agent.log();
  auto relay_ai = agent.health()["relay_ai"];
  EXPECT_FALSE(relay_ai["ok"].get<bool>());
  // An exact comparison, so no parser detail or piece of the answer may be appended to what the
  // health shows; the log line checked below carries the cause instead.
  EXPECT_EQ(relay_ai["error"], "failed to parse relay AI response JSON");
  // The cause is in the log.
  EXPECT_NE(agent.log().find("managed AI exchange failed"), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find("error=\"failed to parse relay AI response JSON\" cause="), std::string::npos);
  EXPECT_EQ(agent.log().find("relay-token-xyz"), std::string::npos);
}

// Two ways to the same failure are tried: a review, which reports it in the log, and a highlight
// reel, which reports it in the response.
TEST(AgentAi, AModelNameNoProviderClaimsIsALocalModelAndGetsNoKey) {
  FakeModelServer local;
  // The local server answers but doesn't have the model, so the request reaches it and its headers
  // and body can be examined for the key afterwards.
  local.http().route("POST", "/api/chat",
                     [](const FakeRequest&) { return FakeResponse::json(404, R"({"error":"model not found"})"); });
  AiAgent agent({{"VANTOREL_AI_API_KEY", "sk-typo-555"},
                 {"VANTOREL_AI_MODEL", "gtp-4o"},
                 {"VANTOREL_ENDPOINT_AI_OLLAMA", local.url()}});
  ASSERT_FALSE(agent.token.empty());
  auto clip = agent.add_clip("chat_spike");
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  ASSERT_TRUE(agent.proc->wait_stderr("manual AI clip review failed", kLimit)) << agent.log();
  // The failure says what happened without naming the model or the address.
  const std::string said = "the model name is no known provider's and was taken as a model of the local model server";
  EXPECT_NE(agent.log().find(said), std::string::npos) << agent.log();
  EXPECT_EQ(agent.log().find("gtp-4o"), std::string::npos) << agent.log();
  // A request that answers with the error says the same.
  agent.conn().execute("UPDATE clips SET status = 'approved', ai_verdict = 'approved'").value();
  agent.add_clip("chat_spike", 200, 230);
  // add_clip stored the second clip as 'pending', so the update runs again to have both approved
  // before the reel is requested.
  agent.conn().execute("UPDATE clips SET status = 'approved', ai_verdict = 'approved'").value();
  // Any clip's stream_id will do, as all clips of this agent share one stream. The model is called
  // while the request waits, so the failure comes back as its status and body.
  auto r = agent.post("/api/streams/" + std::to_string(agent.scalar("SELECT stream_id FROM clips").value_or(0)) +
                      "/highlight-reel");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_NE(r.body.find(said), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("gtp-4o"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(local.url()), std::string::npos) << r.body;
  auto seen = local.requests_to_chat();
  // At least one request from the review and one from the reel; the exact number doesn't matter,
  // but an empty list would let the loop below pass without checking anything.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.path, "/api/chat");
    EXPECT_FALSE(req.header("authorization"));
    // Every header value is searched, not just Authorization, so the key can't slip through under
    // another name.
    for (const auto& [name, value] : req.headers) EXPECT_EQ(value.find("sk-typo-555"), std::string::npos) << name;
    EXPECT_EQ(req.body.find("sk-typo-555"), std::string::npos);
  }
  EXPECT_EQ(agent.log().find("sk-typo-555"), std::string::npos);
}

// The clip loop cuts one clip per scripted "yes" from a recording that
// grows while the test runs; each clip's metadata carries its case tag, by
// which the fake model gives the clip's review its answer.
TEST(AgentAi, BadReviewAnswersOnTheRunningAgent) {
  // One scripted model reply and what the clip's row must hold afterwards; an empty `verdict`
  // stands for a NULL column.
  struct Case {
    std::string reply;
    std::string status;
    std::optional<std::string> verdict;
    std::string reasoning;
    std::size_t asked;  // review requests for the clip
  };
  // The reasoning stored when the loop gives up; below it also tells which clips must have a
  // warning in the log.
  const std::string none = "AI review gave no verdict";
  // A reply without a usable verdict is asked for four times, a good one once. Case 3 shows that a
  // list isn't accepted for a single clip, case 4 that upper case is, case 5 that a verdict with
  // text after it is refused, and case 6 that line breaks in a reasoning are stored unchanged.
  const std::vector<Case> cases = {
      {"", "pending", std::nullopt, none, 4},
      {"What a moment, chat loved it.", "pending", std::nullopt, none, 4},
      {"```json\n{\"verdict\":\"approved\",\"reasoning\":\"Chat exploded.\",\"title\":\"Big play\"}\n```", "approved",
       "approved", "Chat exploded.", 1},
      {R"([{"verdict":"approved"}])", "pending", std::nullopt, none, 4},
      {R"({"verdict":"REJECTED","reasoning":"Nothing happens."})", "rejected", "rejected", "Nothing happens.", 1},
      {"{\"verdict\":\"approved\\r\\n2026-01-01T00:00:00.000000Z  WARN FORGED verdict line\"}", "pending", std::nullopt,
       none, 4},
      {"{\"verdict\":\"approved\",\"reasoning\":\"one\\r\\ntwo\"}", "approved", "approved", "one\r\ntwo", 1},
      {"approved\r\n2026-01-01T00:00:00.000000Z  WARN FORGED prose line", "pending", std::nullopt, none, 4},
  };
  // The closing bracket keeps the tags distinct: "[case 1]" would not be found inside "[case 10]".
  auto tag = [](std::size_t i) { return "[case " + std::to_string(i) + "]"; };

  // Guards `yes`, which the model route's handler empties.
  std::mutex m;
  std::deque<std::string> yes;  // the clip loop's coming answers
  for (std::size_t i = 0; i < cases.size(); ++i)
    yes.push_back(nlohmann::json{
        {"clip", true},
        {"confidence", 0.9},
        {"reason", tag(i) + (i == 5 ? " big\r\nFORGED reason line" : " big")},
        {"start_seconds_ago", 6},
        {"duration_seconds",
         45}}.dump());
  // Declared after the mutex, the queue and the table because its handler refers to them: being
  // destroyed first, it can't outlive them.
  FakeModelServer models;
  models.http().route("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    // Both loops post to the same path, so the first sentence of the prompt decides which one is
    // being answered.
    const std::string first = FakeModelServer::first_sentence(r);
    std::string text = "{}";
    if (first == kClipLoopSentence) {
      std::lock_guard lk(m);
      // Once the scripted answers are used up the loop is told not to clip. Otherwise further
      // clips would be cut and the count awaited below could overshoot.
      text = R"({"clip":false,"confidence":0,"reason":"nothing notable","start_seconds_ago":0,"duration_seconds":0})";
      if (!yes.empty()) {
        text = yes.front();
        yes.pop_front();
      }
    } else if (first == kReviewSentence) {
      // The clip's reason is part of the review prompt, so the tag finds the right reply in
      // whatever order the clips are reviewed and however often.
      const std::string user = FakeModelServer::user_text(r);
      for (std::size_t i = 0; i < cases.size(); ++i)
        if (user.find(tag(i)) != std::string::npos) text = cases[i].reply;
    }
    json reply = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
    return FakeResponse::json(200, reply.dump());
  });

  // The recording is named by local time. With the test and, through TZ, the agent both on UTC,
  // the name means the same instant to each.
  ScopedTz tz("UTC");
  FakeObs obs;
  RunningAgent agent;
  const auto rec_dir = agent.dir / "rec";
  std::filesystem::create_directories(rec_dir);
  agent.env["TZ"] = "UTC";
  agent.env["VANTOREL_RECORDING_DIR"] = rec_dir.string();
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
  agent.env["VANTOREL_AI_API_KEY"] = "sk-table-1";
  agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  agent.env["VANTOREL_AI_MODEL"] = "gpt-test";
  agent.env["VANTOREL_AI_CLIP_MIN_INTERVAL_S"] = "1";
  // The default review period is 60 s, so a single round would use up two thirds of the 90 s
  // allowed for all the cases.
  agent.env["VANTOREL_AI_REVIEW_PERIOD_MS"] = "250";
  for (auto [key, value] : {std::pair{"ai_clip_enabled", "true"},
                            {"ai_clip_interval_s", "1"},
                            {"ai_clip_cooldown_s", "0"},
                            {"ai_auto_review", "true"},
                            {"stream_anchor", "recording"}})
    ASSERT_TRUE(agent.set_config(key, value));
  ASSERT_TRUE(agent.start());
  // Opened before the recording starts, so that no verdict update is published ahead of the
  // listener.
  EventStreamReader events(agent.port, agent.token);
  ASSERT_EQ(events.status, 200u);
  ASSERT_TRUE(obs.accept_session()) << agent.log();

  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The next whole second, as the file name is built from whole seconds: at 1000.3 s this gives
  // 1001, and the sleep below lasts until then, so the name matches the moment writing begins.
  const std::int64_t second = now_ms() / 1000 + 1;
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
  const auto recording = rec_dir / (local_stamp(static_cast<std::time_t>(second)) + ".mkv");
  GrowingRecording writer(recording, 90);
  // OBS reports the recording only after the file exists and has content, so the agent is never
  // pointed at a missing or empty one.
  ASSERT_TRUE(
      agent.poll([&] { return std::filesystem::exists(recording) && std::filesystem::file_size(recording) > 0; }));
  obs.record_started(recording.string());
  std::optional<std::int64_t> stream;
  // The stream's id is needed for the transcript row below, so the test waits for both the open
  // row and the live state.
  ASSERT_TRUE(agent.poll([&] {
    stream = agent.scalar("SELECT id FROM streams WHERE ended_at IS NULL");
    return stream.has_value() && agent.get_json("/api/clip/status").value("is_live", false);
  })) << agent.log();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // something recorded to cut
  // Something said: the loop has a signal and asks the model.
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, ?3, 'no way')", *stream,
        now_ms() - 2000, now_ms() - 1000));
  }

  // A clip without a verdict stays 'pending' for good, so status alone can't show that it is
  // finished: case 0 counts through its reasoning, case 2 through its status too.
  const std::string done_sql =
      "SELECT COUNT(*) FROM clips WHERE trigger_type = 'ai_decision' AND (status <> 'pending' OR ai_reasoning IS NOT "
      "NULL)";
  ASSERT_TRUE(agent.poll([&] { return agent.scalar(done_sql) == static_cast<std::int64_t>(cases.size()); }, 90s))
      << agent.scalar(done_sql).value_or(-1) << "\n"
      << agent.log();

  // Counted only after every clip is finished, so the numbers include all repeats. The clip loop's
  // own requests are left out by their first sentence.
  std::map<std::size_t, std::size_t> asked;
  for (const auto& r : models.requests_to_chat())
    if (FakeModelServer::first_sentence(r) == kReviewSentence)
      for (std::size_t i = 0; i < cases.size(); ++i)
        if (FakeModelServer::user_text(r).find(tag(i)) != std::string::npos) ++asked[i];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(tag(i) + " " + c.reply);
    auto id = agent.scalar("SELECT id FROM clips WHERE metadata LIKE '%" + tag(i) + "%'");
    ASSERT_TRUE(id);
    const std::string where = " FROM clips WHERE id = " + std::to_string(*id);
    EXPECT_EQ(agent.text("SELECT status" + where), c.status);
    EXPECT_EQ(agent.text("SELECT ai_verdict" + where), c.verdict);
    EXPECT_EQ(agent.text("SELECT ai_reasoning" + where), c.reasoning);
    EXPECT_EQ(asked[i], c.asked);
    const bool gave_up = c.reasoning == none;
    // The warning must be there for each clip that was given up and absent for each that got a
    // verdict.
    EXPECT_EQ(agent.log().find("AI clip review gave no verdict for clip " + std::to_string(*id)) != std::string::npos,
              gave_up);
    // Matched on the reasoning as well as the id, so another update of the same clip without the
    // final text doesn't satisfy the wait.
    auto update = events.wait_for("clip-verdict-update", [&](const json& d) {
      return d.value("id", std::int64_t{0}) == *id && d.value("ai_reasoning", json()) == json(c.reasoning);
    });
    EXPECT_TRUE(update);
  }
  EXPECT_EQ(agent.text("SELECT ai_title FROM clips WHERE metadata LIKE '%[case 2]%'"), "Big play");
  // Model text never starts a log line of its own.
  std::istringstream lines(agent.log());
  // Line breaks in model text must not split a log entry. If one did, the piece beginning with
  // "FORGED" would be a line without "AI clip" and fail below.
  std::size_t forged = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("FORGED") != std::string::npos) {
      ++forged;
      EXPECT_NE(line.find("AI clip"), std::string::npos) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  // Shows that the marked text did reach the log; without it the loop would pass on a log that
  // never mentioned it.
  EXPECT_GT(forged, 0u);
  EXPECT_EQ(agent.log().find("sk-table-1"), std::string::npos);
}

// Fills every model slot with calls that hang, then measures an ordinary database route and the
// shutdown.
TEST(AgentAi, ModelCallsThatNeverAnswerLeaveTheApiQuick) {
  FakeStreamServer silent;
  AiAgent agent({{"VANTOREL_AI_API_KEY", "sk-silent-123"},
                 {"VANTOREL_AI_BASE_URL", silent.url() + "/never/v1"},
                 {"VANTOREL_AI_MODEL", "claude-via-proxy"}});
  ASSERT_FALSE(agent.token.empty());
  // More reviews than the model service runs at once: the rest wait for a slot.
  constexpr int kReviews = 12;
  for (int i = 0; i < kReviews; ++i) {
    // Steps of 40 s with clips of 30 s keep the ranges apart: 100 to 130, 140 to 170, and so on up
    // to 540 to 570.
    const auto clip = agent.add_clip("chat_spike", 100 + 40 * i, 130 + 40 * i);
    ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  }
  // Eight of the twelve reviews reach the server, and four are left waiting. The timing starts
  // only once the slots are full.
  ASSERT_TRUE(silent.wait_for_requests(8, kLimit)) << agent.proc->stderr_text();

  // The library's list reads the database on the blocking pool, which the
  // calls in flight leave free.
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = agent.request("GET", "/api/clips");
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200u);
  }
  std::sort(took.begin(), took.end());
  // After sorting, index 2 is the middle of five, so one slow request on a busy machine doesn't
  // break the tight limit; the slowest has a looser one.
  EXPECT_LT(took[2], 0.5) << "median of five";
  EXPECT_LT(took.back(), 2.0) << "slowest of five";
  // Counted again after the timed requests: none of the four waiting reviews may have got through
  // while the first eight hang.
  EXPECT_EQ(silent.request_count(), 8u) << "the model service's bound holds";
  // Shutdown with the calls still in flight keeps its two-second pause.
  const auto stopping = std::chrono::steady_clock::now();
  // The exit code must be 0 although eight calls are unanswered; the 5 s limit leaves room above
  // the two-second pause.
  EXPECT_EQ(agent.stop(), 0) << agent.log();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 5.0);
}

}  // namespace
}  // namespace vantorel::test
