/*
 * Turns a relay message with OAuth tokens into a stored social account, and builds the reply that
 * tells the relay how it went. Reading never fails: a bad field becomes empty or none, and the
 * pending login is what admits or rejects the result. Completion then runs strictly in order,
 * pending login, account lookup, store, event, and the first failure ends it, so the event goes
 * out only for an account that was stored.
 */
#include "relay/oauth_completion.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "infra/clock.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/oauth.hpp"
#include "social/platform_table.hpp"

namespace vantorel::relay {

namespace {

using nlohmann::json;

// The result points into `j` and lives no longer than it; a member holding JSON null is still
// found, unlike an absent one.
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

}  // namespace

OAuthTokens read_oauth_tokens(const json& message) {
  OAuthTokens t;
  t.platform = opt_text(message, "platform").value_or("");
  t.state = opt_text(message, "state").value_or("");
  t.access_token = opt_text(message, "access_token").value_or("");
  t.refresh_token = opt_text(message, "refresh_token");
  t.open_id = opt_text(message, "open_id");
  if (const json* e = member(message, "expires_in")) {
    // Unsigned is tested first because is_number_integer() is true for it too, and a value above
    // the int64 range would not survive the signed read. So 3600 is taken, while -5 and 3600.0
    // leave the expiry none.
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
  // Counted in whole seconds from now, before the lookup below, so time spent waiting on the
  // platform does not push the stored expiry later.
  if (tokens.expires_in) expiry = social::token_expiry_text(json(*tokens.expires_in), now_unix_ms() / 1000);

  // The relay's tokens, and what the platform's row looks up with them.
  social::ConnectedAccount account;
  account.username = "unknown";
  account.platform_user_id = tokens.open_id;
  account.access_token = tokens.access_token;
  account.refresh_token = tokens.refresh_token;
  const social::PlatformInfo* platform = social::platform_info(tokens.platform);
  // The lookup takes the account over and its answer replaces it whole, tokens included. A
  // platform without one is stored as "unknown" with the relay's open id.
  if (platform && platform->oauth.relay_account) {
    auto looked_up = co_await platform->oauth.relay_account(state, std::move(account));
    if (!looked_up) co_return fail(looked_up.error());
    account = std::move(*looked_up);
  }
  const std::optional<std::string> scopes =
      std::string(platform ? platform->oauth.relay_scopes : social::kTiktokScopes);
  const std::string username = account.username.value_or("unknown");
  // The lambda may capture by reference because this coroutine, which owns those locals, stays
  // suspended until the call ends.
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) {
    return social::store_social_account(conn, *state.secret_key, tokens.platform, username,
                                        non_empty(account.platform_user_id.value_or("")), account.access_token,
                                        account.refresh_token, expiry, scopes);
  });
  if (!stored) co_return fail(stored.error());
  publish_event(state, social_account_connected_event(tokens.platform, username));
  co_return username;
}

// Works from the raw message, not OAuthTokens, so a state sent as the number 7 goes back as 7
// rather than as an empty text.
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
