/*
 * Makes the HTTP calls to Twitch's OAuth and Helix services: token requests and checks, user
 * lookups, timeouts, bans and message deletion. Nothing is kept between calls; the caller supplies
 * the client and the credentials each time. Answers whose content matters go through parse_json
 * and then have each field's type checked, so malformed JSON becomes a returned failure. Errors
 * that carry answer text have the credentials scrubbed from it first. Moderation calls take their
 * token, client id and broadcaster id from one TwitchConnection.
 */
#include "chat/twitch_helix.hpp"

#include <nlohmann/json.hpp>

#include "chat/platform_answer.hpp"
#include "chat/twitch_irc.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/redactor.hpp"
#include "model/json.hpp"

namespace vantorel::twitch {

namespace {

using json = nlohmann::json;

// The answer's JSON; a parse failure says why without the bytes the parser read last.
Result<json> parse_json(const std::string& body, const Redactor& redactor) {
  auto j = model::parse_json(body);
  // Callers that throw the message away pass an empty Redactor; those that return it pass the
  // credentials they sent.
  if (!j) return fail(redactor.scrub(drop_parser_echo(j.error().message)));
  return std::move(*j);
}

// Limits only what helix_get quotes of a refused answer.
constexpr std::size_t kQuotedAnswerChars = 200;

}  // namespace

// The result points into `j`, so `j` must outlive it. Only the container is checked: {"data":[]}
// gives null, but {"data":[7]} gives a pointer to the number 7, so callers test is_object() before
// looking up a field.
const json* helix_first_data(const json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("data");
  if (it == j.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// A failure with status 0 means no HTTP answer arrived; otherwise it carries the answer's status.
// The token goes into the header as given, so the caller strips any prefix first, and `url` must
// already be encoded.
awaitable<std::expected<json, HelixFailure>> helix_get(http::Client& client, const std::string& url,
                                                       const std::string& token, const std::string& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + token}, {"Client-Id", client_id}};
  auto r = co_await client.get(url, std::move(headers));
  if (!r) co_return std::unexpected(HelixFailure{0, r.error().message});
  const Redactor redactor{token, client_id};
  auto j = parse_json(r->body, redactor);
  // Parsing comes before the status check, so a 502 with an HTML body is reported as a parse
  // failure that still carries 502.
  if (!j) co_return std::unexpected(HelixFailure{r->status, j.error().message});
  if (!r->ok())
    co_return std::unexpected(HelixFailure{r->status, "helix " + http::status_text(r->status) + ": " +
                                                          redactor.quote_chars(model::dump(*j), kQuotedAnswerChars)});
  co_return std::move(*j);
}

// Uses the client credentials grant, so the token stands for the application and not for a user.
awaitable<Result<std::string>> request_app_token(http::Client& client, const std::string& client_id,
                                                 const std::string& client_secret) {
  std::vector<std::pair<std::string, std::string>> form{
      {"client_id", client_id}, {"client_secret", client_secret}, {"grant_type", "client_credentials"}};
  auto r = co_await client.post_form(endpoint(Service::twitch_oauth) + "/oauth2/token", form);
  if (!r) co_return fail(r.error());
  const Redactor redactor{client_secret, client_id};
  auto j = parse_json(r->body, redactor);
  if (!j) co_return fail(j.error());
  if (!r->ok())
    co_return fail("token request " + http::status_text(r->status) + ": " + redactor.scrub(model::dump(*j)));
  if (!j->is_object() || !j->contains("access_token") || !(*j)["access_token"].is_string())
    co_return fail("no access_token in response");
  co_return (*j)["access_token"].get<std::string>();
}

// Asks for users without naming one, which Helix answers with the token's own user. Every failure
// gives nullopt without a reason; the status is not tested, because an answer lacking a text login
// in its first entry ends the same way.
awaitable<std::optional<std::string>> fetch_twitch_login(http::Client& client, const std::string& token,
                                                         const std::optional<std::string>& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + std::string(strip_oauth_prefix(token))}};
  if (client_id) headers.push_back({"Client-Id", *client_id});
  auto r = co_await client.get(endpoint(Service::twitch_helix) + "/helix/users", std::move(headers));
  if (!r) co_return std::nullopt;
  auto j = parse_json(r->body, Redactor{});
  if (!j) co_return std::nullopt;
  const json* first = helix_first_data(*j);
  if (!first || !first->is_object()) co_return std::nullopt;
  auto it = first->find("login");
  if (it == first->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

// Matches whole scope names, case included; an empty list grants nothing.
bool TokenValidation::has_scope(std::string_view scope) const {
  for (const std::string& s : scopes)
    if (s == scope) return true;
  return false;
}

awaitable<TokenValidation> validate_twitch_token(http::Client& client, const std::string& token) {
  TokenValidation out;
  http::Headers headers{{"Authorization", "OAuth " + std::string(strip_oauth_prefix(token))}};
  auto r = co_await client.get(endpoint(Service::twitch_oauth) + "/oauth2/validate", std::move(headers));
  if (!r) co_return out;
  // Only a 401 marks the token invalid. A network failure, another error status or an unusable
  // body returns `out` untouched, so an outage is not taken for a rejected token.
  if (r->status == 401) {
    out.verdict = TokenValidation::Verdict::invalid;
    co_return out;
  }
  if (!r->ok()) co_return out;
  auto j = parse_json(r->body, Redactor{});
  if (!j || !j->is_object()) co_return out;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto client_id = text_of("client_id"), login = text_of("login"), user_id = text_of("user_id");
  // All three fields are required before anything is stored, so a valid verdict comes with a
  // client id, login and user id.
  if (!client_id || !login || !user_id) co_return out;
  out.verdict = TokenValidation::Verdict::valid;
  out.client_id = std::move(*client_id);
  out.login = std::move(*login);
  out.user_id = std::move(*user_id);
  // Scopes are optional: without a list the token stays valid, but has_scope then answers false.
  if (auto it = j->find("scopes"); it != j->end() && it->is_array())
    for (const json& scope : *it)
      if (scope.is_string()) out.scopes.push_back(scope.get<std::string>());
  co_return out;
}

namespace {

http::Headers moderation_headers(const TwitchConnection& channel) {
  http::Headers headers;
  headers.emplace_back("Authorization", "Bearer " + channel.access_token);
  headers.emplace_back("Client-Id", channel.client_id);
  return headers;
}

// The query naming the channel as broadcaster and moderator.
std::string acting_as_broadcaster(const TwitchConnection& channel) {
  // The broadcaster acts as their own moderator, so the token must belong to that account. An id
  // of 42 gives "broadcaster_id=42&moderator_id=42".
  const std::string id = http::url_encode(channel.broadcaster_id);
  return "broadcaster_id=" + id + "&moderator_id=" + id;
}

}  // namespace

// Works in two requests, because the ban endpoint takes a user id and not a login name. With
// `duration`, in seconds, the user is timed out; without it the ban is permanent.
awaitable<Status> helix_moderate_user(http::Client& client, const TwitchConnection& channel,
                                      const std::string& username, std::optional<std::uint32_t> duration) {
  const std::string base = endpoint(Service::twitch_helix);
  auto lookup =
      co_await client.get(base + "/helix/users?login=" + http::url_encode(username), moderation_headers(channel));
  if (!lookup) co_return fail("helix request failed: " + lookup.error().message);
  // The body decides, whatever the status: a refused lookup has no user in it.
  const Redactor redactor{channel.access_token};
  auto found = parse_json(lookup->body, redactor);
  if (!found) co_return fail("helix parse failed: " + found.error().message);
  const json* first = helix_first_data(*found);
  // Points into `found`, which lives until the function returns.
  const json* id = nullptr;
  if (first && first->is_object()) {
    auto it = first->find("id");
    if (it != first->end() && it->is_string()) id = &*it;
  }
  // Without an id nothing is posted.
  if (!id) co_return fail("user not found: " + username);

  json body = json::object();
  body["data"]["user_id"] = id->get<std::string>();
  // Presence decides, not the value: a duration of 0 is still sent.
  if (duration) body["data"]["duration"] = *duration;
  auto ban = co_await client.post_json(base + "/helix/moderation/bans?" + acting_as_broadcaster(channel),
                                       model::dump(body), moderation_headers(channel));
  if (!ban) co_return fail("helix ban request failed: " + ban.error().message);
  if (!ban->ok()) co_return fail(failed_answer_message("helix ban failed", *ban, redactor));
  co_return Status{};
}

awaitable<Status> helix_delete_chat_message(http::Client& client, const TwitchConnection& channel,
                                            const std::string& message_id) {
  http::Request request;
  request.method = "DELETE";
  request.url = endpoint(Service::twitch_helix) + "/helix/moderation/chat?" + acting_as_broadcaster(channel) +
                "&message_id=" + http::url_encode(message_id);
  request.headers = moderation_headers(channel);
  auto r = co_await client.send(std::move(request));
  if (!r) co_return fail("helix delete request failed: " + r.error().message);
  // The status alone decides; a successful deletion has no body to parse.
  if (!r->ok()) co_return fail(failed_answer_message("helix delete failed", *r, Redactor{channel.access_token}));
  co_return Status{};
}

}  // namespace vantorel::twitch
