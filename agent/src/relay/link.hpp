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
// pause between them, and starts over at once when the credentials are
// written again (every write counts, an equal value too). A relay that
// refuses the credentials (401 or 403 at the handshake) is asked again after
// a pause that doubles up to a ceiling, with one warning for the refusal and
// one line when it accepts them again.
//
// run_relay_session owns one connection. Its parts run side by side: the
// reader hands each relay message on (proxied requests start at once, up to
// eight at a time, the rest wait their turn), one writer owns the socket
// (Text messages first, file pieces between them, so events keep flowing
// while files stream), the event mirror and the queued messages feed the
// writer, and the supervisor's orders (new credentials, unlink, shutdown)
// end it whatever it is doing. Every write has a time limit; a relay that
// stops reading is dropped. When the socket cannot keep up with the events,
// the bus drops the oldest and the relay is told how many:
// {"lost":N,"type":"lag"}.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::relay {

struct RelayLinkTiming {
  // Between the end of one connection attempt and the next.
  std::chrono::milliseconds reconnect_pause{5000};
  // The longest pause between attempts the relay refuses.
  std::chrono::milliseconds refused_pause_max{std::chrono::minutes(5)};
  // A write that has not gone out after this long drops the connection.
  std::chrono::milliseconds write_limit{30000};
};

// Runs until the shutdown flag is raised (or its sender is gone).
awaitable<void> run_relay_client(std::shared_ptr<AppState> state,
                                 Watch<std::optional<RelayOverride>>::Receiver credentials,
                                 Watch<bool>::Receiver shutdown, RelayLinkTiming timing = {});

// One connection: success when an open connection ended (for any reason:
// the relay, the socket, a write past its limit, the shutdown flag, or a
// pending change of `changes` when given), an error when it could not be
// opened (address, network, TLS, handshake; a refused handshake has the
// kind Forbidden). The supervisor's orders end it at once, an attempt still
// connecting too: the socket is closed under whatever it is doing and the
// proxied requests are cut off.
// `on_open` runs once the handshake succeeded.
awaitable<Status> run_relay_session(std::shared_ptr<AppState> state, RelayOverride credentials,
                                    Watch<bool>::Receiver& shutdown,
                                    Watch<std::optional<RelayOverride>>::Receiver* changes = nullptr,
                                    RelayLinkTiming timing = {}, std::function<void()> on_open = {});

}  // namespace vantorel::relay
