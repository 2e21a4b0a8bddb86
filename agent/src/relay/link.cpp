#include "relay/link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <random>
#include <variant>

#include "core/task_spawner.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/websocket.hpp"
#include "model/json.hpp"
#include "relay/event_message.hpp"
#include "relay/link_url.hpp"
#include "relay/local_api.hpp"
#include "relay/oauth_completion.hpp"
#include "relay/proxy.hpp"

namespace vantorel::relay {

namespace link_detail {
namespace {

using nlohmann::json;
using Outbox = Queue<std::string>;
using Inbox = Queue<ws::Incoming>;
using BusReceiver = Broadcast<SseEvent>::Receiver;

// What one pass of the message loop serves.
struct Pass {
  enum class Source { outgoing, socket, event, shutdown } source;
  std::string text;                                     // outgoing
  ws::Incoming incoming;                                // socket
  std::optional<Broadcast<SseEvent>::Item> event = {};  // event, when taken already
};

// The state of one open connection.
struct Session {
  std::shared_ptr<AppState> state;
  std::unique_ptr<ws::Connection> ws;
  LocalApi local;
  BusReceiver events;
  Outbox::Sender outbox;
  Outbox::Receiver outgoing;
  Inbox::Receiver incoming;
  Watch<bool>::Receiver& shutdown;
  Watch<std::optional<RelayOverride>>::Receiver* changes;  // may be null
  std::minstd_rand random{std::random_device{}()};

  Session(std::shared_ptr<AppState> s, std::unique_ptr<ws::Connection> c, asio::any_io_executor ex,
          std::pair<Outbox::Sender, Outbox::Receiver> queue, Inbox::Receiver in, Watch<bool>::Receiver& stop,
          Watch<std::optional<RelayOverride>>::Receiver* credentials)
      : state(std::move(s)),
        ws(std::move(c)),
        local(ex, state->port),
        events(state->event_bus.subscribe()),
        outbox(std::move(queue.first)),
        outgoing(std::move(queue.second)),
        incoming(std::move(in)),
        shutdown(stop),
        changes(credentials) {}

