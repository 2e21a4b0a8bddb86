// The running agent keeping platform logins valid against the fake
// platforms, whose access tokens expire: the expiry of each connection
// stored, an expired token renewed before a post (X's rotated refresh token
// kept for the next time), a refused renewal that fails the post before any
// upload, the renewal in the background, Meta's long-lived tokens, and an
// account removed or connected again while a renewal waits for its answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/posts.hpp"
#include "fakes/fake_platforms.hpp"
#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/running_agent.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/recovery.hpp"
#include "infra/utc_time.hpp"
#include "publish_rig.hpp"
#include "relay/escrow.hpp"
#include "social/accounts.hpp"
#include "social/tokens.hpp"
#include "uploader_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Step = FakePlatforms::Step;

// The agent pointed at the fake platforms, accounts connected through the
// connect route and the callback page as a browser would.
class TokenAgentTest : public ::testing::Test {
public:
  // `renewal_ms`: the period of the background renewal (long: it runs
  // once at start, before any account is there).
  void start(const std::string& renewal_ms = "3600000") {
    for (const auto& [k, v] : fake.env()) agent.env[k] = v;
    agent.env["VANTOREL_TOKEN_RENEWAL_MS"] = renewal_ms;
    ASSERT_TRUE(agent.start());
    const std::string data_dir = agent.env.at("VANTOREL_DATA_DIR");
    auto k = load_key_file(data_dir);
    ASSERT_TRUE(k) << k.error().message;
    key = *k;
    reels_dir = fs::path(data_dir) / "reels";
    fs::create_directories(reels_dir);
  }

  void connect(const std::string& platform) {
    auto started = agent.request("POST", "/api/social-accounts/connect/" + platform);
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string url = json::parse(started.body).value("auth_url", "");
    const auto at = url.find("&state=");
    ASSERT_NE(at, std::string::npos) << url;
    const auto end = url.find('&', at + 7);
    const std::string st = url.substr(at + 7, end == std::string::npos ? end : end - at - 7);
    auto page = fetch(agent.port, "GET",
                      "/api/social-accounts/callback/" + platform + "?code=code-" + platform + "&state=" + st);
    ASSERT_EQ(page.status, 200u) << page.body << agent.log();
  }

  std::optional<model::SocialAccount> account(const std::string& platform) {
    auto c = db::open_db(agent.db_path());
    if (!c) return std::nullopt;
    auto a = db::get_social_account(*c, platform);
    return a && *a ? std::optional(**a) : std::nullopt;
  }
  social::AccountTokens tokens(const std::string& platform) {
    auto a = account(platform);
    if (!a) return {};
    auto t = social::decrypt_account_tokens(*key, *a);
    return t ? *t : social::AccountTokens{};
  }
  // Seconds from now to the stored expiry (none: NULL or no row).
  std::optional<std::int64_t> expires_in(const std::string& platform) {
    auto a = account(platform);
    if (!a || !a->token_expires_at) return std::nullopt;
    auto ms = parse_sqlite_utc(*a->token_expires_at);
    if (!ms) return std::nullopt;
    return *ms / 1000 - now_unix_ms() / 1000;
  }

  std::int64_t publish(const std::string& platform) {
    const std::string file = write_video(reels_dir / ("reel_" + std::to_string(++reels_) + ".mp4"), 64 * 1024);
    const auto reel = PublishRows(agent.db_path()).add_reel("done", file);
    auto r = agent.request("POST", "/api/social-reels/" + std::to_string(reel) + "/publish",
                           R"({"platforms":{")" + platform + R"(":{"text":"gg","hashtags":["clutch"]}}})");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto ids = json::parse(r.body, nullptr, false)["post_ids"];
    return ids.is_array() && ids.size() == 1 ? ids[0].get<std::int64_t>() : -1;
  }
  bool settled(std::int64_t post) {
    return agent.poll([&] {
      auto done = agent.scalar(
          "SELECT status = 'failed' OR (status = 'published' AND platform_post_id IS NOT NULL) "
          "FROM social_posts WHERE id = " +
          std::to_string(post));
      return done && *done == 1;
    });
  }
  std::string post_column(std::int64_t post, const std::string& column) {
    return agent.text("SELECT " + column + " FROM social_posts WHERE id = " + std::to_string(post)).value_or("<none>");
  }

