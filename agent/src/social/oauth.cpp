/*
 * Carries a social login from the authorize address to the stored account. start_social_oauth
 * picks the direct or the relay route from the platform's OAuthFlow and returns the address to
 * open; building it puts the PKCE verifier into state.oauth_pending under a random state value.
 * handle_social_oauth_callback takes that entry out, gives code and verifier to the platform's
 * exchange function and stores the account that comes back. On the relay route the verifier is
 * sent to the relay, and relay_facebook_account and its siblings fill in accounts that already
 * have tokens.
 */
#include "social/oauth.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/loopback.hpp"
#include "infra/redactor.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/facebook.hpp"
#include "social/instagram.hpp"
#include "social/platform_table.hpp"
#include "social/tokens.hpp"
#include "social/upload_steps.hpp"

namespace vantorel::social {

namespace {

using json = nlohmann::json;
using model::ojson;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Scopes are separated by spaces here and percent-encoded when the query is built, so they must
// not be encoded in the constant.
constexpr std::string_view kGoogleScopes =
    "https://www.googleapis.com/auth/youtube https://www.googleapis.com/auth/userinfo.profile";
// offline.access is what makes X issue a refresh token; without it the login ends with the access
// token's lifetime.
constexpr std::string_view kXScopes = "tweet.write tweet.read users.read media.write offline.access";

// Turns an empty text into "no value", so that an id or verifier missing from a reply or entry is
// treated as absent and not as an empty string.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// An unset variable reads as "", so a caller cannot tell it from an empty one and sends the field
// empty. Where a missing setting must stop the login, env::get_nonempty is used instead.
std::string env_text(std::string_view name) { return env::get(name).value_or(""); }

// Stores the login under its state value, where take_pending looks it up. The time must come from
// oauth_clock_ms, since the age is later computed with that same clock.
void record_pending(AppState& state, const std::string& oauth_state, std::string_view platform, std::string verifier) {
  state.oauth_pending.with([&](std::map<std::string, OAuthPending>& pending) {
    pending[oauth_state] = OAuthPending{std::string(platform), std::move(verifier), oauth_clock_ms()};
  });
}

// The query of the Google and X authorize pages.
std::string s256_authorize_query(std::string_view client_id, std::string_view redirect_uri, std::string_view scopes,
                                 std::string_view oauth_state, std::string_view challenge) {
  return fmt::format(
      "?client_id={}&redirect_uri={}&response_type=code&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      http::url_encode(client_id), http::url_encode(redirect_uri), http::url_encode(scopes), oauth_state, challenge);
}

// A login with a 128-character verifier and its base64 challenge (Google, X).
Result<AuthStart> s256_login(AppState& state, std::string_view platform, std::string_view client_id_variable,
                             std::string_view authorize_page, std::string_view redirect_uri, std::string_view scopes,
                             std::string_view suffix) {
  // Checked before random values are drawn and before the login is recorded, so a missing client
  // id leaves no entry in oauth_pending.
  auto client_id = env::get_nonempty(client_id_variable);
  if (!client_id) return fail(std::string(client_id_variable) + " not set");
  // 96 random bytes give exactly 128 base64 characters (96 / 3 * 4), the longest verifier PKCE
  // permits. The 32 bytes of the state give 43.
  auto verifier = VTRY(random_url_token(96));
  auto oauth_state = VTRY(random_url_token(32));
  std::string url(authorize_page);
  url += s256_authorize_query(*client_id, redirect_uri, scopes, oauth_state, s256_challenge(verifier));
  url += suffix;
  // Comes last because it moves the verifier away; the challenge in the query above has to be
  // computed from it first.
  record_pending(state, oauth_state, platform, std::move(verifier));
  return AuthStart{std::move(url), std::move(oauth_state)};
}

// The authorize address of a Meta login as the other platforms give theirs.
Result<AuthStart> auth_start_of(Result<AuthUrl> url) {
  if (!url) return fail(url.error());
  return AuthStart{std::move(url->url), std::move(url->state)};
}

// The tokens of a code exchange's answer with the expiry its "expires_in"
// gives; none without an access token.
std::optional<ConnectedAccount> tokens_of(const json& answer) {
  // The clock is in milliseconds while the expiry is computed in seconds, hence the division. Name
  // and platform id stay unset here: the callers that need them look them up with the new access
  // token.
  auto got = read_token_answer(answer, now_unix_ms() / 1000);
  if (!got) return std::nullopt;
  ConnectedAccount account;
  account.access_token = std::move(got->access_token);
  account.refresh_token = std::move(got->refresh_token);
  account.token_expires_at = std::move(got->expires_at);
  return account;
}

// A form POST as the token endpoints take it.
http::Request form_request(std::string url, const FormFields& fields, http::Headers extra = {}) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = http::form_encode(fields);
  return req;
}

// The JSON of a 2xx answer, or the failure with the step's prefixes:
// `refused` + "<status>): " + body, `unparsable` + the parser's cause. What
// the answer says is scrubbed by `redactor` (the request's secrets).
Result<json> answer_json(const http::Response& r, const Redactor& redactor, const char* refused,
                         const char* unparsable) {
  // The status is checked before the parse, so an error page that is not JSON is still reported
  // with its status and text. `refused` ends in an open bracket: "token exchange failed (" becomes
  // "token exchange failed (<status>): <body>".
  if (!r.ok()) return fail(fmt::format("{}{}): {}", refused, http::status_text(r.status), redactor.scrub(r.body)));
  auto parsed = model::parse_json(r.body);
  if (!parsed) return fail(std::string(unparsable) + redactor.scrub(drop_parser_echo(parsed.error().message)));
  return std::move(*parsed);
}

// Sends a token request on a client of its own; the answer's JSON, or the
// failure with the platform's prefixes: `transport` + cause, or `refused` +
// "<status>): " + body. `redactor` knows the secrets the request carries.
awaitable<Result<json>> token_request(asio::thread_pool& pool, http::Request req, const Redactor& redactor,
                                      const char* transport, const char* refused) {
  // The client lives in this coroutine's frame and so stays valid across the await. The same holds
  // for `redactor` only if the caller keeps it alive, which it does by awaiting the call directly.
  http::Client client(pool);
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail(std::string(transport) + r.error().message);
  co_return answer_json(*r, redactor, refused, "parse token response: ");
}

// A GET with the access token as bearer; the answer's JSON or the failure
// with the lookup's prefixes.
awaitable<Result<json>> bearer_lookup(asio::thread_pool& pool, std::string url, std::string access_token,
                                      const char* transport, const char* refused, const char* unparsable) {
  http::Client client(pool);
  http::Request req;
  req.url = std::move(url);
  req.headers.push_back(http::Header{"Authorization", "Bearer " + access_token});
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail(std::string(transport) + r.error().message);
  // The token is the one secret this request carries, so it alone has to be kept out of a quoted
  // reply.
  co_return answer_json(*r, Redactor{access_token}, refused, unparsable);
}

// What a code exchange carries that its answer must not give away.
Redactor grant_secrets(const CodeGrant& grant, std::string_view client_secret) {
  // The secret and the code are always listed, the verifier when the login has one. Callers that
  // send a secret in another form must add that form too, as exchange_x_code does.
  Redactor r{client_secret, grant.code};
  r.add_if_set(grant.code_verifier);
  return r;
}

// Takes the login of `oauth_state` out of the map, provided it was started
// for `platform`: a state of another platform is refused and stays.
Result<OAuthPending> take_pending(AppState& state, std::string_view platform, const std::string& oauth_state) {
  // Lookup, checks and removal happen inside one `with` call, so two callbacks with the same state
  // cannot both obtain the entry.
  return state.oauth_pending.with([&](std::map<std::string, OAuthPending>& pending) -> Result<OAuthPending> {
    auto it = pending.find(oauth_state);
    if (it == pending.end()) return fail("unknown or expired OAuth state");
    if (it->second.platform != platform) return fail("OAuth state was issued for another platform");
    OAuthPending entry = std::move(it->second);
    // Removed before the age check, so an expired entry is also gone after the first attempt and a
    // repeat gets "unknown or expired OAuth state". The entry is moved out first because erase
    // destroys it.
    pending.erase(it);
    // The age is cut to whole seconds before the comparison: an entry up to 999 ms past
    // kOAuthPendingLifeSeconds is still accepted, and one a full second past it is refused.
    if ((oauth_clock_ms() - entry.created_at_ms) / 1000 > kOAuthPendingLifeSeconds) return fail("OAuth state expired");
    return entry;
  });
}

}  // namespace

// access_type=offline asks Google for a refresh token, and prompt=consent makes it show the
// consent page again, since on a repeated login it may otherwise leave the refresh token out.
Result<AuthStart> build_google_login(AppState& state, std::string_view platform, std::string_view redirect_uri) {
  return s256_login(state, platform, "GOOGLE_CLIENT_ID", endpoint(Service::google_accounts) + "/o/oauth2/v2/auth",
                    redirect_uri, kGoogleScopes, "&access_type=offline&prompt=consent");
}

Result<AuthStart> build_x_login(AppState& state, std::string_view platform, std::string_view redirect_uri) {
  return s256_login(state, platform, "X_CLIENT_ID", endpoint(Service::x_web) + "/i/oauth2/authorize", redirect_uri,
                    kXScopes, "");
}

// The platform argument is unused because the builder called here records a fixed name. The
// parameter stays so the function has the same signature as the other login builders, which
// start_social_oauth calls through OAuthFlow.
Result<AuthStart> build_tiktok_login(AppState& state, std::string_view, std::string_view redirect_uri) {
  return build_tiktok_auth_url(state, redirect_uri);
}

Result<AuthStart> build_facebook_login(AppState& state, std::string_view, std::string_view redirect_uri) {
  return auth_start_of(build_facebook_auth_url(state, redirect_uri));
}

Result<AuthStart> build_instagram_login(AppState& state, std::string_view, std::string_view redirect_uri) {
  return auth_start_of(build_instagram_auth_url(state, redirect_uri));
}

// A Facebook login connects the user's first Page: its name, its id and its
// own access token are stored, not the user's. The Page token is taken with
// the long-lived user token the login's short-lived one is exchanged for,
// so it does not expire.
awaitable<Result<ConnectedAccount>> exchange_facebook_login(AppState& state, CodeGrant grant) {
  auto token = co_await exchange_facebook_code(state, std::move(grant.code), std::move(grant.redirect_uri),
                                               std::move(grant.code_verifier));
  if (!token) co_return fail(token.error());
  // The exchange has to come before the Page lookup: a Page token inherits its lifetime from the
  // user token used to request it.
  auto long_lived = co_await exchange_long_lived_token(state, "facebook", std::move(token->access_token));
  if (!long_lived) co_return fail(long_lived.error());
  auto page = co_await fetch_facebook_page(state, long_lived->access_token);
  if (!page) co_return fail(page.error().context("failed to fetch Facebook page info"));
  ConnectedAccount account;
  account.username = page->name;
  // No expiry or refresh token is set on this account, in line with a Page token that does not run
  // out.
  account.platform_user_id = non_empty(page->id);
  account.access_token = std::move(page->access_token);
  co_return account;
}

// An Instagram login connects the business account of the user's Page with
// the long-lived user token (about 60 days) the login's short-lived one is
// exchanged for, and its expiry; the renewal exchanges it again before
// then (social/tokens.hpp). A lookup that fails fails the connection: an
// account stored without its id could publish nothing.
awaitable<Result<ConnectedAccount>> exchange_instagram_login(AppState& state, CodeGrant grant) {
  auto token = co_await exchange_instagram_code(state, std::move(grant.code), std::move(grant.redirect_uri),
                                                std::move(grant.code_verifier));
  if (!token) co_return fail(token.error());
  auto long_lived = co_await exchange_long_lived_token(state, "instagram", std::move(token->access_token));
  if (!long_lived) co_return fail(long_lived.error());
  // The lookup gets the long-lived token but must leave it in `long_lived`, because that same
  // token is moved into the account further down.
  auto ig = co_await fetch_instagram_account(state, long_lived->access_token);
  if (!ig) co_return fail(ig.error().context("failed to fetch Instagram account info"));
  ConnectedAccount account;
  account.username = ig->username;
  account.platform_user_id = non_empty(ig->user_id);
  account.access_token = std::move(long_lived->access_token);
  account.token_expires_at = std::move(long_lived->expires_at);
  co_return account;
}

// Trades Google's code for tokens and returns the account with nothing but those: unlike the other
// exchanges, it makes no request for a name or an id.
awaitable<Result<ConnectedAccount>> exchange_google_code(AppState& state, CodeGrant grant) {
  FormFields form{{"grant_type", "authorization_code"},
                  {"client_id", env_text("GOOGLE_CLIENT_ID")},
                  {"client_secret", env_text("GOOGLE_CLIENT_SECRET")},
                  {"redirect_uri", grant.redirect_uri},
                  {"code", grant.code}};
  // The authorize page was given a challenge, so the token endpoint expects the matching verifier.
  // The field is left out, not sent empty, when the login has none.
  if (grant.code_verifier) form.emplace_back("code_verifier", *grant.code_verifier);
  auto answer = co_await token_request(state.pool, form_request(endpoint(Service::google_oauth) + "/token", form),
                                       grant_secrets(grant, env_text("GOOGLE_CLIENT_SECRET")),
                                       "token request failed: ", "token exchange failed (");
  if (!answer) co_return fail(answer.error());
  // A 2xx reply may still carry no access token; that is an error here, since there would be
  // nothing to store.
  auto account = tokens_of(*answer);
  if (!account) co_return fail("YouTube exchange_code returned no access token");
  co_return std::move(*account);
}

// Authenticates with HTTP Basic, exchanges the code, then asks users/me who logged in. A failed
// exchange fails the login, but a failed lookup does not: the tokens are kept under the name
// "unknown" and without an id.
awaitable<Result<ConnectedAccount>> exchange_x_code(AppState& state, CodeGrant grant) {
  const std::string client_id = env_text("X_CLIENT_ID");
  const std::string client_secret = env_text("X_CLIENT_SECRET");
  const std::string credentials = client_id + ":" + client_secret;
  const std::string encoded =
      base64_encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size());
  const std::string basic = "Basic " + encoded;
  Redactor secrets = grant_secrets(grant, client_secret);
  // Base64 is reversible, so the encoded credentials give away the client secret just as its plain
  // text does. The redactor has to know both spellings.
  secrets.add(encoded);
  FormFields form{{"grant_type", "authorization_code"},
                  {"client_id", client_id},
                  {"redirect_uri", grant.redirect_uri},
                  {"code", grant.code}};
  if (grant.code_verifier) form.emplace_back("code_verifier", *grant.code_verifier);
  http::Headers auth;
  auth.push_back(http::Header{"Authorization", basic});
  http::Request req = form_request(endpoint(Service::x_api) + "/2/oauth2/token", form, std::move(auth));
  auto answer = co_await token_request(state.pool, std::move(req), secrets,
                                       "token request failed: ", "Twitter token exchange failed (");
  if (!answer) co_return fail(answer.error());
  auto got = tokens_of(*answer);
  if (!got) co_return fail("Twitter exchange_code returned no access token");
  ConnectedAccount account = std::move(*got);

