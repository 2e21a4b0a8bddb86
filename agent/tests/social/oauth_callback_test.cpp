// Ending a social login at the agent's callback: the checks of the query and
// the recorded login in their order, logins bound to their platform, the
// 600-second life, the code exchanges and user lookups against a fake
// platform server (form fields in order, the Basic header, refusals with
// their status texts) and the stored account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/log_capture.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/http_client.hpp"
#include "infra/redactor.hpp"
#include "infra/utc_time.hpp"
#include "oauth_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

// Token answers of the fake platforms.
void answer_tokens(OAuthRig& rig, const std::string& access = "at-live-1", const std::string& refresh = "rt-live-2") {
  const std::string google = json{{"access_token", access}, {"refresh_token", refresh}}.dump();
  rig.platforms.route("POST", "/token", [google](const FakeRequest&) { return FakeResponse::json(200, google); });
  const std::string x = json{{"access_token", access}, {"token_type", "bearer"}}.dump();
  rig.platforms.route("POST", "/2/oauth2/token", [x](const FakeRequest&) { return FakeResponse::json(200, x); });
  rig.platforms.route("GET", "/2/users/me", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":{"id":"4242","name":"Alice","username":"alice_x"}})");
  });
  const std::string tt = json{
      {"access_token", access},
      {"refresh_token", refresh},
      {"open_id", "open-from-token"},
      {"expires_in", 86400}}.dump();
  rig.platforms.route("POST", "/v2/oauth/token/", [tt](const FakeRequest&) { return FakeResponse::json(200, tt); });
  rig.platforms.route("GET", "/v2/user/info/", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":{"user":{"open_id":"open-from-info","display_name":"Tik Tokker"}}})");
  });
}