  FakePlatforms fake;
  RunningAgent agent;
  std::shared_ptr<const SecretKey> key;
  fs::path reels_dir;

private:
  int reels_ = 0;
};

// What differs between the platforms that renew with a refresh grant.
struct RefreshPlatform {
  std::string platform;
  Step token;                                                          // the token endpoint (exchange and refresh)
  Step upload_start;                                                   // the upload's first request
  std::function<void(FakePlatforms::Script&, std::int64_t)> lifetime;  // sets the issued tokens' lifetime
  std::int64_t usual_lifetime;
  std::function<std::size_t(const FakePlatforms&)> posts_made;  // what the platform holds as published
  std::string display;                                          // the name in the refusal
  std::string probe_method, probe_target;                       // a request the fake answers 401 with a dead token
};

std::vector<RefreshPlatform> refresh_platforms() {
  return {
      {"twitter", Step::x_token, Step::x_init, [](FakePlatforms::Script& s, std::int64_t t) { s.x_expires_in = t; },
       7200, [](const FakePlatforms& f) { return f.tweets().size(); }, "X", "GET", "/2/users/me"},
      {"tiktok", Step::tiktok_token, Step::tiktok_init,
       [](FakePlatforms::Script& s, std::int64_t t) { s.tiktok_expires_in = t; }, 86400,
       [](const FakePlatforms& f) {
         std::size_t n = 0;
         for (const auto& u : f.tiktok_uploads()) n += u.complete;
         return n;
       },
       "TikTok", "GET", "/v2/user/info/"},
      {"youtube", Step::google_token, Step::youtube_open,
       [](FakePlatforms::Script& s, std::int64_t t) { s.google_expires_in = t; }, 3599,
       [](const FakePlatforms& f) {
         std::size_t n = 0;
         for (const auto& u : f.youtube_uploads()) n += u.complete;
         return n;
       },
       "YouTube", "POST", "/upload/youtube/v3/thumbnails/set?videoId=v"},
  };
}

// The bearer token of the `n`-th request of `step` (from 0).
std::string bearer_of(const FakePlatforms& fake, Step step, std::size_t n) {
  auto seen = fake.requests(step);
  if (seen.size() <= n) return "<no request>";
  return seen[n].header("authorization").value_or("");
}

using TokenRenewal = TokenAgentTest;

TEST_F(TokenRenewal, EveryConnectionStoresTheExpiryItsTokenAnswerGives) {
  start();
  for (const auto& p : refresh_platforms()) {
    SCOPED_TRACE(p.platform);
    connect(p.platform);
    auto in = expires_in(p.platform);
    ASSERT_TRUE(in) << "no expiry stored";
    EXPECT_LE(*in, p.usual_lifetime);
    EXPECT_GE(*in, p.usual_lifetime - 30);
  }
}

