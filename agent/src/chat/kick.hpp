#pragma once
// The Kick connector: the chatroom lookup and the channel figures through the
// `curl` program, the Pusher WebSocket subscription of the chatroom, the
// mapping of its events onto the chat hub, and the task that keeps it all
// connected for the agent's life.
//
// Addresses: the channel API base is endpoint(Service::kick_web) and the
// Pusher base endpoint(Service::kick_pusher), unless KickOptions names them.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "chat/kick_events.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/process.hpp"  // exit_status_text, seconds_text
#include "infra/result.hpp"

namespace vantorel {

struct AppState;

// The Pusher application key of Kick's cluster.
inline constexpr std::string_view kKickPusherAppKey = "e5b1d7f02c9a84b63e1f";

// Pauses, periods and limits of the Kick connector.
struct KickTiming {
  std::chrono::milliseconds lookup_first_pause{2000};  // doubles after each failed lookup
  std::chrono::milliseconds lookup_max_pause{60000};
  std::uint32_t lookup_attempts = 10;
  std::chrono::milliseconds stats_period{30000};
  std::chrono::milliseconds reconnect_pause{5000};
  // A curl run that takes longer is killed and counts as failed.
  std::chrono::milliseconds curl_timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  // How long the first Pusher message is waited for before subscribing anyway.
  std::chrono::milliseconds greeting_timeout{10000};
  // A connection that stays silent this long (a ping at half of it
  // unanswered) is given up: Pusher's activity timeout (120 s) plus the 30 s
  // it allows for a pong.
  std::chrono::milliseconds silence_limit{150000};
};

struct KickOptions {
  KickTiming timing;
  // The curl program: a name looked up on the search path, or a path.
  std::string curl_program = "curl";
  std::string pusher_app_key = std::string(kKickPusherAppKey);
  // Base addresses; empty: the endpoints' values.
  std::string api_base;
  std::string pusher_base;
  // Told true once subscribed, false when the connection is gone.
  std::function<void(bool)> set_connected;
};

// The browser User-Agent header line curl sends.
inline constexpr std::string_view kKickUserAgentHeader =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// The chatroom number of `channel` from the channel API v1 document, with up
// to `lookup_attempts` curl runs and doubling pauses between failures.
awaitable<Result<std::uint64_t>> resolve_kick_chatroom(const std::string& channel, const KickOptions& options);

// Runs curl for one channel API document and parses its body as JSON.
awaitable<Result<nlohmann::json>> fetch_kick_channel(const std::string& url, const KickOptions& options);

// Keeps Kick's figures in the hub current from the v2 document: at once,
// then every stats_period, until a notice of `ctx`: the channel setting
// (logged), the agent stopping or the end of the session it runs beside.
awaitable<void> run_kick_stats(std::string channel, KickOptions options, ChatContext ctx);

// One connection attempt: lookup, poller, Pusher subscription, receive loop.
// Ends with success once receiving has begun; an error before that.
awaitable<Status> run_kick_session(const std::string& channel, const KickOptions& options, ChatContext& ctx);

// Maps one Pusher event and publishes it on the hub (with the event's log line).
void handle_kick_event(ChatHub& hub, std::string_view event_name, const nlohmann::json& data);
void publish_kick_chat_message(ChatHub& hub, const nlohmann::json& data);

// The connector task (the connector loop with a fixed pause): returns only
// when the agent stops. Unless `options` names its own, the connection flag
// goes to `state` (ChatPlatformIndex::kick); the task keeps no hold on the state.
awaitable<void> run_kick_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                   Watch<bool>::Receiver shutdown, std::shared_ptr<ChatHub> hub,
                                   std::shared_ptr<AppState> state, KickOptions options = {});

// Kick's broadcaster id as a number: ASCII digits with one optional leading
// "+", at most 2^64 - 1; none for anything else (empty, a sign alone, a
// minus sign, a blank, any other character).
std::optional<std::uint64_t> parse_kick_broadcaster_id(std::string_view text);

// Posts one chat line into the broadcaster's chat through Kick's public API
// (endpoint(Service::kick_api) + "/public/v1/chat") as the token's user. An
// error "kick API request failed: ..." when the request did not complete,
// "kick send failed (<status>): <body>" for an answer outside 200-299. The
// id Kick gave the line (its answer's "data"."message_id"), when it gave one.
awaitable<Result<std::optional<std::string>>> kick_send_chat_message(http::Client& client, const std::string& token,
                                                                     std::uint64_t broadcaster_id,
                                                                     const std::string& text);

// A duration in seconds for log lines: "2", "0.05".

}  // namespace vantorel