  auto me = co_await bearer_lookup(state.pool, endpoint(Service::x_api) + "/2/users/me", account.access_token,
                                   "users/me request failed: ", "Twitter users/me failed (", "parse users/me: ");
  if (me) {
    // A users/me reply without a name is handled like a failed lookup as far as the name goes, but
    // an id found in it is still kept.
    account.username = text_at(*me, "/data/username").value_or("unknown");
    account.platform_user_id = non_empty(text_at(*me, "/data/id").value_or(""));
  } else {
    log::warn("[twitter] failed to fetch username: " + me.error().message);
    account.username = "unknown";
  }
  co_return account;
}

awaitable<Result<ConnectedAccount>> exchange_tiktok_code(AppState& state, CodeGrant grant) {
  // Checked before anything is sent, so a missing secret is reported by its variable name and not
  // as a refusal from TikTok.
  auto secret = env::get_nonempty("TIKTOK_CLIENT_SECRET");
  if (!secret) co_return fail("TIKTOK_CLIENT_SECRET not set");
  // Must be built before the form, which moves the secret out of `secret`.
  const Redactor secrets = grant_secrets(grant, *secret);
  FormFields form{{"client_key", env_text("TIKTOK_CLIENT_KEY")},
                  {"client_secret", std::move(*secret)},
                  {"code", grant.code},
                  {"grant_type", "authorization_code"},
                  {"redirect_uri", grant.redirect_uri}};
  if (grant.code_verifier) form.emplace_back("code_verifier", *grant.code_verifier);
  auto answer =
      co_await token_request(state.pool, form_request(endpoint(Service::tiktok_open_api) + "/v2/oauth/token/", form),
                             secrets, "TikTok token exchange failed: ", "TikTok token exchange failed (");
  if (!answer) co_return fail(answer.error());
  auto got = tokens_of(*answer);
  // The reply parsed but lacks an access token. It is written out again as JSON to show why,
  // scrubbed because it could repeat what was sent.
  if (!got) co_return fail("no access_token in response: " + secrets.scrub(model::dump(*answer)));
  ConnectedAccount account = std::move(*got);
  // Read from the token reply as a fallback: if the user info request fails, the account can still
  // be stored with its TikTok id.
  const std::string token_open_id = text_at(*answer, "/open_id").value_or("");

  auto user = co_await fetch_tiktok_user_info(state.pool, account.access_token);
  if (user) {
    account.username = std::move(user->first);
    account.platform_user_id = non_empty(std::move(user->second));
  } else {
    log::warn("[tiktok] failed to fetch user info: " + user.error().message);
    account.username = "unknown";
    account.platform_user_id = non_empty(token_open_id);
  }
  co_return account;
}