  // The supervisor wants the connection gone.
  bool ordered_to_end() const {
    return change_pending(shutdown) || shutdown.borrow() || (changes && change_pending(*changes));
  }
};

// Moves what the socket yields into the session's inbox, which the message
// loop may race without losing a message; the end is handed on too. Waits
// once the socket has ended, until the message loop is done with it.
awaitable<void> pump_socket(ws::Connection& c, Inbox::Sender to) {
  for (;;) {
    ws::Incoming in = co_await c.read();
    const bool end = in.is_end();
    if (!co_await to.send(std::move(in))) break;
    if (end) break;
  }
  co_await wait_forever();
}

// An item that is there already, looked for in a random order; none when
// every source is empty.
std::optional<Pass> ready_item(Session& s) {
  std::array<int, 4> order{0, 1, 2, 3};
  std::shuffle(order.begin(), order.end(), s.random);
  for (int source : order) {
    switch (source) {
      case 0:
        if (auto text = s.outgoing.try_recv()) return Pass{Pass::Source::outgoing, std::move(*text), {}};
        break;
      case 1:
        if (auto in = s.incoming.try_recv()) return Pass{Pass::Source::socket, {}, std::move(*in)};
        break;
      case 2:
        if (auto item = s.events.try_recv()) return Pass{Pass::Source::event, {}, {}, std::move(*item)};
        break;
      default:
        if (s.ordered_to_end()) return Pass{Pass::Source::shutdown, {}, {}};
        break;
    }
  }
  return std::nullopt;
}

awaitable<Pass> wait_outgoing(Outbox::Receiver& rx) {
  auto text = co_await rx.recv();
  co_return Pass{Pass::Source::outgoing, text.value_or(std::string()), {}};
}
awaitable<Pass> wait_socket(Inbox::Receiver& rx) {
  auto in = co_await rx.recv();
  co_return Pass{Pass::Source::socket, {}, in.value_or(ws::Incoming{})};
}
awaitable<Pass> wait_event(BusReceiver& rx) {
  co_await rx.ready();
  co_return Pass{Pass::Source::event, {}, {}};
}
awaitable<Pass> wait_shutdown(Session& s) {
  if (s.changes)
    co_await until_change(s.shutdown, *s.changes);
  else
    co_await until_change(s.shutdown);
  co_return Pass{Pass::Source::shutdown, {}, {}};
}

awaitable<Pass> next_item(Session& s) {
  if (auto ready = ready_item(s)) co_return std::move(*ready);
  auto won =
      co_await (wait_outgoing(s.outgoing) || wait_socket(s.incoming) || wait_event(s.events) || wait_shutdown(s));
  co_return std::visit([](auto& p) -> Pass { return std::move(p); }, won);
}

awaitable<void> report_oauth_outcome(std::shared_ptr<AppState> state, OAuthTokens tokens, json echo,
                                     Outbox::Sender reply) {
  const std::string platform = tokens.platform;
  auto done = co_await complete_relay_oauth(*state, std::move(tokens));
  if (!done) log::error("[oauth] token handling failed: " + done.error().message);
  if (!reply.try_send(oauth_complete_message(echo, done.has_value())))
    log::warn("[relay] link closed before the OAuth outcome could be reported", {{"platform", platform}});
}

// One Text frame from the relay.
awaitable<void> dispatch(Session& s, const std::string& text) {
  auto parsed = model::parse_json(text);
  if (!parsed) co_return;  // not JSON: dropped
  const json& message = *parsed;
  const json* type = nullptr;
  if (message.is_object())
    if (auto it = message.find("type"); it != message.end() && it->is_string()) type = &*it;
  if (type && *type == "oauth_tokens") {
    // The outcome goes back once the completion has finished; the loop goes on meanwhile.
    json echo = json::object();
    if (auto it = message.find("platform"); it != message.end()) echo["platform"] = *it;
    if (auto it = message.find("state"); it != message.end()) echo["state"] = *it;
    spawn_job(*s.state, "relay oauth completion",
              report_oauth_outcome(s.state, read_oauth_tokens(message), std::move(echo), s.outbox));
    co_return;
  }
  if (type && *type == "oauth_refreshed") co_return;
  co_await proxy_relay_request(message, s.local, s.state->relay_proxy_token, *s.ws,
                               [&s] { return s.ordered_to_end(); });
}

// Serves items until the connection ends.
awaitable<void> message_loop(Session& s) {
  for (;;) {
    Pass item = co_await next_item(s);
    switch (item.source) {
      case Pass::Source::outgoing: {
        auto st = co_await s.ws->send_text(std::move(item.text));
        if (!st) co_return;
        break;
      }
      case Pass::Source::socket: {
        auto& in = item.incoming;
        if (in.kind == ws::Incoming::Kind::text) {
          co_await dispatch(s, in.data);
        } else if (in.kind == ws::Incoming::Kind::binary) {
          // Nothing the relay sends as binary means anything to the agent.
        } else {
          if (in.kind == ws::Incoming::Kind::error) log::warn("[relay] ws error: " + in.data);
          co_return;
        }
        break;
      }
      case Pass::Source::event: {
        auto got = item.event ? std::move(item.event) : s.events.try_recv();
        if (!got) break;
        if (auto* ev = std::get_if<std::shared_ptr<const SseEvent>>(&*got)) {
          if (auto text = relay_event_message(**ev)) {
            auto st = co_await s.ws->send_text(std::move(*text));
            if (!st) co_return;
          }
        } else if (auto* lag = std::get_if<Broadcast<SseEvent>::Lagged>(&*got)) {
          log::warn(fmt::format("[relay] SSE receiver lagged, dropped {} events", lag->skipped));
        } else {
          co_return;  // the bus closed
        }
        break;
      }
      case Pass::Source::shutdown: co_return;
    }
  }
}

enum class LoopEnd { shutdown, changed };

// The connection loop of one set of credentials: connections one after
// another, the pause between them; ends on shutdown or new credentials.
awaitable<LoopEnd> connection_loop(std::shared_ptr<AppState> state, const RelayOverride& creds,
                                   Watch<std::optional<RelayOverride>>::Receiver& credentials,
                                   Watch<bool>::Receiver& shutdown, std::chrono::milliseconds pause) {
  auto end = [&]() -> std::optional<LoopEnd> {
    if (change_pending(shutdown) || shutdown.borrow()) return LoopEnd::shutdown;
    if (change_pending(credentials)) return LoopEnd::changed;
    return std::nullopt;
  };
  for (;;) {
    if (auto e = end()) co_return *e;
    log::info(fmt::format("[relay] connecting to {}:{}", address_for_log(creds.url), creds.port));
    auto ended = co_await run_relay_session(state, creds, shutdown, &credentials);
    if (ended)
      log::info("[relay] disconnected, reconnecting...");
    else
      log::warn("[relay] connection error: " + ended.error().message);
    if (auto e = end()) co_return *e;
    co_await sleep_unless_change(pause, credentials, shutdown);
  }
}

}  // namespace
}  // namespace link_detail

using namespace link_detail;

awaitable<Status> run_relay_session(std::shared_ptr<AppState> state, RelayOverride creds,
                                    Watch<bool>::Receiver& shutdown,
                                    Watch<std::optional<RelayOverride>>::Receiver* changes) {
  auto address = link_address(creds.url, creds.code, creds.port);
  if (!address) co_return fail(address.error());
  log::info(
      "[relay] opening the link",
      {{"code", creds.code}, {"relay_token_present", !creds.token.empty()}, {"relay_token_len", creds.token.size()}});
  ws::ConnectOptions options;
  options.headers.push_back({"Authorization", "Bearer " + creds.token});
  auto conn = co_await ws::Connection::connect(address->url, std::move(options));
  if (!conn) co_return fail(conn.error());

  auto ex = co_await asio::this_coro::executor;
  auto [in_tx, in_rx] = Inbox::make(ex, 1);
  Session s(state, std::move(*conn), ex, Outbox::make(ex, 0), std::move(in_rx), shutdown, changes);
  state->relay_outbox.set(s.outbox);
  struct Unpublish {
    Session& s;
    ~Unpublish() {
      // Later messages (an OAuth outcome still on its way) find the queue closed.
      s.state->relay_outbox.set(std::nullopt);
      s.outbox.close();
    }
  } unpublish{s};
  // Connected: other parts of the agent may queue their messages from here on.
  log::info("[relay] connected");
  co_await (pump_socket(*s.ws, std::move(in_tx)) || message_loop(s));
  co_return Status{};
}

awaitable<void> run_relay_client(std::shared_ptr<AppState> state,
                                 Watch<std::optional<RelayOverride>>::Receiver credentials,
                                 Watch<bool>::Receiver shutdown, RelayLinkTiming timing) {
  for (;;) {
    if (shutdown.borrow() || shutdown.is_closed()) co_return;
    const std::optional<RelayOverride> creds = credentials.borrow_and_update();
    if (!creds) {
      co_await until_change(credentials, shutdown);
      if (take_change(shutdown) || shutdown.borrow()) co_return;
      continue;
    }
    log::info("[relay] starting relay client", {{"url", address_for_log(creds->url)}, {"code", creds->code}});
    const LoopEnd end = co_await connection_loop(state, *creds, credentials, shutdown, timing.reconnect_pause);
    if (end == LoopEnd::shutdown) co_return;
    log::info("[relay] config changed, restarting relay client");
  }
}

}  // namespace vantorel::relay