TEST_F(TokenRenewal, AnExpiredTokenIsRefreshedBeforeThePostAndThePostGoesOutOnce) {
  start();
  for (const auto& p : refresh_platforms()) {
    SCOPED_TRACE(p.platform);
    // Connected "two hours ago": the token the login gave is dead already.
    fake.script([&](FakePlatforms::Script& s) { p.lifetime(s, 0); });
    connect(p.platform);
    fake.script([&](FakePlatforms::Script& s) { p.lifetime(s, p.usual_lifetime); });
    const auto connected = tokens(p.platform);
    ASSERT_FALSE(connected.access_token.empty());
    ASSERT_TRUE(connected.refresh_token);
    const std::size_t token_requests = fake.count(p.token);

    const auto post = publish(p.platform);
    ASSERT_TRUE(settled(post)) << agent.log();
    EXPECT_EQ(post_column(post, "status"), "published") << post_column(post, "error");
    EXPECT_EQ(p.posts_made(fake), 1u);
    ASSERT_EQ(fake.count(p.token), token_requests + 1) << "one refresh";
    const auto refresh = fake.requests(p.token).back().form();
    EXPECT_EQ(refresh.at("grant_type"), "refresh_token");
    EXPECT_EQ(refresh.at("refresh_token"), *connected.refresh_token);

    const auto renewed = tokens(p.platform);
    EXPECT_NE(renewed.access_token, connected.access_token);
    EXPECT_EQ(bearer_of(fake, p.upload_start, 0), "Bearer " + renewed.access_token);
    auto in = expires_in(p.platform);
    ASSERT_TRUE(in);
    EXPECT_GE(*in, p.usual_lifetime - 30) << "the refresh answer's expiry is stored";
    // The fake would not have taken the login's own token.
    EXPECT_EQ(
        fetch(fake.server().port(), p.probe_method, p.probe_target, {"authorization: Bearer " + connected.access_token})
            .status,
        401u);
  }
}

TEST_F(TokenRenewal, XsRotatedRefreshTokenIsStoredAndServesTheNextRefresh) {
  start();
  // Every token lives a minute: each post finds it due and refreshes.
  fake.script([](FakePlatforms::Script& s) { s.x_expires_in = 60; });
  connect("twitter");
  const auto s = fake.settings();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto post = publish("twitter");
    ASSERT_TRUE(settled(post)) << agent.log();
    EXPECT_EQ(post_column(post, "status"), "published") << post_column(post, "error");
    const auto t = tokens("twitter");
    EXPECT_EQ(t.access_token, s.x_access_token + "-r" + std::to_string(round));
    EXPECT_EQ(t.refresh_token, s.x_refresh_token + "-r" + std::to_string(round));
  }
  const auto grants = fake.requests(Step::x_token);
  ASSERT_EQ(grants.size(), 3u);  // the exchange and two refreshes
  EXPECT_EQ(grants[1].form().at("refresh_token"), s.x_refresh_token);
  EXPECT_EQ(grants[2].form().at("refresh_token"), s.x_refresh_token + "-r1");
  EXPECT_EQ(fake.tweets().size(), 2u);
  // A spent refresh token is refused: storing the rotated one was needed.
  const std::string basic = s.x_client_id + ":" + s.x_client_secret;
  for (const std::string& spent : {s.x_refresh_token, s.x_refresh_token + "-r1"})
    EXPECT_EQ(fetch(fake.server().port(), "POST", "/2/oauth2/token",
                    {"authorization: Basic " +
                         base64_encode(reinterpret_cast<const std::uint8_t*>(basic.data()), basic.size()),
                     "content-type: application/x-www-form-urlencoded"},
                    "grant_type=refresh_token&refresh_token=" + spent)
                  .status,
              400u)
        << spent;
}

TEST_F(TokenRenewal, ARefusedRefreshFailsThePostWithoutAnUpload) {
  start();
  for (const auto& p : refresh_platforms()) {
    for (int status : {400, 401}) {
      SCOPED_TRACE(p.platform + " " + std::to_string(status));
      fake.script([&](FakePlatforms::Script& s) { p.lifetime(s, 0); });
      connect(p.platform);
      const auto connected = tokens(p.platform);
      // The refresh, the next request of the token endpoint, is refused.
      fake.answer_nth(p.token, fake.count(p.token), FakeResponse::json(status, R"({"error":"invalid_grant"})"));
      const std::size_t uploads = fake.count(p.upload_start);

      const auto post = publish(p.platform);
      ASSERT_TRUE(settled(post)) << agent.log();
      EXPECT_EQ(post_column(post, "status"), "failed");
      EXPECT_EQ(post_column(post, "error"), p.display + " refused the stored login: connect the account again");
      EXPECT_EQ(fake.count(p.upload_start), uploads) << "no upload with a known-dead token";
      EXPECT_EQ(tokens(p.platform).access_token, connected.access_token);
      EXPECT_NE(agent.log().find("[publish] " + p.display + " token refresh refused: " + p.display +
                                 " token refresh failed (" + std::to_string(status)),
                std::string::npos)
          << agent.log();
    }
  }
}