// Swaps the user token received in `tokens` for the token of the Page, because the Page is what
// gets connected. The lookup has to use the user token first, and its failure fails the whole
// completion.
awaitable<Result<ConnectedAccount>> relay_facebook_account(AppState& state, ConnectedAccount tokens) {
  auto page = co_await fetch_facebook_page(state, tokens.access_token);
  if (!page) co_return fail(page.error().context("failed to fetch Facebook page info"));
  tokens.username = page->name;
  tokens.platform_user_id = page->id;
  tokens.access_token = page->access_token;
  // A refresh token would belong to the user's login and not to the Page token now stored, so it
  // must not remain beside it.
  tokens.refresh_token.reset();
  co_return tokens;
}

// Adds name and id but keeps the user token in place, since publishing to Instagram uses the user
// token and not the Page's.
awaitable<Result<ConnectedAccount>> relay_instagram_account(AppState& state, ConnectedAccount tokens) {
  auto ig = co_await fetch_instagram_account(state, tokens.access_token);
  if (!ig) co_return fail(ig.error().context("failed to fetch Instagram account info"));
  tokens.username = ig->username;
  tokens.platform_user_id = ig->user_id;
  co_return tokens;
}

// Cannot fail: when the lookup does, a warning is logged and the account goes back with whatever
// name and id it came with.
awaitable<Result<ConnectedAccount>> relay_tiktok_account(AppState& state, ConnectedAccount tokens) {
  auto user = co_await fetch_tiktok_user_info(state.pool, tokens.access_token);
  if (user) {
    tokens.username = std::move(user->first);
    tokens.platform_user_id = std::move(user->second);
  } else {
    log::warn(fmt::format("[tiktok] failed to fetch user info: {}", user.error().message));
  }
  co_return tokens;
}

