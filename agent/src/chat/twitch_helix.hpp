#pragma once
// The Helix API requests of the Twitch connector: the authorised GET, the
// client-credentials grant and the token user's login name. The Helix and
// OAuth hosts come from endpoint(Service::twitch_helix / twitch_oauth).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {
struct TwitchConnection;
}  // namespace vantorel

namespace vantorel::twitch {

// The login name of the token's user (GET /helix/users), or none on any failure.
awaitable<std::optional<std::string>> fetch_twitch_login(http::Client& client, const std::string& token,
                                                         const std::optional<std::string>& client_id);

// What Twitch's token validation (GET <oauth>/oauth2/validate) says of a user token.
struct TokenValidation {
  enum class Verdict {
    valid,    // the token works: the fields below hold its identity
    invalid,  // Twitch refused it (401)
    unknown,  // no usable answer (no connection, another status, a body that does not read)
  };
  Verdict verdict = Verdict::unknown;
  std::string client_id;
  std::string login;
  std::string user_id;
  std::vector<std::string> scopes;
  bool has_scope(std::string_view scope) const;
};
// Validates `token` (an "oauth:" prefix is dropped first).
awaitable<TokenValidation> validate_twitch_token(http::Client& client, const std::string& token);

// A Helix GET failure: the HTTP status when there was an answer (0 otherwise) and the message.
struct HelixFailure {
  int status = 0;
  std::string message;
};
// GET with "Authorization: Bearer <token>" and "Client-Id"; the body as JSON.
awaitable<std::expected<nlohmann::json, HelixFailure>> helix_get(http::Client& client, const std::string& url,
                                                                 const std::string& token,
                                                                 const std::string& client_id);

// The client-credentials grant: an app access token, or the reason it failed.
awaitable<Result<std::string>> request_app_token(http::Client& client, const std::string& client_id,
                                                 const std::string& client_secret);

// The first item of a reply's "data" array; none when there is no such item.
const nlohmann::json* helix_first_data(const nlohmann::json& reply);

// Moderation in the channel of `channel`, acting as its broadcaster (its
// user id is the broadcaster and the moderator). Each failure is an error
// whose message is the whole answer the moderation routes give: "helix
// request failed: ...", "helix parse failed: ...", "user not found: <name>",
// "helix ban request failed: ...", "helix ban failed (<status>): <body>",
// "helix delete request failed: ..." and "helix delete failed (<status>): <body>".
//
// Looks up the user id of the login `username` (unchanged) and bans it, for
// `duration` seconds when given (a timeout), else for good.
awaitable<Status> helix_moderate_user(http::Client& client, const TwitchConnection& channel,
                                      const std::string& username, std::optional<std::uint32_t> duration);
// Deletes one chat message by its id.
awaitable<Status> helix_delete_chat_message(http::Client& client, const TwitchConnection& channel,
                                            const std::string& message_id);

}  // namespace vantorel::twitch
