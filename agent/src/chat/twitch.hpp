#pragma once
// The Twitch connector: the long-running task (run_twitch_chat_task), one chat
// session over IRC-over-WebSocket (run_twitch_session), the statistics
// pollers (run_twitch_stats on the Helix API, scrape_twitch_stats on the
// public channel page) and the Helix helpers.
//
// Addresses come from endpoint(Service::twitch_irc / twitch_helix /
// twitch_oauth / twitch_web), so tests point them at local fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;
struct TwitchConnection;

namespace twitch {

// Every pause of the connector; the defaults are the production values.
struct Timings {
  std::chrono::milliseconds reconnect_pause{5000};  // between two connections
  std::chrono::milliseconds stats_period{30000};    // Helix poll cycle
  std::chrono::milliseconds token_retry{60000};     // no working token
  std::chrono::milliseconds resolve_retry{30000};   // broadcaster lookup failed
  std::chrono::milliseconds scrape_period{60000};   // page poller cycle
  // A chat connection silent this long (a WebSocket ping at half of it
  // unanswered) is given up; the server sends its IRC PING about every five minutes.
  std::chrono::milliseconds silence_limit{360000};
};

// The credentials of one connection.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// What the connector uses of the agent besides the context: the slots the
// moderation routes read, and the credentials of the next connection.
struct Links {
  // Stores the Helix identity the statistics poller established.
  std::function<void(const TwitchConnection&)> publish_connection;
  // The send queue of the joined connection; none while not joined.
  std::function<void(std::optional<Queue<std::string>::Sender>)> set_outbox;
  std::function<awaitable<Credentials>()> credentials;
};

// The links into the agent's shared state.
Links state_links(const std::shared_ptr<AppState>& state);

// One chat connection: opens the WebSocket, logs in and joins, then reads
// until the server closes, the stream ends, fails or stays silent, or a
// notice comes. An error only when the WebSocket cannot be opened or a login
// line cannot be sent. Sets the send queue after the join and starts the
// statistics poller beside the connection.
awaitable<Status> run_twitch_session(const std::string& channel, const Credentials& credentials, const Links& links,
                                     ChatContext& ctx, const Timings& timings = {});

// The login name of the token's user (GET /helix/users), or none on any failure.
awaitable<std::optional<std::string>> fetch_twitch_login(http::Client& client, const std::string& token,
                                                         const std::optional<std::string>& client_id);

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

// The statistics pollers; each ends at a notice of its context (the channel
// setting, the agent stopping, the end of the connection it runs beside) or
// (API poller) when no credential exists.
awaitable<void> run_twitch_stats(std::string channel, std::string client_id, std::optional<std::string> token,
                                 std::optional<std::string> client_secret, Links links, ChatContext ctx,
                                 Timings timings = {});
awaitable<void> scrape_twitch_stats(std::string channel, ChatContext ctx, Timings timings = {});

// True when the channel page says it is live ("isLiveBroadcast":true).
bool page_says_live(std::string_view page);

// The credentials for the next connection: the secrets table (read on its own
// connection to the database) over the configuration.
awaitable<Credentials> gather_twitch_credentials(AppState& state);

}  // namespace twitch

// The Twitch connector task (the connector loop with a fixed pause of
// `timings.reconnect_pause`); the credentials are gathered before every
// connection. Spawned once at start-up.
awaitable<void> run_twitch_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                     Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                     std::shared_ptr<AppState> state, twitch::Timings timings = {});

}  // namespace vantorel
