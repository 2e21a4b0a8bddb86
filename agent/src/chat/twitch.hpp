#pragma once
// The Twitch connector: the long-running task (run_twitch_chat_task) and one
// chat session over IRC-over-WebSocket (run_twitch_session), which runs a
// statistics poller (twitch_stats.hpp) beside it.
//
// The chat address comes from endpoint(Service::twitch_irc), so tests point
// it at a local fake.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;
struct TwitchConnection;
struct TwitchChatLine;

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
  // Twitch's send limit: at most `send_limit` chat lines in any `send_window`,
  // or `send_limit_privileged` while the connection's own tags show the
  // broadcaster or a moderator. A line past the limit is refused.
  std::chrono::milliseconds send_window{30000};
  std::size_t send_limit = 20;
  std::size_t send_limit_privileged = 100;
  // How often the user token is validated again while connected.
  std::chrono::milliseconds validate_period{3600000};
};

// The lines an account sent within the last send window. It outlives the
// connections, so a reconnect does not start the limit afresh; a different
// account starts its own.
struct SendLedger {
  std::string account;
  std::deque<std::chrono::steady_clock::time_point> sent_at;
};

// The answer for a line the connection will not write because it is logged
// in anonymously or its token may not chat.
inline constexpr std::string_view kReadOnlyChat = "twitch chat is read-only: connect a Twitch account that may chat";
inline constexpr std::string_view kChannelNotResolved = "twitch channel not resolved yet";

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
  std::function<void(std::optional<Queue<TwitchChatLine>::Sender>)> set_outbox;
  std::function<awaitable<Credentials>()> credentials;
};

// The links into the agent's shared state.
Links state_links(const std::shared_ptr<AppState>& state);

// One chat connection: opens the WebSocket, logs in and joins, then reads
// until the server closes, the stream ends, fails or stays silent, or a
// notice comes. An error only when the WebSocket cannot be opened or a login
// line cannot be sent. Sets the send queue after the join and starts the
// statistics poller beside the connection. Queued chat lines go to the
// joined channel within the send limit that `ledger` keeps (one of the
// session's own when none is given); each one is reported written or
// refused, and the lines still queued when the connection ends fail. Lines
// are refused while the login is anonymous or the token's validation (at
// connect and every `validate_period`) shows no "chat:edit" scope. Without a
// client id, a validated token's identity is published for moderation.
awaitable<Status> run_twitch_session(const std::string& channel, const Credentials& credentials, const Links& links,
                                     ChatContext& ctx, const Timings& timings = {}, SendLedger* ledger = nullptr);

// The credentials for the next connection: those of the configuration in effect.
awaitable<Credentials> gather_twitch_credentials(AppState& state);

}  // namespace twitch

// The Twitch connector task (the connector loop with a fixed pause of
// `timings.reconnect_pause`); the credentials are gathered before every
// connection. Spawned once at start-up.
awaitable<void> run_twitch_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                     Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                     std::shared_ptr<AppState> state, twitch::Timings timings = {});

}  // namespace vantorel