TEST_F(TokenRenewal, TheBackgroundRenewsATokenNearItsExpiryWithoutAPost) {
  start("50");
  // Connected with tokens that have two minutes left: due.
  for (const auto& p : refresh_platforms()) fake.script([&](FakePlatforms::Script& s) { p.lifetime(s, 120); });
  std::map<std::string, std::string> connected;
  for (const auto& p : refresh_platforms()) {
    connect(p.platform);
    connected[p.platform] = tokens(p.platform).access_token;
  }
  for (const auto& p : refresh_platforms())
    fake.script([&](FakePlatforms::Script& s) { p.lifetime(s, p.usual_lifetime); });
  for (const auto& p : refresh_platforms()) {
    SCOPED_TRACE(p.platform);
    EXPECT_TRUE(agent.poll([&] {
      auto in = expires_in(p.platform);
      return in && *in > 600;
    })) << agent.log();
    EXPECT_NE(tokens(p.platform).access_token, connected[p.platform]);
    EXPECT_EQ(fake.count(p.upload_start), 0u) << "no post was made";
  }

  // A refusal in the background is logged once, without a token, and the
  // stored login is left for the user to connect again.
  const auto s = fake.settings();
  fake.answer(Step::x_token, FakeResponse::json(400, R"({"error":"invalid_request","refresh_token":")" +
                                                         tokens("twitter").refresh_token.value_or("") + R"("})"));
  {
    auto c = db::open_db(agent.db_path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->execute("UPDATE social_accounts SET token_expires_at = datetime('now', '+1 minute') "
                   "WHERE platform = 'twitter'"));
  }
  const std::string refusal = "[tokens] X refused the stored login: connect the account again";
  ASSERT_TRUE(agent.poll([&] { return agent.log().find(refusal) != std::string::npos; })) << agent.log();
  const std::size_t tries = fake.count(Step::x_token);
  // Later passes leave the refused login alone.
  EXPECT_FALSE(agent.poll([&] { return fake.count(Step::x_token) > tries; }, std::chrono::milliseconds(500)));
  const std::string log = agent.log();
  for (const std::string& secret : {s.x_access_token, s.x_refresh_token, tokens("twitter").refresh_token.value_or("-"),
                                    tokens("twitter").access_token, s.x_client_secret})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(TokenRenewal, MetaLoginsKeepALongLivedUserTokenAndAPageTokenThatDoesNotExpire) {
  start();
  const auto s = fake.settings();
  connect("facebook");
  connect("instagram");
  // Each short-lived login token was exchanged for the long-lived one.
  const auto exchanges = fake.requests(Step::meta_long_lived);
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& e : exchanges) {
    EXPECT_EQ(e.query_param("grant_type"), "fb_exchange_token");
    EXPECT_EQ(e.query_param("client_id"), s.meta_app_id);
    EXPECT_EQ(e.query_param("client_secret"), s.meta_app_secret);
    EXPECT_EQ(e.query_param("fb_exchange_token"), s.meta_short_lived_token);
  }
  // The Page was looked up with the long-lived token: its token lasts.
  for (const auto& pages : fake.requests(Step::meta_pages))
    EXPECT_EQ(pages.query_param("access_token"), s.meta_user_token);
  EXPECT_EQ(tokens("facebook").access_token, s.meta_page_token);
  EXPECT_EQ(expires_in("facebook"), std::nullopt);
  EXPECT_EQ(tokens("instagram").access_token, s.meta_user_token);
  auto in = expires_in("instagram");
  ASSERT_TRUE(in);
  EXPECT_GE(*in, s.meta_long_lived_expires_in - 30);
  EXPECT_LE(*in, s.meta_long_lived_expires_in);
}