TEST(OAuthCallback, ChecksOfTheQueryComeFirstAndKeepTheLogin) {
  struct Case {
    const char* platform;
    std::vector<std::pair<const char*, const char*>> query;  // "STATE" stands for the started state
    std::string message;
  };
  const std::vector<Case> cases = {
      {"youtube", {{"error", "access_denied"}, {"code", "c1"}, {"state", "STATE"}}, "OAuth error: access_denied"},
      // The platform's error comes before the refusal of X.
      {"twitter", {{"error", "e1"}, {"denied", "d"}, {"code", "c1"}, {"state", "STATE"}}, "OAuth error: e1"},
      {"twitter", {{"denied", "tok"}, {"code", "c1"}, {"state", "STATE"}}, "user denied Twitter OAuth"},
      {"twitter", {{"denied", "tok"}}, "user denied Twitter OAuth"},
      // Only X refuses this way; elsewhere the missing code counts.
      {"youtube", {{"denied", "tok"}, {"state", "STATE"}}, "missing code param"},
      {"youtube", {{"state", "STATE"}}, "missing code param"},
      {"youtube", {}, "missing code param"},
      {"youtube", {{"oauth_token", "t"}}, "missing code param"},
      {"youtube", {{"code", "c1"}}, "missing state param"},
      {"YouTube", {{"code", "c1"}, {"state", "STATE"}}, "unsupported platform: YouTube"},
      {"youtube", {{"code", "c1"}, {"state", "not-a-state"}}, "unknown or expired OAuth state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " -> " + c.message);
    OAuthRig rig;
    answer_tokens(rig);
    const std::string real_platform = std::string(c.platform) == "YouTube" ? "youtube" : c.platform;
    const std::string st = rig.started_state(real_platform);
    model::OAuthCallbackQuery q;
    for (const auto& [k, v] : c.query) {
      const std::string key = k;
      const std::string value = std::string(v) == "STATE" ? st : v;
      if (key == "code") q.code = value;
      if (key == "state") q.state = value;
      if (key == "error") q.error = value;
      if (key == "denied") q.denied = value;
      if (key == "oauth_token") q.oauth_token = value;
    }
    auto r = rig.callback(c.platform, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(rig.pending().count(st), 1u) << "the login is still there";
    EXPECT_EQ(rig.platforms.request_count(), 0u);
    EXPECT_FALSE(rig.account(real_platform));
  }
}

TEST(OAuthCallback, AStateIsBoundToItsPlatformAndUsedOnce) {
  OAuthRig rig;
  answer_tokens(rig);
  const std::string st = rig.started_state("youtube");
  // Another platform's path: refused, nothing exchanged, the login kept.
  for (const char* other : {"twitter", "tiktok", "facebook", "instagram"}) {
    auto wrong = rig.callback(other, code_query("code-1", st));
    ASSERT_FALSE(wrong) << other;
    EXPECT_EQ(wrong.error().message, "OAuth state was issued for another platform");
  }
  EXPECT_EQ(rig.platforms.request_count(), 0u);
  ASSERT_EQ(rig.pending().count(st), 1u);

  // Its own path still takes it, once.
  auto ok = rig.callback("youtube", code_query("code-1", st));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(rig.platforms.requests_to("/token").size(), 1u);
  auto again = rig.callback("youtube", code_query("code-1", st));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "unknown or expired OAuth state");
  EXPECT_EQ(rig.platforms.requests_to("/token").size(), 1u);
}

TEST(OAuthCallback, ALoginLivesSixHundredWholeSeconds) {
  struct Case {
    std::int64_t age_ms;
    bool accepted;
  };
  for (auto c : {Case{600'900, true}, Case{601'000, false}, Case{599'000, true}, Case{3'600'000, false}}) {
    SCOPED_TRACE(c.age_ms);
    OAuthRig rig;
    answer_tokens(rig);
    rig.put_pending("st-aged", OAuthPending{"youtube", "v-aged", social::oauth_clock_ms() - c.age_ms});
    auto r = rig.callback("youtube", code_query("code-1", "st-aged"));
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << (r ? "" : r.error().message);
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, "OAuth state expired");
      EXPECT_EQ(rig.platforms.request_count(), 0u);
    }
    // Consumed either way.
    EXPECT_TRUE(rig.pending().empty());
  }
}

TEST(OAuthCallback, YoutubeExchangeAndStoredAccount) {
  OAuthRig rig;
  answer_tokens(rig);
  const std::string st = rig.started_state("youtube");
  const std::string verifier = rig.pending().at(st).pkce_verifier;
  auto r = rig.callback("youtube", code_query("4/code+with/odd=chars", st));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::nullopt) << "YouTube has no user lookup";

  auto seen = rig.platforms.requests_to("/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"grant_type", "authorization_code"},
      {"client_id", kGoogleClientId},
      {"client_secret", kGoogleSecret},
      {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/youtube"},
      {"code", "4/code+with/odd=chars"},
      {"code_verifier", verifier}};
  EXPECT_EQ(form_fields(seen[0].body), want);

  auto a = rig.account("youtube");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, std::nullopt);
  EXPECT_EQ(a->platform_user_id, std::nullopt);
  EXPECT_EQ(a->token_expires_at, std::nullopt);
  EXPECT_EQ(a->scopes, "youtube.upload");
  auto t = rig.tokens(*a);
  EXPECT_EQ(t.access_token, "at-live-1");
  EXPECT_EQ(t.refresh_token, "rt-live-2");
}

TEST(OAuthCallback, XExchangeWithBasicAuthAndUserLookup) {
  OAuthRig rig;
  answer_tokens(rig);
  const std::string st = rig.started_state("twitter");
  const std::string verifier = rig.pending().at(st).pkce_verifier;
  auto r = rig.callback("twitter", code_query("x-code", st));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "alice_x") << "the account's name, not the platform's";

  auto token = rig.platforms.requests_to("/2/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].header("authorization"), "Basic eC1jbGllbnQtOTp4LXNlY3JldC1aWg==");  // x-client-9:x-secret-ZZ
  EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"grant_type", "authorization_code"},
      {"client_id", kXClientId},
      {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/twitter"},
      {"code", "x-code"},
      {"code_verifier", verifier}};
  EXPECT_EQ(form_fields(token[0].body), want);
  auto me = rig.platforms.requests_to("/2/users/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), "Bearer at-live-1");

  auto a = rig.account("twitter");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, "alice_x");
  EXPECT_EQ(a->platform_user_id, "4242");
  EXPECT_EQ(a->scopes, "tweet.write media.write");
  EXPECT_EQ(a->token_expires_at, std::nullopt);
  // The answer had no refresh token: both refresh columns are NULL.
  EXPECT_EQ(a->refresh_token_enc, std::nullopt);
  EXPECT_EQ(a->refresh_token_nonce, std::nullopt);
  EXPECT_EQ(rig.tokens(*a).access_token, "at-live-1");
}