// Steady, so a change of the system time neither expires a waiting login nor prolongs it. Values
// have no calendar meaning and can only be compared with others from this function, not with
// now_unix_ms.
std::int64_t oauth_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The length is counted in random bytes, not characters. Unpadded base64 gives 4 characters for 3
// bytes, rounded up: 32 bytes become 43 characters, 43 become 58 and 96 become 128.
Result<std::string> random_url_token(std::size_t bytes) {
  auto raw = random_bytes(bytes);
  if (!raw) return fail(raw.error());
  return base64url_encode(*raw);
}

// Hashes the verifier's characters as they will be sent, not the bytes they encode. The 32-byte
// digest becomes 43 characters that need no escaping in a query.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(digest, sizeof digest);
}

// The same digest as s256_challenge, written as 64 hex digits, which is the form
// build_tiktok_auth_url sends. The two are not interchangeable, although both go out with the
// method name S256.
std::string s256_challenge_hex(std::string_view verifier) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Used at the start of a direct login and again in the callback. OAuth requires both values to be
// identical, so port and platform must give the same text each time.
std::string direct_redirect_uri(std::uint16_t port, std::string_view platform) {
  return fmt::format("http://localhost:{}/api/social-accounts/callback/{}", port, platform);
}

// A setting that already names its scheme is returned unchanged and `relay_port` is ignored.
// Otherwise the port is appended and the scheme chosen: a loopback host with port 8080 gets http,
// the same host with 443 gets https, and another host gets https with whatever port.
std::string relay_base_url(std::string_view relay_url, std::uint16_t relay_port) {
  if (relay_url.starts_with("http://") || relay_url.starts_with("https://")) return std::string(relay_url);
  // Codes and verifiers travel in the clear only to this machine.
  const bool plain = net::is_loopback_host(relay_url) && relay_port != 443;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" with
  // port 8080 becomes "[::1]:8080".
  const std::string host = relay_url == "::1" ? std::string("[::1]") : std::string(relay_url);
  return fmt::format("{}://{}:{}", plain ? "http" : "https", host, relay_port);
}

