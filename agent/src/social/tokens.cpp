#include "social/tokens.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/accounts.hpp"
#include "db/posts.hpp"
#include "infra/async_race.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/redactor.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/oauth.hpp"
#include "social/platform_table.hpp"

namespace vantorel::social {

// What the background passes keep between them: the logins a platform
// refused (not tried again until the row changes) and when a failed
// renewal may be tried again.
struct RenewalMemory {
  // Logins a platform refused, by row and the access ciphertext it held.
  std::set<std::pair<std::int64_t, Bytes>> refused;
  // Rows whose last renewal failed otherwise, and when to try again.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> retry_at;
};

namespace {

using json = nlohmann::json;
using FormFields = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::milliseconds kDefaultRenewalPeriod{60000};
// After a renewal that failed for another reason than a refusal (no
// network, the platform down), the background tries that login again
// after this long.
constexpr std::chrono::minutes kRetryAfterFailure{10};

// Whether the grant sends the platform a refresh token (an exchange sends
// the access token itself).
bool needs_refresh_token(const TokenRenewal& g) { return g.grant != TokenGrant::meta_exchange; }

std::string failed_prefix(const TokenRenewal& g, std::string_view display_name) {
  return std::string(display_name) +
         (g.grant == TokenGrant::meta_exchange ? " long-lived token exchange failed" : " token refresh failed");
}

// How one renewal ended.
struct Renewal {
  enum Outcome { renewed, refused, failed } outcome = failed;
  TokenAnswer answer;   // renewed
  std::string message;  // refused, failed: what went wrong, without a secret
};

// Sends the grant `p` for `credential` (the refresh token, or for an
// exchange the token to exchange); `display_name` names the platform in the
// message of a failure.
awaitable<Renewal> send_grant(AppState& state, const TokenRenewal& p, std::string_view display_name,
                              const std::string& credential) {
  Renewal out;
  const std::string prefix = failed_prefix(p, display_name);
  auto client_id = env::get_nonempty(p.client_id_variable);
  auto client_secret = env::get_nonempty(p.client_secret_variable);
  if (!client_id || !client_secret) {
    out.message = fmt::format("{}: {} and {} must be set", prefix, p.client_id_variable, p.client_secret_variable);
    co_return out;
  }
  Redactor secrets{*client_secret, credential};
  http::Request req;
  req.url = endpoint(p.service) + std::string(p.path);
  FormFields fields;
  switch (p.grant) {
    case TokenGrant::google:
      fields = {{"client_id", *client_id},
                {"client_secret", *client_secret},
                {"refresh_token", credential},
                {"grant_type", "refresh_token"}};
      break;
    case TokenGrant::x: {
      const std::string basic = *client_id + ":" + *client_secret;
      const std::string encoded = base64_encode(reinterpret_cast<const std::uint8_t*>(basic.data()), basic.size());
      secrets.add(encoded);
      req.headers.push_back(http::Header{"Authorization", "Basic " + encoded});
      fields = {{"grant_type", "refresh_token"}, {"refresh_token", credential}, {"client_id", *client_id}};
      break;
    }
    case TokenGrant::tiktok:
      fields = {{"client_key", *client_id},
                {"client_secret", *client_secret},
                {"grant_type", "refresh_token"},
                {"refresh_token", credential}};
      break;
    case TokenGrant::meta_exchange:
      req.url += "?" + http::form_encode({{"grant_type", "fb_exchange_token"},
                                          {"client_id", *client_id},
                                          {"client_secret", *client_secret},
                                          {"fb_exchange_token", credential}});
      break;
    case TokenGrant::none: co_return out;
  }
  if (!fields.empty()) {
    req.method = "POST";
    req.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded"});
    req.body = http::form_encode(fields);
  }

  http::Client client(state.pool);
  auto r = co_await client.send(std::move(req));
  // The client's message names no query value, but the address may carry
  // the credential: scrubbed all the same.
  if (!r) {
    out.message = prefix + ": " + secrets.scrub(r.error().message);
    co_return out;
  }
  if (!r->ok()) {
    out.message = fmt::format("{} ({}): {}", prefix, http::status_text(r->status), secrets.scrub(r->body));
    // A 4xx answer refuses the login itself (invalid_grant, an expired or
    // revoked token, a client no longer allowed); a time-out or a rate
    // limit says nothing about it.
    const bool refusal = r->status >= 400 && r->status < 500 && r->status != 408 && r->status != 429;
    out.outcome = refusal ? Renewal::refused : Renewal::failed;
    co_return out;
  }
  auto parsed = model::parse_json(r->body);
  // The parser's message quotes what it read last, which may be a piece of
  // a token: only the fact goes into the message.
  if (!parsed) {
    out.message = "parse refresh response: the answer is not valid JSON";
    co_return out;
  }
  auto answer = read_token_answer(*parsed, now_unix_ms() / 1000);
  if (!answer) {
    out.message = "no access_token in refresh response";
    co_return out;
  }
  out.outcome = Renewal::renewed;
  out.answer = std::move(*answer);
  co_return out;
}

// The row of `platform` with its plain tokens, as it is now.
struct StoredLogin {
  model::SocialAccount account;
  AccountTokens tokens;
};

awaitable<std::optional<StoredLogin>> read_login(AppState& state, std::string_view platform) {
  auto row = co_await with_shared_db(state, [&](db::Db& c) { return db::get_social_account(c, platform); });
  if (!row || !*row) co_return std::nullopt;
  auto tokens = decrypt_account_tokens(*state.secret_key, **row);
  if (!tokens) co_return std::nullopt;
  co_return StoredLogin{std::move(**row), std::move(*tokens)};
}

// Writes the renewal into the row it started from; false when that row is
// gone or holds other tokens by now. A recovery restore may have sealed the
// row again under a new key while the platform answered: the row counts as
// the same while it opens to the tokens the renewal started from, and the
// renewal is sealed under the key in use, which the key's turn keeps from
// changing until the row is written (a rotated refresh token that missed
// its write would be lost for good).
awaitable<Result<bool>> store_renewal(AppState& state, const PlatformInfo& p, const StoredLogin& held,
                                      const TokenAnswer& answer) {
  std::optional<std::string> refresh = answer.refresh_token;
  if (!refresh && !p.renewal.rotates) refresh = held.tokens.refresh_token;
  auto turn = co_await state.secret_key_turn->lock();
  const SecretKey key = *state.secret_key;
  auto access = encrypt_secret(key, answer.access_token);
  if (!access) co_return fail(access.error());
  db::SealedLogin renewed;
  renewed.access_token_enc = std::move(access->ciphertext);
  renewed.access_token_nonce = std::move(access->nonce);
  if (refresh) {
    auto sealed = encrypt_secret(key, *refresh);
    if (!sealed) co_return fail(sealed.error());
    renewed.refresh_token_enc = std::move(sealed->ciphertext);
    renewed.refresh_token_nonce = std::move(sealed->nonce);
  }
  renewed.token_expires_at = answer.expires_at;
  renewed.scopes = std::string(p.scopes);
  co_return co_await with_shared_db(state, [&](db::Db& c) -> Result<bool> {
    auto row = db::get_social_account(c, p.id);
    if (!row) return fail(row.error());
    if (!*row || (*row)->id != held.account.id) return false;
    auto now = decrypt_account_tokens(key, **row);
    if (!now || now->access_token != held.tokens.access_token || now->refresh_token != held.tokens.refresh_token)
      return false;
    return db::store_renewed_login(c, held.account.id, (*row)->access_token_enc, (*row)->refresh_token_enc, renewed);
  });
}

// One renewal of the platform's login under the agent's renewal turn,
// from the row as it is once the turn is taken: a renewal that ran
// meanwhile leaves nothing due, and its tokens are used.
struct RenewalResult {
  Renewal::Outcome outcome = Renewal::failed;
  std::optional<std::string> access_token;  // the token to use now (none: the row is gone)
  std::string message;
};

awaitable<RenewalResult> renew_login(AppState& state, const PlatformInfo& p) {
  RenewalResult out;
  auto turn = co_await state.token_renewals->lock();
  auto held = co_await read_login(state, p.id);
  if (!held) {
    out.message = fmt::format("no {} account connected", p.id);
    co_return out;
  }
  out.access_token = held->tokens.access_token;
  if (!renewal_due(held->account, now_unix_ms() / 1000)) {
    out.outcome = Renewal::renewed;
    co_return out;
  }
  const std::string& credential =
      needs_refresh_token(p.renewal) ? held->tokens.refresh_token.value_or("") : held->tokens.access_token;
  Renewal r = co_await send_grant(state, p.renewal, p.display_name, credential);
  out.outcome = r.outcome;
  out.message = std::move(r.message);
  if (r.outcome != Renewal::renewed) co_return out;

  out.access_token = r.answer.access_token;
  auto stored = co_await store_renewal(state, p, *held, r.answer);
  if (!stored)
    log::warn(fmt::format("[{}] renewed token not stored: {}", p.id, stored.error().message));
  else if (!*stored)
    log::info(fmt::format("[{}] the account changed during the token refresh; it is left as it is", p.id));
  log::info(fmt::format("[{}] token refreshed successfully", p.id));
  co_return out;
}

}  // namespace

std::optional<TokenAnswer> read_token_answer(const json& answer, std::int64_t now_unix_seconds) {
  if (!answer.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = text("access_token");
  if (!access) return std::nullopt;
  TokenAnswer out;
  out.access_token = std::move(*access);
  out.refresh_token = text("refresh_token");
  if (auto it = answer.find("expires_in"); it != answer.end())
    out.expires_at = token_expiry_text(*it, now_unix_seconds);
  return out;
}

std::string_view platform_display_name(std::string_view platform) {
  const PlatformInfo* p = platform_info(platform);
  return p ? p->display_name : platform;
}

std::string refused_login_message(std::string_view platform) {
  return fmt::format("{} refused the stored login: connect the account again", platform_display_name(platform));
}

bool renewal_due(const model::SocialAccount& account, std::int64_t now_unix_seconds) {
  const PlatformInfo* info = platform_info(account.platform);
  if (!info || info->renewal.grant == TokenGrant::none) return false;
  const TokenRenewal& p = info->renewal;
  if (needs_refresh_token(p) && !(account.refresh_token_enc && account.refresh_token_nonce)) return false;
  if (!account.token_expires_at) return p.renew_unknown_expiry;
  auto expires_ms = parse_sqlite_utc(*account.token_expires_at);
  if (!expires_ms) return true;  // an expiry nobody can read: better renewed than trusted
  return *expires_ms / 1000 - now_unix_seconds < p.renew_before.count();
}

awaitable<Result<TokenAnswer>> exchange_long_lived_token(AppState& state, std::string_view platform,
                                                         std::string user_token) {
  Renewal r = co_await send_grant(state, kMetaLongLivedExchange, platform_display_name(platform), user_token);
  if (r.outcome != Renewal::renewed) co_return fail(ErrorKind::Outside, std::move(r.message));
  co_return std::move(r.answer);
}

awaitable<Result<std::string>> access_token_for_post(AppState& state, const model::SocialAccount& account,
                                                     std::string stored_access_token) {
  const PlatformInfo* p = platform_info(account.platform);
  if (!p || !renewal_due(account, now_unix_ms() / 1000)) co_return stored_access_token;
  RenewalResult r = co_await renew_login(state, *p);
  switch (r.outcome) {
    case Renewal::renewed: co_return r.access_token.value_or(stored_access_token);
    case Renewal::refused:
      log::warn(fmt::format("[publish] {} token refresh refused: {}", p->display_name, r.message));
      co_return fail(ErrorKind::Forbidden, refused_login_message(account.platform));
    case Renewal::failed: break;
  }
  log::warn(
      fmt::format("[publish] {} token refresh failed, trying with existing token: {}", p->display_name, r.message));
  co_return r.access_token.value_or(stored_access_token);
}

std::chrono::milliseconds token_renewal_period() {
  auto text = env::get_nonempty("VANTOREL_TOKEN_RENEWAL_MS");
  if (!text) return kDefaultRenewalPeriod;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return kDefaultRenewalPeriod;
  return std::chrono::milliseconds(ms);
}

namespace {

// One background pass: every connected account whose renewal is due is
// renewed; a failure is logged (never with a token) and tried again later.
awaitable<void> renew_due_logins(AppState& state, RenewalMemory& memory) {
  auto accounts = co_await with_shared_db(state, [](db::Db& c) { return db::list_social_accounts(c); });
  if (!accounts) {
    log::warn(fmt::format("[tokens] failed to read the connected accounts: {}", accounts.error().message));
    co_return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& account : *accounts) {
    if (!renewal_due(account, now_unix_ms() / 1000)) continue;
    if (memory.refused.contains({account.id, account.access_token_enc})) continue;
    if (auto it = memory.retry_at.find(account.id); it != memory.retry_at.end() && it->second > now) continue;
    const PlatformInfo& p = *platform_info(account.platform);
    RenewalResult r = co_await renew_login(state, p);
    memory.retry_at.erase(account.id);
    if (r.outcome == Renewal::refused) {
      log::warn(fmt::format("[tokens] {} ({})", refused_login_message(account.platform), r.message));
      memory.refused.insert({account.id, account.access_token_enc});
    } else if (r.outcome == Renewal::failed) {
      log::warn(fmt::format("[tokens] {}", r.message));
      memory.retry_at[account.id] = now + kRetryAfterFailure;
    }
  }
}

}  // namespace

awaitable<void> run_token_renewal(std::shared_ptr<AppState> state) {
  auto shutdown = state->shutdown_flag->subscribe();
  const auto period = token_renewal_period();
  RenewalMemory memory;
  for (;;) {
    co_await renew_due_logins(*state, memory);
    if (co_await wait_or_shutdown(shutdown, period)) co_return;
  }
}

}  // namespace vantorel::social
