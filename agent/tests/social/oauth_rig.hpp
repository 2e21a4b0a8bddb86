#pragma once
// An agent state on a real database file with every OAuth address (Google,
// X, TikTok) pointed at one fake platform server, the client credentials
// set, and helpers to start and end logins as the routes do.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "coro_runner.hpp"
#include "db/posts.hpp"
#include "db/sqlite.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "infra/url_query.hpp"
#include "social/accounts.hpp"
#include "social/oauth.hpp"
#include "test_state.hpp"

namespace vantorel::test {

inline constexpr const char* kGoogleClientId = "g-client-1.apps.example";
inline constexpr const char* kGoogleSecret = "g-secret-QQ";
inline constexpr const char* kXClientId = "x-client-9";
inline constexpr const char* kXSecret = "x-secret-ZZ";
inline constexpr const char* kTiktokKey = "tt-key-5";
inline constexpr const char* kTiktokSecret = "tt-secret-WW";

// The (key, raw value) pairs of a URL's query, in order, values left encoded.
inline std::vector<std::pair<std::string, std::string>> raw_query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// The decoded fields of a form body, in order.
inline std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  return url::parse_query_pairs(body);
}

inline std::optional<std::string> query_value(const std::string& url, const std::string& key) {
  for (const auto& [k, v] : raw_query_pairs(url))
    if (k == key) return url::percent_decode(v, true);
  return std::nullopt;
}

// Environment variables set for the stack's lifetime, restored in reverse
// order (a variable set twice comes back to its first value).
class EnvStack {
public:
  EnvStack() = default;
  EnvStack(const EnvStack&) = delete;
  EnvStack& operator=(const EnvStack&) = delete;
  ~EnvStack() {
    while (!items_.empty()) items_.pop_back();
  }
  void set(const std::string& name, const std::string& value) {
    items_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

private:
  std::vector<std::unique_ptr<ScopedEnv>> items_;
};

// Points every Google, X and TikTok address at `platforms` and sets the
// client credentials (the Meta secret empty), for as long as `env` lives.
inline void point_platforms_at(const FakeHttpServer& platforms, EnvStack& env) {
  auto set = [&](const char* name, const std::string& value) { env.set(name, value); };
  for (const char* v :
       {"VANTOREL_ENDPOINT_GOOGLE_OAUTH", "VANTOREL_ENDPOINT_GOOGLE_ACCOUNTS", "VANTOREL_ENDPOINT_X_API",
        "VANTOREL_ENDPOINT_X_WEB", "VANTOREL_ENDPOINT_TIKTOK_OPEN_API", "VANTOREL_ENDPOINT_TIKTOK_WEB"})
    set(v, platforms.url());
  set("GOOGLE_CLIENT_ID", kGoogleClientId);
  set("GOOGLE_CLIENT_SECRET", kGoogleSecret);
  set("X_CLIENT_ID", kXClientId);
  set("X_CLIENT_SECRET", kXSecret);
  set("TIKTOK_CLIENT_KEY", kTiktokKey);
  set("TIKTOK_CLIENT_SECRET", kTiktokSecret);
  set("META_APP_ID", "meta-app-1");
  set("META_APP_SECRET", "");
}

struct OAuthRig {
  FakeHttpServer platforms;
  EnvStack env;
  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;

  // `configure` makes last changes to the configuration (relay address and port).
  explicit OAuthRig(const std::function<void(Config&)>& configure = {}) {
    point_platforms_at(platforms, env);
    Config config;
    config.data_dir = dir.path().string();
    if (configure) configure(config);
    state = make_test_state(io.get_executor(), pool, config);
  }
  ~OAuthRig() { pool.join(); }

  // Sets a variable for the rig's lifetime (the empty text counts as unset).
  void set_env(const std::string& name, const std::string& value) { env.set(name, value); }

  // Runs `body` on the io_context (two threads) until it returns.
  void run(const std::function<awaitable<void>()>& body) { run_on(io, body); }

  Result<std::string> start(const std::string& platform) {
    Result<std::string> out = fail("not run");
    run([&]() -> awaitable<void> { out = co_await social::start_social_oauth(*state, platform); });
    return out;
  }

  Result<std::optional<std::string>> callback(const std::string& platform, model::OAuthCallbackQuery query) {
    Result<std::optional<std::string>> out = fail("not run");
    run([&]() -> awaitable<void> {
      out = co_await social::handle_social_oauth_callback(*state, platform, std::move(query));
    });
    return out;
  }

  // Starts a login for `platform` and gives its state (empty on failure).
  std::string started_state(const std::string& platform) {
    auto url = start(platform);
    EXPECT_TRUE(url) << platform << ": " << (url ? "" : url.error().message);
    if (!url) return {};
    return query_value(*url, "state").value_or("");
  }

  std::map<std::string, OAuthPending> pending() const { return state->oauth_pending.get(); }
  void put_pending(const std::string& oauth_state, OAuthPending entry) {
    state->oauth_pending.with([&](auto& m) { m[oauth_state] = std::move(entry); });
  }

  db::Db conn() const { return std::move(db::open_db(state->db_path).value()); }
  std::optional<model::SocialAccount> account(const std::string& platform) const {
    auto c = conn();
    auto a = db::get_social_account(c, platform);
    if (!a) ADD_FAILURE() << a.error().message;
    return a ? *a : std::nullopt;
  }
  social::AccountTokens tokens(const model::SocialAccount& a) const {
    auto t = social::decrypt_account_tokens(*state->secret_key, a);
    if (!t) ADD_FAILURE() << t.error().message;
    return t ? *t : social::AccountTokens{};
  }
};

inline model::OAuthCallbackQuery code_query(const std::string& code, const std::string& oauth_state) {
  model::OAuthCallbackQuery q;
  q.code = code;
  q.state = oauth_state;
  return q;
}

}  // namespace vantorel::test
