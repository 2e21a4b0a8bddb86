#pragma once
// What the Facebook and Instagram sides share: the Meta app settings, the
// appsecret proof, the Graph API addresses, the login dialog, and the
// checked Graph API call with its error texts.
//
// Settings, read through env::get at each use (never cached):
//   META_APP_ID      the app id: client_id of the dialog and the code exchange
//   META_APP_SECRET  the app secret: client_secret of the code exchange and
//                    the key of every appsecret proof
//
// Every Graph API request that carries an access token carries the proof of
// that very token as "appsecret_proof", so the lookups after a login and
// every publication need META_APP_SECRET in the agent's environment, also
// for an account whose login went through the relay (the OAuth start takes
// that path when the secret is empty). Without it those calls fail, before
// any request, with "META_APP_SECRET environment variable not set".
//
// No token, proof, code, state or secret reaches a log line or an error
// text: transport causes come from the HTTP client without the request's
// query and header values, and a quoted reply goes through a Redactor that
// knows the token, proof and secret the request carried.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/redactor.hpp"
#include "infra/result.hpp"
#include "model/json.hpp"
#include "social/upload_steps.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

inline constexpr std::string_view kMetaAppIdMissing = "META_APP_ID environment variable not set";
inline constexpr std::string_view kMetaAppSecretMissing = "META_APP_SECRET environment variable not set";

// META_APP_ID, or the error kMetaAppIdMissing when it is not set (an empty
// value counts as set: the dialog then names an empty client).
Result<std::string> meta_app_id();
// META_APP_SECRET, or the error kMetaAppSecretMissing when it is not set or
// empty: an empty key would give proofs and exchanges that Meta refuses
// with a reply that does not say why.
Result<std::string> meta_app_secret();

// HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The appsecret proof of `access_token`: hmac_sha256_hex(META_APP_SECRET,
// token). Error: kMetaAppSecretMissing.
Result<std::string> compute_appsecret_proof(std::string_view access_token);

// The Graph API base: the meta_graph endpoint followed by "/v25.0".
std::string meta_graph_base();
// The upload address of a Facebook reel's bytes: the meta_upload endpoint,
// "/video-upload/v25.0/" and the video id.
std::string meta_video_upload_url(std::string_view video_id);

// A request of `method` to `url` with the client's defaults otherwise.
http::Request meta_request(std::string method, std::string url);

// "access_token=<token>&appsecret_proof=<proof>", both percent-encoded.
std::string token_query(std::string_view access_token, std::string_view proof);

// The address of Meta's login dialog for one login, recorded in
// AppState::oauth_pending under its state (platform, PKCE verifier, wall
// time in ms) before META_APP_ID is read, so a missing app id leaves the
// entry behind. The state is 32 random bytes and the verifier 43, both
// URL-safe base64 without padding; the challenge is S256 of the verifier.
struct AuthUrl {
  std::string url;
  std::string state;
};
Result<AuthUrl> build_meta_auth_url(AppState& state, std::string_view platform, std::string_view redirect_uri,
                                    std::string_view scopes);

// The user token of a finished login and its lifetime in seconds (a
// non-negative whole number in the reply, else none).
struct MetaUserToken {
  std::string access_token;
  std::optional<std::int64_t> expires_in;
};

// The texts of one Graph API step's failures:
//   transport  "<failed>: <cause>"
//   status     "<failed> (<status>): <body>"
//   not JSON   "<parse>: <cause>", or "<parse>: <cause> body=<body>" with parse_quotes_body
struct GraphStep {
  std::string_view failed;
  std::string_view parse;
  bool parse_quotes_body = false;
};

// A 2xx reply parsed as JSON, and its body as messages may quote it (redacted).
struct GraphReply {
  model::ojson json;
  std::string quoted;
};

// Sends `request`, then checks transport, status (2xx) and the JSON parse,
// in that order, with `step`'s texts. Every text is scrubbed by `redactor`
// (which knows the token, proof and secret the request carries).
awaitable<Result<GraphReply>> graph_call(http::Client& client, http::Request request, GraphStep step,
                                         const Redactor& redactor);

// The exchange of a dialog's code for the user token: GET base +
// "/oauth/access_token" with client_id, client_secret, code, grant_type
// (when given), redirect_uri and code_verifier (when given), in that order.
// `who` names the platform in the texts ("Facebook", "Instagram").
awaitable<Result<MetaUserToken>> exchange_meta_code(AppState& state, std::string_view who, std::string code,
                                                    std::string redirect_uri, std::optional<std::string> verifier,
                                                    std::optional<std::string_view> grant_type);

}  // namespace vantorel::social