TEST(OAuthCallback, XUserLookupFailuresStoreUnknown) {
  struct Case {
    int status;
    std::string body;
    std::string warning;  // the start of the logged cause
  };
  const std::vector<Case> cases = {
      {401, R"({"title":"Unauthorized"})", "Twitter users/me failed (401 Unauthorized): {\"title\":\"Unauthorized\"}"},
      {200, "not json", "parse users/me: "},
      {200, R"({"data":{"username":7,"id":""}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    OAuthRig rig;
    answer_tokens(rig);
    rig.platforms.route("GET", "/2/users/me", [c](const FakeRequest&) { return FakeResponse::json(c.status, c.body); });
    LogCapture logs;
    const std::string st = rig.started_state("twitter");
    auto r = rig.callback("twitter", code_query("x-code", st));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "unknown");
    auto a = rig.account("twitter");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, "unknown");
    EXPECT_EQ(a->platform_user_id, std::nullopt);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.count_at("warn", "[twitter] failed to fetch username: " + c.warning), 1u) << logs.dump();
    }
  }
}

TEST(OAuthCallback, TiktokExchangeLookupAndExpiry) {
  OAuthRig rig;
  answer_tokens(rig);
  LogCapture logs;
  const std::string st = rig.started_state("tiktok");
  const std::string verifier = rig.pending().at(st).pkce_verifier;
  const auto before = now_unix_ms() / 1000;
  auto r = rig.callback("tiktok", code_query("tt-code", st));
  const auto after = now_unix_ms() / 1000;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Tik Tokker");

  auto token = rig.platforms.requests_to("/v2/oauth/token/");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].header("content-type"), "application/x-www-form-urlencoded");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"client_key", kTiktokKey},
      {"client_secret", kTiktokSecret},
      {"code", "tt-code"},
      {"grant_type", "authorization_code"},
      {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/tiktok"},
      {"code_verifier", verifier}};
  EXPECT_EQ(form_fields(token[0].body), want);
  auto info = rig.platforms.requests_to("/v2/user/info/");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].query, "fields=open_id,display_name,avatar_url");
  EXPECT_EQ(info[0].header("authorization"), "Bearer at-live-1");

  auto a = rig.account("tiktok");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, "Tik Tokker");
  EXPECT_EQ(a->platform_user_id, "open-from-info");
  EXPECT_EQ(a->scopes, "user.info.basic,video.publish,video.upload");
  auto t = rig.tokens(*a);
  EXPECT_EQ(t.access_token, "at-live-1");
  EXPECT_EQ(t.refresh_token, "rt-live-2");
  ASSERT_TRUE(a->token_expires_at);
  auto expiry_ms = parse_sqlite_utc(*a->token_expires_at);
  ASSERT_TRUE(expiry_ms) << *a->token_expires_at;
  EXPECT_GE(*expiry_ms / 1000, before + 86400);
  EXPECT_LE(*expiry_ms / 1000, after + 86400);
  EXPECT_EQ(logs.count_at("info", "[tiktok] callback received"), 1u);
  EXPECT_EQ(logs.count_at("info", "[tiktok] callback has_verifier=true"), 1u);
}

TEST(OAuthCallback, TiktokExpiryAndUserFallbacks) {
  struct Case {
    std::string token_answer;  // JSON members after the access token
    int info_status;
    std::optional<std::string> username;
    std::optional<std::string> user_id;
    bool expires;
  };
  const std::vector<Case> cases = {
      {R"("expires_in":"86400","open_id":"o-tok")", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":-5,"open_id":"o-tok")", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":86400.0)", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":18446744073709551615)", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":1e300)", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":9223372036854775807)", 200, "Tik Tokker", "open-from-info", false},
      {R"("expires_in":0)", 200, "Tik Tokker", "open-from-info", true},
      // A failed lookup falls back to "unknown" and the token answer's open id.
      {R"("expires_in":60,"open_id":"o-tok")", 500, "unknown", "o-tok", true},
      {R"("expires_in":60)", 500, "unknown", std::nullopt, true},
      {R"("expires_in":60,"open_id":"")", 403, "unknown", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_answer);
    OAuthRig rig;
    answer_tokens(rig);
    const std::string answer = R"({"access_token":"at-9",)" + c.token_answer + "}";
    rig.platforms.route("POST", "/v2/oauth/token/",
                        [answer](const FakeRequest&) { return FakeResponse::json(200, answer); });
    if (c.info_status != 200)
      rig.platforms.route("GET", "/v2/user/info/",
                          [c](const FakeRequest&) { return FakeResponse::json(c.info_status, R"({"error":"x"})"); });
    LogCapture logs;
    auto r = rig.callback("tiktok", code_query("tt-code", rig.started_state("tiktok")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.username);
    auto a = rig.account("tiktok");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, c.username);
    EXPECT_EQ(a->platform_user_id, c.user_id);
    EXPECT_EQ(a->token_expires_at.has_value(), c.expires) << a->token_expires_at.value_or("NULL");
    if (c.info_status != 200) {
      EXPECT_EQ(logs.count_at("warn", "[tiktok] failed to fetch user info: TikTok user info failed (" +
                                          http::status_text(c.info_status) + "): {\"error\":\"x\"}"),
                1u)
          << logs.dump();
    }
  }
}