TEST_F(TokenRenewal, AnInstagramTokenNearItsExpiryIsExchangedAgainBeforeThePost) {
  start();
  // A long-lived token with an hour left: inside the week before its expiry.
  fake.script([](FakePlatforms::Script& s) { s.meta_long_lived_expires_in = 3600; });
  connect("instagram");
  const std::string first = tokens("instagram").access_token;
  fake.script([](FakePlatforms::Script& s) { s.meta_long_lived_expires_in = 5183944; });

  const auto post = publish("instagram");
  ASSERT_TRUE(settled(post)) << agent.log();
  EXPECT_EQ(post_column(post, "status"), "published") << post_column(post, "error");
  const auto exchanges = fake.requests(Step::meta_long_lived);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1].query_param("fb_exchange_token"), first);
  const std::string renewed = tokens("instagram").access_token;
  EXPECT_EQ(renewed, first + "-renewed-1");
  EXPECT_EQ(fake.requests(Step::instagram_container).at(0).query_param("access_token"), renewed);
  auto in = expires_in("instagram");
  ASSERT_TRUE(in);
  EXPECT_GE(*in, 5183944 - 30);
  EXPECT_EQ(fake.instagram_containers().size(), 1u);
}

// While the platform holds the refresh answer, the account is removed or
// connected again, or a recovery restore seals every stored token again
// under the recovered key; the renewal finishes after that. It is written
// only to the row it started from, and still to that row when only its key
// changed (X's rotated refresh token would be lost for good otherwise).
TEST_F(TokenRenewal, ARenewalWritesOnlyTheRowItStartedFrom) {
  SecretKey recovered;
  for (std::size_t i = 0; i < recovered.raw.size(); ++i) recovered.raw[i] = static_cast<std::uint8_t>(7 * i + 3);
  const std::string code = "HJKM-NPQR-STUV-WXYZ";
  auto escrow = recovery::encrypt_keyfile_for_escrow(recovered, code);
  ASSERT_TRUE(escrow);
  FakeHttpServer relay;
  relay.route("POST", "/api/recovery/restore",
              [body = relay::escrow_json(*escrow)](const FakeRequest&) { return FakeResponse::json(200, body); });
  agent.env["VANTOREL_RELAY_URL"] = relay.url();
  agent.env["VANTOREL_RELAY_CODE"] = "CODE-7";
  agent.env["VANTOREL_RELAY_TOKEN"] = "token-from-env";
  start();
  const auto s = fake.settings();
  struct Case {
    std::string name;
    std::function<void(TokenAgentTest&)> meanwhile;
    std::function<void(TokenAgentTest&)> check;
  };
  const std::vector<Case> cases = {
      {"removed",
       [](TokenAgentTest& t) {
         auto id = t.account("youtube").value().id;
         auto r = t.agent.request("DELETE", "/api/social-accounts/" + std::to_string(id));
         ASSERT_EQ(r.status, 200u) << r.body;
       },
       [](TokenAgentTest& t) {
         EXPECT_FALSE(t.account("youtube")) << "the removed account came back";
         EXPECT_EQ(t.agent.scalar("SELECT COUNT(*) FROM social_accounts"), 0);
       }},
      {"connected again",
       [](TokenAgentTest& t) {
         // What the callback of a new login stores.
         auto c = db::open_db(t.agent.db_path());
         ASSERT_TRUE(c);
         ASSERT_TRUE(social::store_social_account(*c, *t.key, "youtube", std::nullopt, std::nullopt, "ya29.new-login",
                                                  std::string("1//new-login-refresh"),
                                                  std::string("2099-01-01 00:00:00"), std::string("youtube.upload")));
       },
       [](TokenAgentTest& t) {
         const auto kept = t.tokens("youtube");
         EXPECT_EQ(kept.access_token, "ya29.new-login");
         EXPECT_EQ(kept.refresh_token, "1//new-login-refresh");
         EXPECT_EQ(t.account("youtube").value().token_expires_at, "2099-01-01 00:00:00");
       }},
      // Last: the agent's key is another one afterwards.
      {"sealed again under a recovered key",
       [&](TokenAgentTest& t) {
         auto r = t.agent.request("POST", "/api/recovery/restore", json{{"recovery_code", code}}.dump());
         ASSERT_EQ(r.status, 200u) << r.body;
       },
       [&](TokenAgentTest& t) {
         t.key = std::make_shared<const SecretKey>(recovered);
         EXPECT_EQ(t.tokens("youtube").access_token, s.google_refreshed_access_token);
         EXPECT_GT(t.expires_in("youtube").value_or(0), 3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script([](FakePlatforms::Script& sc) { sc.google_expires_in = 0; });
    connect("youtube");
    fake.script([](FakePlatforms::Script& sc) { sc.google_expires_in = 3599; });
    auto gate = std::make_shared<FakeHold>();
    fake.hold(Step::google_token, gate);
    const std::size_t refreshes = fake.count(Step::google_token) + 1;

    const auto post = publish("youtube");
    ASSERT_TRUE(fake.wait_for(Step::google_token, refreshes)) << agent.log();
    ASSERT_TRUE(gate->wait_for_held(1));
    c.meanwhile(*this);
    gate->open();
    ASSERT_TRUE(settled(post)) << agent.log();
    c.check(*this);
    // The post itself went out with the token the refresh gave.
    EXPECT_EQ(post_column(post, "status"), "published") << post_column(post, "error");
    EXPECT_EQ(fake.requests(Step::youtube_open).back().header("authorization"),
              "Bearer " + s.google_refreshed_access_token);
    fake.hold(Step::google_token, nullptr);
  }
}

TEST(TokenRenewalDue, ByPlatformCredentialAndExpiry) {
  const std::int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  auto at = [&](std::int64_t from_now) { return utc_strftime(now + from_now, "%Y-%m-%d %H:%M:%S"); };
  struct Case {
    std::string platform;
    bool refresh_token;
    std::optional<std::string> expires_at;
    bool due;
  };
  const std::vector<Case> cases = {
      {"twitter", true, at(299), true},
      {"twitter", true, at(301), false},
      {"twitter", true, at(-7200), true},
      {"twitter", true, std::nullopt, true},  // rows kept before expiries were: renewed once to learn it
      {"twitter", false, at(-7200), false},   // nothing to refresh with
      {"twitter", true, "soon", true},        // an unreadable expiry is not trusted
      {"tiktok", true, at(60), true},
      {"tiktok", true, at(86400), false},
      {"tiktok", true, std::nullopt, true},
      {"youtube", true, std::nullopt, true},  // rows without an expiry: every run refreshes
      {"youtube", true, at(3599), false},
      {"youtube", false, std::nullopt, false},
      {"instagram", false, at(6 * 86400), true},
      {"instagram", false, at(8 * 86400), false},
      {"instagram", false, std::nullopt, false},
      {"facebook", false, at(-60), false},
      {"myspace", true, at(-60), false},
  };
  for (const auto& c : cases) {
    model::SocialAccount a;
    a.platform = c.platform;
    if (c.refresh_token) {
      a.refresh_token_enc = Bytes{1, 2, 3};
      a.refresh_token_nonce = Bytes{4, 5, 6};
    }
    a.token_expires_at = c.expires_at;
    EXPECT_EQ(social::renewal_due(a, now), c.due) << c.platform << " " << c.expires_at.value_or("NULL");
  }
}

}  // namespace
}  // namespace vantorel::test
