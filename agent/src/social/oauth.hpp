#pragma once
// Connecting a social account by OAuth 2.0 with PKCE.
//
// start_social_oauth makes the platform's authorize address and records the
// login in AppState::oauth_pending under its random state, bound to the
// platform that started it. The login then ends either here, at the
// callback route (handle_social_oauth_callback: the code is exchanged for
// tokens, the user looked up and the account stored), or at the relay, which
// does the exchange with its own app secret; in that case the start hands the
// relay the state and the verifier over the relay connection
// (send_relay_code_verifier).
//
// Each platform's login is part of its row in social/platform_table.hpp: how
// it chooses between the two ways, how it builds its authorize address, and
// how it turns a code (or the relay's tokens) into an account.
//
// Nothing here logs or puts into an error text a token, code, state,
// verifier or client secret: a platform's answer is quoted only through a
// Redactor that knows what the request carried (infra/redactor.hpp).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/request_bodies.hpp"

namespace vantorel {
class AppState;
struct OAuthPending;
}  // namespace vantorel

namespace vantorel::social {

// The scopes a TikTok login asks for, stored with its account.
inline constexpr std::string_view kTiktokScopes = "user.info.basic,video.publish,video.upload";

// A login older than this many whole seconds can no longer complete.
inline constexpr std::int64_t kOAuthPendingLifeSeconds = 600;

// The monotonic clock that OAuthPending::created_at_ms counts, in milliseconds.
std::int64_t oauth_clock_ms();

// `bytes` random bytes from the system's secure generator in URL-safe base64
// without padding (32 bytes: 43 characters, 43: 58, 96: 128).
Result<std::string> random_url_token(std::size_t bytes);

// The PKCE challenges of a verifier: URL-safe base64 (unpadded) of its
// SHA-256, and the same digest as 64 lower-case hexadecimal digits.
std::string s256_challenge(std::string_view verifier);
std::string s256_challenge_hex(std::string_view verifier);

// "http://localhost:<port>/api/social-accounts/callback/<platform>": where
// the platform sends the browser back when the login ends here.
std::string direct_redirect_uri(std::uint16_t port, std::string_view platform);

// The relay's base address for OAuth redirects: a text that starts with
// "http://" or "https://" as it stands; a bare host "https://host:port",
// except a loopback host (localhost, 127.0.0.0/8, ::1), which gets
// "http://" unless the port is 443.
std::string relay_base_url(std::string_view relay_url, std::uint16_t relay_port);

// An authorize address and the state recorded for it.
struct AuthStart {
  std::string url;
  std::string state;
};

// What a code exchange and the user lookup after it give for the account row.
struct ConnectedAccount {
  std::optional<std::string> username;
  std::optional<std::string> platform_user_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_expires_at;
};

// The authorization code of a direct login and what goes with it.
struct CodeGrant {
  std::string code;
  std::optional<std::string> code_verifier;
  std::string redirect_uri;
};

// The pieces of a platform's login (its row in social/platform_table.hpp):
// the authorize address for a redirect, the code exchange with the user
// lookup after it, and the lookup of a login the relay ended, which starts
// from the relay's tokens (user name "unknown", the open id it sent).
using AuthUrlBuilder = Result<AuthStart> (*)(AppState& state, std::string_view platform, std::string_view redirect_uri);
using CodeExchange = awaitable<Result<ConnectedAccount>> (*)(AppState& state, CodeGrant grant);
using RelayAccountLookup = awaitable<Result<ConnectedAccount>> (*)(AppState& state, ConnectedAccount tokens);

Result<AuthStart> build_google_login(AppState& state, std::string_view platform, std::string_view redirect_uri);
Result<AuthStart> build_x_login(AppState& state, std::string_view platform, std::string_view redirect_uri);
Result<AuthStart> build_tiktok_login(AppState& state, std::string_view platform, std::string_view redirect_uri);
Result<AuthStart> build_facebook_login(AppState& state, std::string_view platform, std::string_view redirect_uri);
Result<AuthStart> build_instagram_login(AppState& state, std::string_view platform, std::string_view redirect_uri);

awaitable<Result<ConnectedAccount>> exchange_google_code(AppState& state, CodeGrant grant);
awaitable<Result<ConnectedAccount>> exchange_x_code(AppState& state, CodeGrant grant);
awaitable<Result<ConnectedAccount>> exchange_tiktok_code(AppState& state, CodeGrant grant);
// A Facebook login connects the user's first Page: its name, its id and its
// own access token are stored, not the user's.
awaitable<Result<ConnectedAccount>> exchange_facebook_login(AppState& state, CodeGrant grant);
// An Instagram login connects the business account of the user's Page with
// a long-lived user token and its expiry.
awaitable<Result<ConnectedAccount>> exchange_instagram_login(AppState& state, CodeGrant grant);

// The relay's tokens of a Facebook login become its first Page's (a failed
// lookup fails the completion); of an Instagram login, its business
// account's (likewise); of a TikTok login, its user's (a failed lookup is
// logged and the relay's open id kept).
awaitable<Result<ConnectedAccount>> relay_facebook_account(AppState& state, ConnectedAccount tokens);
awaitable<Result<ConnectedAccount>> relay_instagram_account(AppState& state, ConnectedAccount tokens);
awaitable<Result<ConnectedAccount>> relay_tiktok_account(AppState& state, ConnectedAccount tokens);

// The TikTok authorize address for `redirect_uri`: makes the state, a
// 58-character verifier and its hexadecimal challenge, and records the login.
Result<AuthStart> build_tiktok_auth_url(AppState& state, std::string_view redirect_uri);

// The authorize address of `platform` (the connect route's path text,
// compared exactly). Errors: BadInput for "unsupported platform: <text>" and
// a relay login without a relay address, Internal for the rest (the text of
// the failure: a missing client id, "relay WebSocket not connected", ...).
// In relay mode it reads the `config` row "relay_url" on the shared
// connection.
awaitable<Result<std::string>> start_social_oauth(AppState& state, std::string platform);

// Queues on the open relay connection the text message
// {["code_verifier",]"platform","state","type":"oauth_register"}, its keys
// in alphabetical order. Errors:
// "relay WebSocket not connected" without a relay connection, "failed to
// queue relay message: <cause>" when its queue no longer takes messages.
Status send_relay_code_verifier(AppState& state, std::string_view oauth_state, std::string_view platform,
                                const std::optional<std::string>& code_verifier);

// Takes the login of `oauth_state` out of AppState::oauth_pending, provided
// it was started for `platform` (compared exactly). Errors: "unknown or
// expired OAuth state" when none is recorded, "OAuth state was issued for
// another platform" (the login stays for its own platform), "OAuth state
// expired" when it is older than kOAuthPendingLifeSeconds (it is gone).
Result<OAuthPending> take_oauth_pending(AppState& state, std::string_view platform, const std::string& oauth_state);

// Ends a direct login: checks the query and the pending login, exchanges the
// code, looks the user up and stores the account. The result is the stored
// user name: the platform's account name where one is looked up ("unknown"
// when the lookup failed), none where the platform has no lookup (YouTube).
// The error's message is what the callback page shows.
awaitable<Result<std::optional<std::string>>> handle_social_oauth_callback(AppState& state, std::string platform,
                                                                           model::OAuthCallbackQuery query);

// The TikTok user of an access token: (display name, open id); a missing
// display name is "unknown", a missing open id empty.
awaitable<Result<std::pair<std::string, std::string>>> fetch_tiktok_user_info(asio::thread_pool& pool,
                                                                              std::string access_token);

// "%Y-%m-%d %H:%M:%S" (UTC) of `now_unix_seconds` plus `expires_in` seconds
// when `expires_in` is a non-negative JSON integer and the sum is a time with
// a four-digit year; none otherwise.
std::optional<std::string> token_expiry_text(const nlohmann::json& expires_in, std::int64_t now_unix_seconds);

}  // namespace vantorel::social