// Makes take_pending reachable from outside this unit's unnamed namespace. The same rules apply:
// the entry can be taken once, and a platform mismatch leaves it in place.
Result<OAuthPending> take_oauth_pending(AppState& state, std::string_view platform, const std::string& oauth_state) {
  return take_pending(state, platform, oauth_state);
}

// Does not go through s256_login because TikTok names its parameter client_key and the challenge
// here is in hex. The key is checked before the login is recorded.
Result<AuthStart> build_tiktok_auth_url(AppState& state, std::string_view redirect_uri) {
  auto client_key = env::get_nonempty("TIKTOK_CLIENT_KEY");
  if (!client_key) return fail("TIKTOK_CLIENT_KEY not set");
  auto oauth_state = VTRY(random_url_token(32));
  auto verifier = VTRY(random_url_token(43));
  // Has to be computed before record_pending, which moves the verifier away.
  const std::string challenge = s256_challenge_hex(verifier);
  record_pending(state, oauth_state, "tiktok", std::move(verifier));
  std::string url = fmt::format(
      "{}/v2/auth/authorize/?client_key={}&response_type=code&scope={}&redirect_uri={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      endpoint(Service::tiktok_web), http::url_encode(*client_key), http::url_encode(kTiktokScopes),
      http::url_encode(redirect_uri), oauth_state, challenge);
  log::info("[tiktok] auth_url built");
  return AuthStart{std::move(url), std::move(oauth_state)};
}

