#include "relay/oauth_completion.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "infra/clock.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/facebook.hpp"
#include "social/instagram.hpp"
#include "social/oauth.hpp"

namespace vantorel::relay {

namespace {

using nlohmann::json;

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  const json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// What the account row gets.
struct Account {
  std::string username = "unknown";
  std::string user_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

awaitable<Result<Account>> look_up(AppState& state, const OAuthTokens& t) {
  Account a;
  a.access_token = t.access_token;
  a.refresh_token = t.refresh_token;
  a.user_id = t.open_id.value_or("");
  if (t.platform == "facebook") {
    // The user's first Page is what publishes: its name, id and own token.
    auto page = co_await social::fetch_facebook_page(state, t.access_token);
    if (!page) co_return fail(page.error().context("failed to fetch Facebook page info"));
    a.username = page->name;
    a.user_id = page->id;
    a.access_token = page->access_token;
    a.refresh_token.reset();
  } else if (t.platform == "instagram") {
    // As the direct login: an account stored without its business account
    // id could publish nothing, so a failed lookup fails the completion.
    auto ig = co_await social::fetch_instagram_account(state, t.access_token);
    if (!ig) co_return fail(ig.error().context("failed to fetch Instagram account info"));
    a.username = ig->username;
    a.user_id = ig->user_id;
  } else if (t.platform == "tiktok") {
    auto user = co_await social::fetch_tiktok_user_info(state.pool, t.access_token);
    if (user) {
      a.username = std::move(user->first);
      a.user_id = std::move(user->second);
    } else {
      log::warn(fmt::format("[{}] failed to fetch user info: {}", t.platform, user.error().message));
    }
  }
  co_return a;
}

}  // namespace

OAuthTokens read_oauth_tokens(const json& message) {
  OAuthTokens t;
  t.platform = opt_text(message, "platform").value_or("");
  t.state = opt_text(message, "state").value_or("");
  t.access_token = opt_text(message, "access_token").value_or("");
  t.refresh_token = opt_text(message, "refresh_token");
  t.open_id = opt_text(message, "open_id");
  if (const json* e = member(message, "expires_in")) {
    if (e->is_number_unsigned())
      t.expires_in = e->get<std::uint64_t>();
    else if (e->is_number_integer() && e->get<std::int64_t>() >= 0)
      t.expires_in = static_cast<std::uint64_t>(e->get<std::int64_t>());
  }
  return t;
}

awaitable<Result<std::string>> complete_relay_oauth(AppState& state, OAuthTokens tokens) {
  auto pending = social::take_oauth_pending(state, tokens.platform, tokens.state);
  if (!pending) co_return fail(pending.error());
  std::optional<std::string> expiry;
  if (tokens.expires_in) expiry = social::token_expiry_text(json(*tokens.expires_in), now_unix_ms() / 1000);

  auto account = co_await look_up(state, tokens);
  if (!account) co_return fail(account.error());
  // The Meta platforms have their own scopes; every other login that ends
  // at the relay took TikTok's.
  const bool meta = tokens.platform == "facebook" || tokens.platform == "instagram";
  const std::optional<std::string> scopes = std::string(social::account_scopes(meta ? tokens.platform : "tiktok"));
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) {
    return social::store_social_account(conn, *state.secret_key, tokens.platform, account->username,
                                        non_empty(account->user_id), account->access_token, account->refresh_token,
                                        expiry, scopes);
  });
  if (!stored) co_return fail(stored.error());
  publish_event(state, social_account_connected_event(tokens.platform, account->username));
  co_return account->username;
}

std::string oauth_complete_message(const json& message, bool success) {
  json out = json::object();
  const json* platform = member(message, "platform");
  const json* st = member(message, "state");
  out["platform"] = platform ? *platform : json();
  out["state"] = st ? *st : json();
  out["success"] = success;
  out["type"] = "oauth_complete";
  return model::dump(out);
}

}  // namespace vantorel::relay