TEST(OAuthCallback, RefusedExchangesNameTheStepAndTheStatus) {
  struct Case {
    const char* platform;
    const char* path;
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"youtube", "/token", 400, R"({"error":"invalid_grant"})",
       R"(token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {"twitter", "/2/oauth2/token", 400, "bad", "Twitter token exchange failed (400 Bad Request): bad"},
      {"tiktok", "/v2/oauth/token/", 401, "", "TikTok token exchange failed (401 Unauthorized): "},
      {"youtube", "/token", 599, "x", "token exchange failed (599 <unknown status code>): x"},
      // A refusal that quotes tokens does not pass them on.
      {"twitter", "/2/oauth2/token", 500, R"({"refresh_token":"rt-leak","n":1})",
       R"(Twitter token exchange failed (500 Internal Server Error): {"refresh_token":"<redacted>","n":1})"},
      {"youtube", "/token", 200, "{}", "YouTube exchange_code returned no access token"},
      {"youtube", "/token", 200, R"({"access_token":5})", "YouTube exchange_code returned no access token"},
      {"twitter", "/2/oauth2/token", 200, R"({"token_type":"bearer"})",
       "Twitter exchange_code returned no access token"},
      {"tiktok", "/v2/oauth/token/", 200, R"({"open_id":"o","refresh_token":"rt-leak"})",
       R"(no access_token in response: {"open_id":"o","refresh_token":"<redacted>"})"},
      {"youtube", "/token", 200, "<html>", "parse token response: "},
      {"tiktok", "/v2/oauth/token/", 200, "[1,", "parse token response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.body);
    OAuthRig rig;
    answer_tokens(rig);
    rig.platforms.route("POST", c.path, [c](const FakeRequest&) { return FakeResponse::json(c.status, c.body); });
    const std::string st = rig.started_state(c.platform);
    auto r = rig.callback(c.platform, code_query("code-z", st));
    ASSERT_FALSE(r);
    if (c.message.ends_with(": ") && c.message.starts_with("parse"))
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(rig.account(c.platform));
    EXPECT_TRUE(rig.pending().empty()) << "a failed exchange still used the login up";
    EXPECT_EQ(rig.platforms.requests_to("/2/users/me").size() + rig.platforms.requests_to("/v2/user/info/").size(), 0u);
  }
}

TEST(OAuthCallback, UnreachableTokenEndpoints) {
  const unsigned short closed = free_port();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* platform;
    const char* variable;
    std::string prefix;
  };
  for (const auto& c : {Case{"youtube", "VANTOREL_ENDPOINT_GOOGLE_OAUTH", "token request failed: "},
                        Case{"twitter", "VANTOREL_ENDPOINT_X_API", "token request failed: "},
                        Case{"tiktok", "VANTOREL_ENDPOINT_TIKTOK_OPEN_API", "TikTok token exchange failed: "}}) {
    SCOPED_TRACE(c.platform);
    OAuthRig rig;
    const std::string st = rig.started_state(c.platform);
    rig.set_env(c.variable, nowhere);
    auto r = rig.callback(c.platform, code_query("code-z", st));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_GT(r.error().message.size(), c.prefix.size());
  }
}

TEST(OAuthCallback, TiktokWithoutItsSecretFailsAfterTakingTheLogin) {
  OAuthRig rig;
  answer_tokens(rig);
  const std::string st = rig.started_state("tiktok");
  rig.set_env("TIKTOK_CLIENT_SECRET", "");
  auto r = rig.callback("tiktok", code_query("tt-code", st));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TIKTOK_CLIENT_SECRET not set");
  EXPECT_TRUE(rig.pending().empty());
  EXPECT_EQ(rig.platforms.request_count(), 0u);
}

