/*
 * Prepares and sends what a Meta login and its later Graph calls need. build_meta_auth_url leaves
 * a PKCE verifier in state.oauth_pending and returns the dialog address; exchange_meta_code later
 * trades the dialog's code, with that verifier, for a user token through graph_call.
 * compute_appsecret_proof signs a token with the app secret, and token_query puts both into a
 * query. graph_call turns transport, status and parse failures into ErrorKind::Outside with
 * redacted text, while a missing setting is ErrorKind::Unavailable.
 */
#include "social/meta.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "core/app_state.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "social/oauth.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

// The high half of a byte comes first and leading zeros stay, so 0x0a gives "0a" and n bytes give
// exactly 2n digits.
std::string meta_hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

Error meta_error(std::string message) { return Error{ErrorKind::Outside, std::move(message)}; }

}  // namespace

Result<std::string> meta_app_id() {
  auto v = env::get("META_APP_ID");
  if (!v) return fail(ErrorKind::Unavailable, std::string(kMetaAppIdMissing));
  return *v;
}

Result<std::string> meta_app_secret() {
  auto v = env::get_nonempty("META_APP_SECRET");
  if (!v) return fail(ErrorKind::Unavailable, std::string(kMetaAppSecretMissing));
  return *v;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // EVP_MAX_MD_SIZE has room for OpenSSL's longest digest. HMAC writes the real length to `len`,
  // 32 for SHA-256, and the rest of the array must stay out of the hex text.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  return meta_hex(out.data(), len);
}

Result<std::string> compute_appsecret_proof(std::string_view access_token) {
  auto secret = VTRY(meta_app_secret());
  return hmac_sha256_hex(secret, access_token);
}

std::string meta_graph_base() { return endpoint(Service::meta_graph) + "/v25.0"; }

std::string meta_video_upload_url(std::string_view video_id) {
  return endpoint(Service::meta_upload) + "/video-upload/v25.0/" + std::string(video_id);
}

http::Request meta_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

std::string token_query(std::string_view access_token, std::string_view proof) {
  return "access_token=" + http::url_encode(access_token) + "&appsecret_proof=" + http::url_encode(proof);
}

Result<AuthUrl> build_meta_auth_url(AppState& state, std::string_view platform, std::string_view redirect_uri,
                                    std::string_view scopes) {
  // Without padding, 32 bytes become 43 characters and 43 bytes become 58, which lies within the
  // 43 to 128 characters PKCE allows for a verifier.
  auto state_bytes = VTRY(random_bytes(32));
  auto verifier_bytes = VTRY(random_bytes(43));
  std::string login_state = base64url_encode(state_bytes);
  std::string verifier = base64url_encode(verifier_bytes);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text, not its 43 raw bytes, because the server hashes the
  // code_verifier string it gets in the exchange. Hashing verifier_bytes would make that
  // comparison fail.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string challenge = base64url_encode(digest, sizeof digest);

  state.oauth_pending.with([&](std::map<std::string, OAuthPending>& pending) {
    pending[login_state] = OAuthPending{std::string(platform), verifier, oauth_clock_ms()};
  });

  auto app_id = VTRY(meta_app_id());
  std::string url = endpoint(Service::facebook_web) + "/v25.0/dialog/oauth";
  url += "?client_id=" + app_id;
  url += "&redirect_uri=" + http::url_encode(redirect_uri);
  url += "&response_type=code&scope=" + http::url_encode(scopes);
  // State and challenge are URL-safe base64 and go in as they are, unlike the redirect address and
  // the scopes.
  url += "&state=" + login_state;
  url += "&code_challenge=" + challenge;
  url += "&code_challenge_method=S256";
  return AuthUrl{std::move(url), std::move(login_state)};
}

awaitable<Result<GraphReply>> graph_call(http::Client& client, http::Request request, GraphStep step,
                                         const Redactor& redactor) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(meta_error(std::string(step.failed) + ": " + redactor.scrub(response.error().message)));
  // Redacted before the status check, since both the status error and the returned GraphReply
  // quote it. The parse below takes the original body, so the JSON keeps the real token.
  std::string quoted = redactor.scrub(response->body);
  if (!response->ok())
    co_return fail(meta_error(std::string(step.failed) + " (" + http::status_text(response->status) + "): " + quoted));
  auto parsed = model::parse_ordered_json(response->body);
  if (!parsed) {
    // nlohmann's parse errors quote the text last read, so the message goes through
    // drop_parser_echo before the redactor.
    std::string m = std::string(step.parse) + ": " + redactor.scrub(drop_parser_echo(parsed.error().message));
    if (step.parse_quotes_body) m += " body=" + quoted;
    co_return fail(meta_error(std::move(m)));
  }
  co_return GraphReply{std::move(*parsed), std::move(quoted)};
}

awaitable<Result<MetaUserToken>> exchange_meta_code(AppState& state, std::string_view who, std::string code,
                                                    std::string redirect_uri, std::optional<std::string> verifier,
                                                    std::optional<std::string_view> grant_type) {
  // Both settings are checked before a request is built. With both missing, the error names
  // META_APP_ID.
  auto app_id = meta_app_id();
  if (!app_id) co_return fail(app_id.error());
  auto secret = meta_app_secret();
  if (!secret) co_return fail(secret.error());

  std::vector<std::pair<std::string, std::string>> query{
      {"client_id", *app_id}, {"client_secret", *secret}, {"code", code}};
  if (grant_type) query.emplace_back("grant_type", std::string(*grant_type));
  query.emplace_back("redirect_uri", redirect_uri);
  if (verifier) query.emplace_back("code_verifier", *verifier);

  http::Client client(state.pool);
  auto request = meta_request("GET", meta_graph_base() + "/oauth/access_token?" + http::form_encode(query));
  Redactor secrets{*secret, code};
  secrets.add_if_set(verifier);
  // GraphStep only views its texts, so this string must outlive the awaited call, as must
  // `secrets`, which is passed by reference.
  const std::string failed = std::string(who) + " token exchange failed";
  auto reply = co_await graph_call(client, std::move(request), GraphStep{failed, "parse token response"}, secrets);
  if (!reply) co_return fail(reply.error());

  const auto& j = reply->json;
  // `j` is const, and nlohmann's const operator[] requires an existing key, so contains has to be
  // tested first.
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string())
    co_return fail(meta_error("no access_token in response: " + reply->quoted));
  MetaUserToken token{j["access_token"].get<std::string>(), std::nullopt};
  if (auto it = j.find("expires_in"); it != j.end()) {
    // nlohmann parses a non-negative integer as unsigned, so this is the usual branch: 5184000 is
    // kept, and a value above INT64_MAX is cut to INT64_MAX instead of turning negative. Negative
    // numbers, fractions and strings leave the lifetime unset without failing the exchange.
    if (it->is_number_unsigned())
      token.expires_in = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      token.expires_in = it->get<std::int64_t>();
  }
  co_return token;
}

}  // namespace vantorel::social