Status send_relay_code_verifier(AppState& state, std::string_view oauth_state, std::string_view platform,
                                const std::optional<std::string>& code_verifier) {
  // The message's keys go in alphabetical order.
  ojson message = ojson::object();
  // Left out when there is no verifier, so the relay sees an absent key and not an empty one.
  // ojson keeps insertion order, so the order of these assignments is the order in the message.
  if (code_verifier) message["code_verifier"] = *code_verifier;
  message["platform"] = std::string(platform);
  message["state"] = std::string(oauth_state);
  message["type"] = "oauth_register";
  std::string text = model::dump(message);
  return state.relay_outbox.with([&](std::optional<Queue<std::string>::Sender>& outbox) -> Status {
    // Two cases count as not connected: no sender has been set, or the one that is set tests
    // false.
    if (!outbox || !*outbox) return fail("relay WebSocket not connected");
    // try_send reports failure instead of waiting, which matters because the outbox is locked
    // here. Success means the message is queued, not that the relay has received it.
    if (!outbox->try_send(std::move(text)))
      return fail("failed to queue relay message: the relay connection takes no more messages");
    return {};
  });
}

awaitable<Result<std::string>> start_social_oauth(AppState& state, std::string platform) {
  const PlatformInfo* info = platform_info(platform);
  if (!info) co_return fail(ErrorKind::BadInput, "unsupported platform: " + platform);
  const OAuthFlow& p = info->oauth;

  // An empty direct_secret marks a platform whose direct login does not depend on a local secret.
  // For the others the named variable decides: with a value the browser returns to this agent,
  // unset or empty it returns to the relay.
  if (p.direct_secret.empty() || env::get_nonempty(p.direct_secret)) {
    auto made = p.build_auth_url(state, info->id, direct_redirect_uri(state.port, info->id));
    if (!made) co_return fail(made.error());
    co_return std::move(made->url);
  }

  // The login ends at the relay, which holds the app secret.
  const std::shared_ptr<const Config> config = current_config(state);
  const std::string relay_url = config->relay_url.value_or("");
  if (relay_url.empty()) co_return fail(ErrorKind::BadInput, std::string(p.relay_missing));

  const std::string redirect = relay_base_url(relay_url, config->relay_port) + "/api/oauth-proxy/callback/" + platform;
  auto made = p.build_auth_url(state, info->id, redirect);
  if (!made) co_return fail(made.error());
  // The builder returns only address and state, so the verifier is read back from the entry it
  // recorded. It is copied, not taken: the entry stays so that take_oauth_pending can still find
  // this login.
  auto verifier =
      state.oauth_pending.with([&](std::map<std::string, OAuthPending>& pending) -> std::optional<std::string> {
        auto it = pending.find(made->state);
        if (it == pending.end() || it->second.pkce_verifier.empty()) return std::nullopt;
        return it->second.pkce_verifier;
      });
  // The address is handed out only after the verifier is queued. Without it the relay could not
  // finish the PKCE exchange, so a failed send fails the start.
  if (auto sent = send_relay_code_verifier(state, made->state, info->id, verifier); !sent) co_return fail(sent.error());
  co_return std::move(made->url);
}

