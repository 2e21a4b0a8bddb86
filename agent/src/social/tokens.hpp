#pragma once
// The life of a platform login once it is connected: when its access token
// is renewed and how.
//
// X, TikTok and YouTube renew with their refresh grants; Meta has none:
// a Facebook Page token taken from a long-lived user token does not expire,
// and an Instagram account's long-lived user token is exchanged again for a
// new one (grant_type=fb_exchange_token). Each platform's row
// (social/platform_table.hpp) holds these facts: the token endpoint, the
// grant's form, the name the user knows, whether a refresh spends the
// refresh token it used, and how long before its expiry a token is renewed.
//
// A token is renewed before a post that would use it (access_token_for_post)
// and in the background (run_token_renewal), one renewal at a time in the
// whole agent (AppState::token_renewals), each starting from the row as it
// is then. The renewed tokens are written only into the row they came from
// and only while it still holds the tokens that were renewed: an account
// removed during the renewal stays removed, one connected again keeps its
// new tokens.
//
// No token, secret or part of one reaches a log line or an error text: the
// platform's answer is quoted through a Redactor that knows what the
// request carried.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

// What a token endpoint answered: the access token, the refresh token when
// it sent one, and the expiry its "expires_in" gives ("%Y-%m-%d %H:%M:%S"
// UTC; none without a usable "expires_in").
struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
};

// Reads a token answer; none when it holds no "access_token" text.
std::optional<TokenAnswer> read_token_answer(const nlohmann::json& answer, std::int64_t now_unix_seconds);

// The platform's name as the user knows it: "YouTube", "X", "TikTok",
// "Facebook", "Instagram"; the text itself for any other.
std::string_view platform_display_name(std::string_view platform);

// "<Platform> refused the stored login: connect the account again".
std::string refused_login_message(std::string_view platform);

// Whether the stored login of `account` is due for renewal at
// `now_unix_seconds`: its platform renews, the row holds what the renewal
// needs (a refresh token for a refresh grant), and its expiry is less than
// the platform's margin away (or unknown, where the platform says so).
bool renewal_due(const model::SocialAccount& account, std::int64_t now_unix_seconds);

// Meta's exchange of a user token for a long-lived one (about 60 days):
// GET <graph>/v25.0/oauth/access_token with grant_type=fb_exchange_token,
// client_id, client_secret and fb_exchange_token. `platform` is "facebook"
// or "instagram" and names the platform in the error texts.
awaitable<Result<TokenAnswer>> exchange_long_lived_token(AppState& state, std::string_view platform,
                                                         std::string user_token);

// The access token a post of `account` goes out with: `stored_access_token`
// when no renewal is due, else the renewed one. A renewal the platform
// refuses (a 4xx answer) is the error "<Platform> refused the stored login:
// connect the account again" (ErrorKind::Forbidden), after a warning with
// the platform's reason; one that fails otherwise (network, 5xx, missing
// client settings) is logged and the stored token is used.
awaitable<Result<std::string>> access_token_for_post(AppState& state, const model::SocialAccount& account,
                                                     std::string stored_access_token);

// The time between two background passes: VANTOREL_TOKEN_RENEWAL_MS when it
// holds a positive number of milliseconds, else 60 s.
std::chrono::milliseconds token_renewal_period();

// The background renewal: a pass at once and then every
// token_renewal_period(), until the agent's shutdown flag rises. Each pass
// renews every connected login that is due; a failure is logged (never
// with a token), a refused login is not tried again until its row changes,
// another failure again after 10 minutes.
awaitable<void> run_token_renewal(std::shared_ptr<AppState> state);

}  // namespace vantorel::social
