#pragma once
// OAuth logins of TikTok, Facebook and Instagram that end at the relay: the
// relay exchanges the code with its own app secret and hands the agent the
// tokens over the relay link as {"type":"oauth_tokens",...}. The completion
// takes the pending login of that state (started by the connect route, for
// that same platform), looks the account up on the platform, stores it with
// its encrypted tokens and announces "social-account-connected". The link
// then reports the outcome to the relay with {"type":"oauth_complete"}.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::relay {

// The fields of an "oauth_tokens" message as read: texts that are missing or
// not texts read as empty (platform, state, access token) or none (refresh
// token, open id); expires_in is a non-negative integer or none.
struct OAuthTokens {
  std::string platform;
  std::string state;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> open_id;
  std::optional<std::uint64_t> expires_in;
};

OAuthTokens read_oauth_tokens(const nlohmann::json& message);

// Completes the login; the stored user name, or why nothing was stored.
// Nothing is stored for a platform the pending login was not started for.
awaitable<Result<std::string>> complete_relay_oauth(AppState& state, OAuthTokens tokens);

// {"platform":…,"state":…,"success":…,"type":"oauth_complete"}: platform
// and state as the relay's message had them (any JSON type, null when absent).
std::string oauth_complete_message(const nlohmann::json& message, bool success);

}  // namespace vantorel::relay