awaitable<Result<std::optional<std::string>>> handle_social_oauth_callback(AppState& state, std::string platform,
                                                                           model::OAuthCallbackQuery query) {
  const PlatformInfo* info = platform_info(platform);
  if (!info) co_return fail(ErrorKind::BadInput, "unsupported platform: " + platform);
  const OAuthFlow& p = info->oauth;
  // The provider's own error is looked at first, because such a callback usually has no code and
  // would otherwise be reported as "missing code param".
  if (query.error) co_return fail(ErrorKind::BadInput, "OAuth error: " + *query.error);
  if (!p.denied_message.empty() && query.denied) co_return fail(ErrorKind::BadInput, std::string(p.denied_message));
  if (!query.code) co_return fail(ErrorKind::BadInput, "missing code param");
  if (!query.state) co_return fail(ErrorKind::BadInput, "missing state param");
  if (p.log_callback) log::info(fmt::format("[{}] callback received", platform));

  // The login is used up here, before the exchange. If the exchange or the storing fails
  // afterwards, the same callback cannot be repeated and the user has to start a new login.
  auto pending = take_pending(state, platform, *query.state);
  // Rewrapped as BadInput, because take_pending sets no kind and an unknown, foreign or expired
  // state comes from the request.
  if (!pending) co_return fail(ErrorKind::BadInput, pending.error().message);
  if (p.log_verifier)
    log::info(fmt::format("[{}] callback has_verifier={}", platform, !pending->pkce_verifier.empty()));

  // The redirect address is rebuilt, not read from the entry, so it equals the one sent only for
  // logins started on the direct route. The verifier is moved here, after the log line that tests
  // it.
  CodeGrant grant{std::move(*query.code), non_empty(std::move(pending->pkce_verifier)),
                  direct_redirect_uri(state.port, platform)};
  auto account = co_await p.exchange(state, std::move(grant));
  if (!account) co_return fail(account.error());

  const std::optional<std::string> scopes = std::string(info->scopes);
  // The lambda captures locals by reference; they live in the coroutine's frame, and the await
  // keeps them there until the store is done. Only then may the user name be moved out as the
  // result.
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) {
    return store_social_account(conn, *state.secret_key, platform, account->username, account->platform_user_id,
                                account->access_token, account->refresh_token, account->token_expires_at, scopes);
  });
  if (!stored) co_return fail(stored.error());
  co_return std::move(account->username);
}

