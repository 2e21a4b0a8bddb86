// The publish task on a running server with a real SQLite file and fake
// platform services on 127.0.0.1: its failures before the upload, and the
// YouTube token refresh that precedes every YouTube upload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tls.hpp"
#include "publish_rig.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;

// Publishes through the HTTP route, waits on the event stream for the run to end, and then
// compares the row, the stored account and the log.
class PublishTask : public PublishApiTest {
protected:
  SecretKey key() { return *srv.state->secret_key; }

  // Publishes the reel to one platform through the route; the new post's id.
  std::int64_t publish(std::int64_t reel, const std::string& platform) {
    auto made = api_json("POST", "/api/social-reels/" + std::to_string(reel) + "/publish",
                         R"({"platforms":{")" + platform + R"(":{"title":"T","hashtags":["a"]}}})");
    // An answer without post_ids gives null here, which is not an array, so a refused request
    // returns -1 instead of throwing.
    return made["post_ids"].is_array() && made["post_ids"].size() == 1 ? made["post_ids"][0].get<std::int64_t>() : -1;
  }

  // Waits for the run's last event ("published" or "failed").
  bool run_ended(EventStreamReader& events, std::int64_t post) {
    return events
        .wait_for("social-post-progress",
                  [&](const json& d) {
                    return d["post_id"] == post && (d["status"] == "failed" || d["status"] == "published");
                  })
        .has_value();
  }

  // The stored tokens of a platform's account, decrypted.
  social::AccountTokens stored_tokens(const std::string& platform) {
    auto account = db::get_social_account(rows->conn(), platform);
    // A failed ASSERT returns without a value, which this function cannot do. So the failure is
    // recorded with EXPECT and empty tokens are returned, which keeps the lines after it from
    // dereferencing nothing.
    EXPECT_TRUE(account && *account);
    if (!account || !*account) return {};
    auto tokens = social::decrypt_account_tokens(key(), **account);
    EXPECT_TRUE(tokens);
    return tokens ? *tokens : social::AccountTokens{};
  }
};

// The three runs stop at different points: at the account lookup, at the decryption of the token,
// and at the choice of the uploader. Each must leave the same trace of two events, a failed row
// and one warning.
TEST_F(PublishTask, ARunStoppedBeforeTheUploadEndsFailedWithOneMessage) {
  LogCapture logs;
  const auto reel = rendered_reel();
  // With an account stored, this platform gets past the lookup and the decryption, so the run ends
  // on the platform itself.
  rows->store_account(key(), "myspace", "tok-myspace-secret");
  rows->store_account(key(), "twitter", "tok-twitter-secret");
  // The account row stays and only its token is overwritten with bytes that do not decrypt under
  // the key, so the lookup succeeds and the decryption fails.
  ASSERT_TRUE(
      rows->conn().execute("UPDATE social_accounts SET access_token_enc = X'0011223344556677889900112233445566' WHERE "
                           "platform = 'twitter'"));
  // A platform outside the served ones can come only from an older row; a
  // retry hands it to the task.
  const auto legacy = rows->add_post(reel, "myspace", "failed");
  EventStreamReader events(srv.port, kToken);

  struct Case {
    std::int64_t post;
    std::string error;  // the post's error (a prefix for the decryption case)
    std::string line;   // the WARN line
  };
  std::vector<Case> cases;
  {
    const auto id = publish(reel, "tiktok");
    cases.push_back({id, "no tiktok account connected",
                     "[publish] post_id=" + std::to_string(id) + ": no tiktok account connected"});
  }
  {
    const auto id = publish(reel, "twitter");
    cases.push_back(
        {id, "failed to decrypt tokens: ", "[publish] post_id=" + std::to_string(id) + ": failed to decrypt tokens: "});
  }
  // The retry runs the existing post again under its old id, so the case is keyed by that id
  // rather than a new one.
  ASSERT_EQ(api("POST", "/api/social-posts/" + std::to_string(legacy) + "/retry").status, 200u);
  cases.push_back(
      {legacy, "unsupported platform: myspace",
       "[publish] post_id=" + std::to_string(legacy) + " platform=myspace failed: unsupported platform: myspace"});

  for (const auto& c : cases) {
    ASSERT_TRUE(run_ended(events, c.post)) << c.error;
    auto seen = progress_of(events, c.post);
    ASSERT_EQ(seen.size(), 2u) << c.error;
    EXPECT_EQ(seen[0], "uploading");
    EXPECT_TRUE(seen[1].starts_with("failed: " + c.error)) << seen[1];
    const auto state = rows->post_state(c.post);
    // Only the start is compared, because the decryption message goes on with details the test
    // does not fix. The progress at the end must still be 0.0, as nothing was sent.
    EXPECT_TRUE(state.starts_with("failed|" + c.error)) << state;
    EXPECT_TRUE(state.ends_with("|0.0")) << state;
    EXPECT_EQ(logs.count_at("warn", c.line), 1u) << logs.dump();
    EXPECT_EQ(logs.count("[publish] starting upload post_id=" + std::to_string(c.post) + " platform="), 1u);
  }
  // The shared connection was given back on every path.
  auto list = api_json("GET", "/api/social-reels/" + std::to_string(reel) + "/posts");
  // One post for each of tiktok, twitter and myspace; the retry added none.
  EXPECT_EQ(list.size(), 3u);
  // Both stored tokens begin with this prefix, so one search covers them.
  EXPECT_EQ(logs.count("tok-"), 0u) << "no token in the log";
}

