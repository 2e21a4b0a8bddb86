#pragma once
// The Twitch connector: the long-running task (run_twitch_task), one chat
// connection over IRC-over-WebSocket (run_twitch_chat), the statistics
// pollers (run_twitch_stats on the Helix API, scrape_twitch_stats on the
// public channel page) and the Helix helpers.
//
// Addresses come from endpoint(Service::twitch_irc / twitch_helix /
// twitch_oauth / twitch_web), so tests point them at local fakes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "chat/hub.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;

using ChannelWatch = Watch<std::optional<std::string>>::Receiver;
using ShutdownWatch = Watch<bool>::Receiver;

namespace twitch {

// Every pause of the connector; the defaults are the production values.
struct Timings {
  std::chrono::milliseconds reconnect_pause{5000};  // between two connections
  std::chrono::milliseconds stats_period{30000};    // Helix poll cycle
  std::chrono::milliseconds token_retry{60000};     // no working token
  std::chrono::milliseconds resolve_retry{30000};   // broadcaster lookup failed
  std::chrono::milliseconds scrape_period{60000};   // page poller cycle
};

// The credentials of one connection.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// One chat connection: opens the WebSocket, logs in and joins, then reads
// until the server closes, the stream ends or fails, the channel watch or the
// shutdown watch is notified. An error only when the WebSocket cannot be
// opened or a login line cannot be sent. Fills state->twitch_outbox after the
// join and starts one statistics poller.
awaitable<Status> run_twitch_chat(const std::string& channel, const Credentials& credentials,
                                  std::shared_ptr<ChatHub> hub, std::shared_ptr<AppState> state,
                                  ChannelWatch& channel_watch, ShutdownWatch& shutdown_watch,
                                  const Timings& timings = {});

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

// The statistics pollers; each ends when its own watch subscriptions change,
// when a newer poller starts, or (API poller) when no credential exists.
awaitable<void> run_twitch_stats(std::string channel, std::string client_id, std::optional<std::string> token,
                                 std::optional<std::string> client_secret, std::shared_ptr<ChatHub> hub,
                                 std::shared_ptr<AppState> state, ChannelWatch channel_watch,
                                 ShutdownWatch shutdown_watch, Timings timings = {});
awaitable<void> scrape_twitch_stats(std::string channel, std::shared_ptr<ChatHub> hub, std::shared_ptr<AppState> state,
                                    ChannelWatch channel_watch, ShutdownWatch shutdown_watch, Timings timings = {});

// True while a statistics poller runs (at most one runs at a time).
bool stats_poller_active();

// True when the channel page says it is live ("isLiveBroadcast":true).
bool page_says_live(std::string_view page);

// The credentials for the next connection: the secrets table (read on its own
// connection to the database) over the configuration.
awaitable<Credentials> gather_twitch_credentials(AppState& state);

}  // namespace twitch

// The Twitch connector task: waits for a channel, connects, reconnects after
// `timings.reconnect_pause`, restarts at once when the channel changes, ends
// on shutdown. Spawned once at start-up.
awaitable<void> run_twitch_task(ChannelWatch channel_watch, ShutdownWatch shutdown_watch, std::shared_ptr<ChatHub> hub,
                                std::shared_ptr<AppState> state, twitch::Timings timings = {});

// The same task under the supervisor name the task spawner uses.
inline awaitable<void> run_twitch_chat(ChannelWatch channel_watch, ShutdownWatch shutdown_watch,
                                       std::shared_ptr<ChatHub> hub, std::shared_ptr<AppState> state) {
  return run_twitch_task(std::move(channel_watch), std::move(shutdown_watch), std::move(hub), std::move(state));
}

}  // namespace vantorel