// Gives the display name and the open_id, in that order. Missing fields do not fail the call: they
// become "unknown" and "", and the empty id is left for the caller to interpret.
awaitable<Result<std::pair<std::string, std::string>>> fetch_tiktok_user_info(asio::thread_pool& pool,
                                                                              std::string access_token) {
  auto info = co_await bearer_lookup(
      pool, endpoint(Service::tiktok_open_api) + "/v2/user/info/?fields=open_id,display_name,avatar_url",
      std::move(access_token), "TikTok user info request failed: ", "TikTok user info failed (", "parse user info: ");
  if (!info) co_return fail(info.error());
  co_return std::pair{text_at(*info, "/data/user/display_name").value_or("unknown"),
                      text_at(*info, "/data/user/open_id").value_or("")};
}

// Turns a lifetime in seconds into the UTC text of the moment it ends. A negative, fractional or
// non-numeric lifetime, or an end past the last permitted second, gives no value.
std::optional<std::string> token_expiry_text(const nlohmann::json& expires_in, std::int64_t now_unix_seconds) {
  // The last second with a four-digit year: 9999-12-31 23:59:59 UTC.
  constexpr std::int64_t kLastSecond = 253402300799;
  std::uint64_t seconds = 0;
  // Tested first because nlohmann's is_number_integer is also true for unsigned numbers, and
  // reading one above INT64_MAX as signed would turn it negative.
  if (expires_in.is_number_unsigned()) {
    seconds = expires_in.get<std::uint64_t>();
  } else if (expires_in.is_number_integer()) {
    const auto s = expires_in.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    seconds = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (now_unix_seconds < 0 || now_unix_seconds > kLastSecond) return std::nullopt;
  // Compares with the room that is left instead of adding first, so a huge lifetime cannot
  // overflow. With now at 253402300000 the room is 799: a lifetime of 799 is accepted and 800
  // gives no value. The check above keeps the subtraction from going negative.
  if (seconds > static_cast<std::uint64_t>(kLastSecond - now_unix_seconds)) return std::nullopt;
  return utc_strftime(static_cast<std::time_t>(now_unix_seconds + static_cast<std::int64_t>(seconds)),
                      "%Y-%m-%d %H:%M:%S");
}

}  // namespace vantorel::social