TEST(OAuthCallback, MetaLoginsExchangeTheirCodeOnlyWithTheAppSecret) {
  for (const char* platform : {"facebook", "instagram"}) {
    OAuthRig rig;
    LogCapture logs;
    rig.set_env("META_APP_ID", "meta-app");
    rig.set_env("META_APP_SECRET", "");
    rig.put_pending("st-meta", OAuthPending{platform, "", social::oauth_clock_ms()});
    auto r = rig.callback(platform, code_query("m-code", "st-meta"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "META_APP_SECRET environment variable not set");
    EXPECT_EQ(logs.count_at("info", "[" + std::string(platform) + "] callback received"), 1u);
    EXPECT_FALSE(rig.account(platform));
    EXPECT_EQ(rig.platforms.request_count(), 0u) << "nothing is sent without the secret";
  }
}

TEST(OAuthCallback, ReconnectingReplacesTheRowInPlace) {
  OAuthRig rig;
  answer_tokens(rig, "at-first", "rt-first");
  ASSERT_TRUE(rig.callback("youtube", code_query("c1", rig.started_state("youtube"))));
  auto first = rig.account("youtube");
  ASSERT_TRUE(first);
  answer_tokens(rig, "at-second", "rt-second");
  ASSERT_TRUE(rig.callback("youtube", code_query("c2", rig.started_state("youtube"))));
  auto second = rig.account("youtube");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(rig.tokens(*second).access_token, "at-second");
  EXPECT_EQ(rig.tokens(*second).refresh_token, "rt-second");
  EXPECT_EQ(rig.conn().query_value<std::int64_t>("SELECT COUNT(*) FROM social_accounts").value(), 1);
}

TEST(OAuthCallback, NoSecretReachesTheLog) {
  OAuthRig rig;
  answer_tokens(rig, "at-SECRET-access", "rt-SECRET-refresh");
  LogCapture logs;
  std::vector<std::string> secrets = {kGoogleSecret,       kXSecret,     kTiktokSecret, "at-SECRET-access",
                                      "rt-SECRET-refresh", "code-SECRET"};
  for (const char* platform : {"youtube", "twitter", "tiktok"}) {
    const std::string st = rig.started_state(platform);
    secrets.push_back(st);
    secrets.push_back(rig.pending().at(st).pkce_verifier);
    ASSERT_TRUE(rig.callback(platform, code_query("code-SECRET", st)));
  }
  // And the failing ways: lookups refused with bodies, a refused exchange.
  rig.platforms.route("GET", "/2/users/me", [](const FakeRequest&) { return FakeResponse::json(401, "{}"); });
  rig.platforms.route("GET", "/v2/user/info/", [](const FakeRequest&) { return FakeResponse::json(500, "{}"); });
  for (const char* platform : {"twitter", "tiktok"}) {
    const std::string st = rig.started_state(platform);
    secrets.push_back(st);
    ASSERT_TRUE(rig.callback(platform, code_query("code-SECRET", st)));
  }
  EXPECT_GE(logs.lines().size(), 4u);
  for (const auto& line : logs.lines())
    for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << s << " in: " << line.text;
}

TEST(OAuthExpiry, ExpiryTexts) {
  constexpr std::int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  constexpr std::int64_t last = 253402300799;
  struct Case {
    json value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {86400, "2023-11-15 22:13:20"},
      {0, "2023-11-14 22:13:20"},
      {json(static_cast<std::int64_t>(3600)), "2023-11-14 23:13:20"},
      {last - now, "9999-12-31 23:59:59"},
      {last - now + 1, std::nullopt},
      {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {json(std::numeric_limits<std::int64_t>::max()), std::nullopt},
      {-5, std::nullopt},
      {json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {"86400", std::nullopt},
      {86400.0, std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(social::token_expiry_text(c.value, now), c.text) << c.value.dump();
}

TEST(OAuthExpiry, RedactedBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"access_token":"a","x":1})", R"({"access_token":"<redacted>","x":1})"},
      {R"({"data":[{"id_token":"i"}],"refresh_token":{"v":1}})",
       R"({"data":[{"id_token":"<redacted>"}],"refresh_token":"<redacted>"})"},
      {R"({"error": "invalid_grant"})", R"({"error": "invalid_grant"})"},  // untouched, as sent
      {"", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(Redactor{}.scrub(body), want) << body;
}

}  // namespace
}  // namespace vantorel::test