TEST_F(PublishTask, EveryYoutubeRunWithARefreshTokenRefreshesFirst) {
  // The first server plays the token endpoint. The second is given no routes, so an upload cannot
  // succeed there, but its request count shows whether one was tried.
  FakeHttpServer google;
  FakeHttpServer youtube;
  ScopedEnv google_at("VANTOREL_ENDPOINT_GOOGLE_OAUTH", google.url());
  ScopedEnv youtube_at("VANTOREL_ENDPOINT_YOUTUBE_API", youtube.url());
  ScopedEnv client_id("GOOGLE_CLIENT_ID", "client-1");
  ScopedEnv client_secret("GOOGLE_CLIENT_SECRET", "client-secret-1");
  EventStreamReader events(srv.port, kToken);
  const auto reel = rendered_reel();

  struct Case {
    std::optional<std::string> refresh_token;
    FakeResponse answer;
    bool refreshed;       // the new token is stored
    std::string warning;  // the refresh warning (empty: none)
    std::string error;    // the post's error (empty: the upload ran)
  } cases[] = {
      {"refresh-1", FakeResponse::json(200, R"({"access_token":"fresh-1","expires_in":3599,"token_type":"Bearer"})"),
       true, "", ""},
      {"refresh-1", FakeResponse::json(400, R"({"error":"invalid_grant"})"), false,
       R"([publish] YouTube token refresh refused: YouTube token refresh failed (400 Bad Request): {"error":"invalid_grant"})",
       "YouTube refused the stored login: connect the account again"},
      {"refresh-1", FakeResponse::json(500, R"({"error":"internal"})"), false,
       R"([publish] YouTube token refresh failed, trying with existing token: YouTube token refresh failed (500 Internal Server Error): {"error":"internal"})",
       ""},
      // Cut short: the message must not quote the piece of token it holds.
      {"refresh-1", FakeResponse::json(200, R"({"access_token":"fresh-1)"), false,
       "[publish] YouTube token refresh failed, trying with existing token: parse refresh response: the answer is not "
       "valid JSON",
       ""},
      {"refresh-1", FakeResponse::json(200, R"({"token":"x"})"), false,
       "[publish] YouTube token refresh failed, trying with existing token: no access_token in refresh response", ""},
      {std::nullopt, FakeResponse::json(500, "{}"), false, "", ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Both servers serve all the cases, so their records are emptied to let each case count from
    // zero.
    google.clear_requests();
    youtube.clear_requests();
    // The handler keeps its own copy of the answer, so it does not depend on the loop variable
    // when a server thread calls it.
    google.route("POST", "/token", [answer = c.answer](const FakeRequest&) { return answer; });
    // Storing the account again undoes the previous case: after the first one the access token is
    // "fresh-1", and here it is "stored-access" once more.
    rows->store_account(key(), "youtube", "stored-access", c.refresh_token, std::string("Streamer Name"));

    const auto post = publish(reel, "youtube");
    ASSERT_TRUE(run_ended(events, post));

    const auto refreshes = google.requests_to("/token");
    // Without a refresh token there is nothing to send, so the token endpoint must not be asked at
    // all.
    ASSERT_EQ(refreshes.size(), c.refresh_token ? 1u : 0u);
    if (c.refresh_token) {
      EXPECT_EQ(refreshes[0].header("content-type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(refreshes[0].body,
                "client_id=client-1&client_secret=client-secret-1&refresh_token=refresh-1&grant_type=refresh_token");
    }
    const auto tokens = stored_tokens("youtube");
    EXPECT_EQ(tokens.access_token, c.refreshed ? "fresh-1" : "stored-access");
    // The answer to a refresh holds no new refresh token, so the old one has to survive the
    // update. If it were lost, the next run could not refresh.
    EXPECT_EQ(tokens.refresh_token, c.refresh_token);
    EXPECT_EQ(rows->text("SELECT username || '|' || platform_user_id FROM social_accounts WHERE platform = 'youtube'"),
              "Streamer Name|uid-1");
    if (c.refreshed) {
      EXPECT_EQ(rows->text("SELECT scopes FROM social_accounts WHERE platform = 'youtube'"), "youtube.upload");
      // The answer gives 3599 seconds, which is 1 away from the 3600 used here. The margin of 10
      // seconds covers that and the time between the refresh and this query; the comparison itself
      // yields 1 when it holds.
      EXPECT_EQ(rows->scalar("SELECT abs(strftime('%s', token_expires_at) - strftime('%s', 'now') - 3600) <= 10 "
                             "FROM social_accounts WHERE platform = 'youtube'"),
                1);
      EXPECT_EQ(logs.count_at("info", "[youtube] token refreshed successfully"), 1u);
    } else {
      // After a failed or skipped refresh the expiry is still the one the account was stored with,
      // so the next run finds the token due again.
      EXPECT_EQ(rows->text("SELECT token_expires_at FROM social_accounts WHERE platform = 'youtube'"),
                "2020-01-01 00:00:00");
    }
    if (c.warning.empty())
      EXPECT_EQ(logs.count("YouTube token refresh failed"), 0u) << logs.dump();
    else
      EXPECT_EQ(logs.count_at("warn", c.warning), 1u) << logs.dump();
    // A refused login fails the post before the upload; otherwise the
    // upload is tried (and fails at this bare server).
    if (!c.error.empty()) {
      EXPECT_EQ(rows->text("SELECT error FROM social_posts WHERE id = " + std::to_string(post)), c.error);
    }
    // Holds in both directions: an upload was tried exactly when the case expects no refresh
    // error, so a refused login must leave this server without a request.
    EXPECT_EQ(youtube.request_count() > 0, c.error.empty());
    for (const char* secret : {"fresh-1", "stored-access", "refresh-1", "client-secret-1"})
      EXPECT_EQ(logs.count(secret), 0u) << secret << " in the log:\n" << logs.dump();
    // The next case starts from a post that is no longer open.
    ASSERT_TRUE(rows->conn().execute("UPDATE social_posts SET status = 'failed' WHERE id = ?1", post));
  }
}

TEST_F(PublishTask, WithoutTheGoogleClientSettingsNoRefreshIsTried) {
  // Given no routes, as it is here only to show that no request reaches it.
  FakeHttpServer google;
  ScopedEnv google_at("VANTOREL_ENDPOINT_GOOGLE_OAUTH", google.url());
  ScopedEnv client_id("GOOGLE_CLIENT_ID", "");
  LogCapture logs;
  EventStreamReader events(srv.port, kToken);
  rows->store_account(key(), "youtube", "stored-access", std::string("refresh-1"));
  const auto post = publish(rendered_reel(), "youtube");
  // Either ending will do: the test is about the refresh that is skipped, not about how the upload
  // fares.
  ASSERT_TRUE(run_ended(events, post));
  EXPECT_EQ(google.request_count(), 0u);
  // Missing settings count as a failure of the refresh and not as a refusal, so the run goes on
  // with the stored token, which must still be in the account afterwards.
  EXPECT_EQ(logs.count_at("warn",
                          "[publish] YouTube token refresh failed, trying with existing token: YouTube token "
                          "refresh failed: GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET must be set"),
            1u)
      << logs.dump();
  EXPECT_EQ(stored_tokens("youtube").access_token, "stored-access");
}

}  // namespace
}  // namespace vantorel::test
