// The running agent binary reviewing stored clips against the fake model
// service: managed through the relay (with a relay outage seen in
// /api/health) and with its own key at a custom base address, one clip and
// a batch, through the clip library's review routes; and model calls that
// never get an answer leaving the rest of the API as quick as ever.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/stream_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 20s;

class AiAgent : public RunningAgent {
public:
  explicit AiAgent(const std::map<std::string, std::string>& extra) {
    for (const auto& [k, v] : extra) env[k] = v;
    EXPECT_TRUE(start());
  }

  db::Db conn() const { return std::move(db::open_db(db_path()).value()); }
  bool wait_scalar(const std::string& sql, std::int64_t want) {
    return poll([&] { return scalar(sql) == want; }, kLimit);
  }
  Response post(const std::string& target, const std::string& body = {}) { return request("POST", target, body); }
  json health() { return get_json("/api/health"); }
  // A stream that began at 18:00:00 with chat and speech around a clip at 100 s to 130 s.
  std::int64_t add_clip(const std::string& trigger, double start = 100, double end = 130) {
    auto c = conn();
    if (!stream_) {
      EXPECT_TRUE(c.execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
      stream_ = c.last_insert_rowid();
      EXPECT_TRUE(
          c.execute("INSERT INTO chat_messages (stream_id, platform, timestamp, username, message) VALUES "
                    "(?1, 'twitch', '2026-03-01 18:01:50', 'viewer', 'NO WAY')",
                    stream_));
    }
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
  auto r = agent.post("/api/clips/" + std::to_string(clip) + "/review");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Review started"})");
  ASSERT_TRUE(agent.proc->wait_stderr("manual AI clip review failed", kLimit)) << agent.proc->stderr_text();
  auto down = agent.health()["relay_ai"];
  EXPECT_FALSE(down["ok"].get<bool>());
  EXPECT_EQ(down["error"], "relay managed AI returned HTTP 503: " + std::string(498, 'a'));
  EXPECT_TRUE(down["error_ts"].is_number_integer());
  EXPECT_EQ(agent.status_of(clip), "pending");

  // Back up: the fenced verdict and title land, the ledger has one row, the health is clear again.
  models.answer("You are a livestream highlight detector.",
                "```json\n{\"verdict\":\"approved\",\"reasoning\":\"Huge.\",\"title\":\"NO WAY moment\"}\n```");
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE status = 'approved'", 1))
      << agent.proc->stderr_text();
  EXPECT_EQ(agent.text("SELECT ai_title FROM clips"), "NO WAY moment");
  EXPECT_TRUE(
      agent.wait_scalar("SELECT COUNT(*) FROM ai_credit_log WHERE feature = 'ai_tokens' AND provider IS NULL", 1));
  EXPECT_EQ(agent.health()["relay_ai"], json::parse(R"({"error":null,"error_ts":null,"ok":true})"));
  auto seen = models.requests_to_chat();
  ASSERT_EQ(seen.size(), 2u);
  auto body = json::parse(seen[1].body);
  EXPECT_EQ(body["agent_token"], "relay-token-xyz");
  EXPECT_EQ(body["relay_code"], "PAIR-7");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("viewer: NO WAY"), std::string::npos);
  EXPECT_EQ(agent.proc->stderr_text().find("relay-token-xyz"), std::string::npos);

  // Unknown clips are refused at once.
  EXPECT_EQ(agent.post("/api/clips/999/review").status, 404u);
}

TEST(AgentAi, OwnKeyReviewsWithABaseUrlOneClipAndABatch) {
  FakeModelServer models;
  AiAgent agent({{"VANTOREL_AI_API_KEY", "sk-own-987"},
                 {"VANTOREL_AI_BASE_URL", models.url() + "/v1"},
                 {"VANTOREL_AI_MODEL", "claude-via-proxy"}});
  ASSERT_FALSE(agent.token.empty());
  auto manual = agent.add_clip("manual");
  agent.conn().execute("UPDATE clips SET status = 'approved' WHERE id = ?1", manual).value();

  // Prose on a hand-made clip: stored as reasoning, the status stays.
  models.answer("You are a livestream highlight detector.", "Looks like a fun moment to me.");
  ASSERT_EQ(agent.post("/api/clips/" + std::to_string(manual) + "/review").status, 200u);
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE ai_reasoning = 'Looks like a fun moment to me.'", 1));
  EXPECT_EQ(agent.status_of(manual), "approved");
  auto seen = models.requests_to_chat();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-own-987");
  EXPECT_EQ(json::parse(seen[0].body)["model"], "claude-via-proxy");

  // A batch whose answer lists the clips in the other order.
  auto a = agent.add_clip("chat_spike", 200, 230);
  auto b = agent.add_clip("chat_spike", 300, 330);
  models.answer("You are a livestream highlight detector.",
                "[{\"clip_id\":" + std::to_string(b) + ",\"verdict\":\"rejected\"},{\"clip_id\":" + std::to_string(a) +
                    ",\"verdict\":\"approved\",\"title\":\"First\"}]");
  auto r = agent.post("/api/clips/review-batch", "{\"ids\":[" + std::to_string(a) + "," + std::to_string(b) + "]}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Batch review started for 2 clips","count":2})");
  ASSERT_TRUE(agent.wait_scalar("SELECT COUNT(*) FROM clips WHERE ai_verdict IS NOT NULL", 2))
      << agent.proc->stderr_text();
  EXPECT_EQ(agent.status_of(a), "approved");
  EXPECT_EQ(agent.status_of(b), "rejected");
  EXPECT_EQ(agent.text("SELECT ai_title FROM clips WHERE id = " + std::to_string(a)), "First");
  EXPECT_EQ(agent.post("/api/clips/review-batch", R"({"ids":[]})").status, 400u);
  EXPECT_EQ(agent.post("/api/clips/review-batch", R"({"ids":[424242]})").status, 404u);
  EXPECT_EQ(agent.proc->stderr_text().find("sk-own-987"), std::string::npos);
}

TEST(AgentAi, ModelCallsThatNeverAnswerLeaveTheApiQuick) {
  FakeStreamServer silent;
  AiAgent agent({{"VANTOREL_AI_API_KEY", "sk-silent-123"},
                 {"VANTOREL_AI_BASE_URL", silent.url() + "/never/v1"},
                 {"VANTOREL_AI_MODEL", "claude-via-proxy"}});
  ASSERT_FALSE(agent.token.empty());
  // More reviews than the model service runs at once: the rest wait for a slot.
  constexpr int kReviews = 12;
  for (int i = 0; i < kReviews; ++i) {
    const auto clip = agent.add_clip("chat_spike", 100 + 40 * i, 130 + 40 * i);
    ASSERT_EQ(agent.post("/api/clips/" + std::to_string(clip) + "/review").status, 200u);
  }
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
  EXPECT_LT(took[2], 0.5) << "median of five";
  EXPECT_LT(took.back(), 2.0) << "slowest of five";
  EXPECT_EQ(silent.request_count(), 8u) << "the model service's bound holds";
  // Shutdown with the calls still in flight keeps its two-second pause.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.stop(), 0) << agent.log();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 5.0);
}

}  // namespace
}  // namespace vantorel::test
