#pragma once
// The relay link: one outbound WebSocket from the agent to the relay while
// relay credentials are known, at "<relay>/ws/relay/<code>" with
// "Authorization: Bearer <relay token>" (relay/link_url.hpp builds the
// address). Over it the relay asks the agent's API (relay/proxy.hpp), the
// agent mirrors every live event (relay/event_message.hpp), the relay hands
// over OAuth tokens (relay/oauth_completion.hpp) and other parts of the
// agent queue their own messages (AppState::relay_outbox).
//
// run_relay_client is the long-running task: it waits for credentials
// (the watch of relay_override), keeps one connection after another with a
// fixed pause between them, and starts over at once when the credentials are
// written again (every write counts, an equal value too). run_relay_session
// owns one connection: its message loop serves one item at a time, from
// the outgoing queue, the socket, the event bus and the shutdown flag,
// picking at random among those ready; a proxied request (a file stream
// included) runs to its end before the next item.
#include <chrono>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::relay {

struct RelayLinkTiming {
  // Between the end of one connection attempt and the next.
  std::chrono::milliseconds reconnect_pause{5000};
};

// Runs until the shutdown flag is raised (or its sender is gone).
awaitable<void> run_relay_client(std::shared_ptr<AppState> state,
                                 Watch<std::optional<RelayOverride>>::Receiver credentials,
                                 Watch<bool>::Receiver shutdown, RelayLinkTiming timing = {});

// One connection: success when an open connection ended (for any reason:
// the relay, the socket, the shutdown flag, or a pending change of
// `changes` when given), an error when it could not be opened (address,
// network, TLS, handshake).
//
// Nothing cancels a connection from outside: the WebSocket's operations
// are not safe to cancel midway, so the supervisor's orders (new
// credentials, shutdown) are items of the message loop and end it between
// two items, and a file stream between two pieces. An attempt still
// connecting ends with its connect time limit.
awaitable<Status> run_relay_session(std::shared_ptr<AppState> state, RelayOverride credentials,
                                    Watch<bool>::Receiver& shutdown,
                                    Watch<std::optional<RelayOverride>>::Receiver* changes = nullptr);

}  // namespace vantorel::relay
