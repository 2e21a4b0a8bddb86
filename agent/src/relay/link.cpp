#include "relay/link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <variant>
#include <vector>

#include "core/task_spawner.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/spawn.hpp"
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
using BusReceiver = Broadcast<SseEvent>::Receiver;

// Proxied requests answered side by side on one connection; the next ones
// wait their turn.
constexpr std::size_t kRequestsAtOnce = 8;
// Requests waiting their turn at most; a relay that sends more is answered
// 503 at once instead of growing the queue without end.
constexpr std::size_t kRequestsWaiting = 256;
// Forwarded events waiting for the socket; past that the event bus holds
// them (and reports what it had to drop).
constexpr std::size_t kEventBacklog = 256;
// File pieces that may wait for the socket before a stream waits for its own.
constexpr std::size_t kPiecesAhead = 2;
// Text messages written in a row while a file piece waits.
constexpr std::size_t kTextsBetweenPieces = 64;

// One piece of a file stream on its way to the socket.
struct PieceTurn {
  explicit PieceTurn(asio::any_io_executor ex) : written(ex) {}
  Signal written;  // woken once written, closed when the link is gone
  bool ok = false;
};

// The state of one open connection, shared with the proxied requests that
// run beside its loops (all on the connection's strand).
//
// One writer owns the socket's writes: Text messages (answers, events,
// queued messages) go first, a file piece between them, so events keep
// flowing while files stream; only a few pieces wait for the socket at a
// time. Any write that fails (or stalls past the write limit) ends the
// connection.
struct Link final : FrameSink, std::enable_shared_from_this<Link> {
  std::shared_ptr<AppState> state;
  std::unique_ptr<ws::Connection> ws;
  asio::any_io_executor ex;
  BusReceiver events;
  Outbox::Sender outbox;
  Outbox::Receiver outgoing;

  bool gone = false;
  struct Text {
    std::string message;
    bool event = false;
  };
  std::deque<Text> texts;
  struct Piece {
    std::string frame;
    bool text = false;  // a stream's Text message, in order with its pieces
    std::shared_ptr<PieceTurn> turn;
  };
  std::deque<Piece> pieces;
  std::size_t event_backlog = 0;
  Signal wake;  // the writer has something to write
  Signal room;  // the event backlog went down

  std::size_t running = 0;   // proxied requests being answered
  std::deque<json> waiting;  // and those waiting their turn
  std::vector<std::unique_ptr<LocalApi>> idle_apis;
  std::vector<LocalApi*> busy_apis;  // cut off when the link goes

  Link(std::shared_ptr<AppState> s, std::unique_ptr<ws::Connection> c, asio::any_io_executor e,
       std::pair<Outbox::Sender, Outbox::Receiver> queue)
      : state(std::move(s)),
        ws(std::move(c)),
        ex(e),
        events(state->event_bus.subscribe()),
        outbox(std::move(queue.first)),
        outgoing(std::move(queue.second)),
        wake(e),
        room(e) {}

  void text(std::string message) override { push_text(std::move(message), false); }

  void text_after_pieces(std::string message) override {
    if (gone) return;
    pieces.push_back({std::move(message), true, std::make_shared<PieceTurn>(ex)});
    wake.wake();
  }

  awaitable<bool> binary(std::string frame) override {
    if (gone) co_return false;
    auto turn = std::make_shared<PieceTurn>(ex);
    pieces.push_back({std::move(frame), false, turn});
    wake.wake();
    // The stream reads its next piece while this one waits for the socket,
    // as long as only a few wait.
    if (pieces.size() <= kPiecesAhead) co_return true;
    const bool written = co_await turn->written.wait();
    co_return written && turn->ok && !gone;
  }

  void push_text(std::string message, bool event) {
    if (gone) return;
    texts.push_back({std::move(message), event});
    if (event) ++event_backlog;
    wake.wake();
  }

  // Drops the connection where it stands: the socket is closed under a
  // write in progress, the local calls of the requests are cut off, and a
  // file that was streaming gets no end frame.
  void finish() {
    if (gone) return;
    gone = true;
    ws->abort();
    for (auto& piece : pieces) piece.turn->written.close();
    pieces.clear();
    texts.clear();
    waiting.clear();
    for (LocalApi* api : busy_apis) api->abort();
    room.close();
    wake.close();
  }

  std::unique_ptr<LocalApi> take_api() {
    std::unique_ptr<LocalApi> api;
    if (!idle_apis.empty()) {
      api = std::move(idle_apis.back());
      idle_apis.pop_back();
    } else {
      api = std::make_unique<LocalApi>(ex, state->port);
    }
    busy_apis.push_back(api.get());
    return api;
  }

  void give_back(std::unique_ptr<LocalApi> api) {
    std::erase(busy_apis, api.get());
    if (!gone) idle_apis.push_back(std::move(api));
  }
};

// Answers proxied requests one after another while others wait their turn.
awaitable<void> answer_requests(std::shared_ptr<Link> l, json message) {
  for (;;) {
    auto api = l->take_api();
    co_await proxy_relay_request(message, *api, l->state->relay_proxy_token, *l);
    l->give_back(std::move(api));
    if (l->gone || l->waiting.empty()) break;
    message = std::move(l->waiting.front());
    l->waiting.pop_front();
  }
  --l->running;
}

void start_request(Link& l, json message) {
  if (l.running >= kRequestsAtOnce) {
    if (l.waiting.size() >= kRequestsWaiting)
      l.text(busy_answer(message));
    else
      l.waiting.push_back(std::move(message));
    return;
  }
  ++l.running;
  spawn_detached(l.ex, "relay proxied request", answer_requests(l.shared_from_this(), std::move(message)));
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
void dispatch(Link& l, const std::string& text) {
  auto parsed = model::parse_json(text);
  if (!parsed) return;  // not JSON: dropped
  json& message = *parsed;
  const json* type = nullptr;
  if (message.is_object())
    if (auto it = message.find("type"); it != message.end() && it->is_string()) type = &*it;
  if (type && *type == "oauth_tokens") {
    // The outcome goes back once the completion has finished; the link goes on meanwhile.
    json echo = json::object();
    if (auto it = message.find("platform"); it != message.end()) echo["platform"] = *it;
    if (auto it = message.find("state"); it != message.end()) echo["state"] = *it;
    spawn_job(*l.state, "relay oauth completion",
              report_oauth_outcome(l.state, read_oauth_tokens(message), std::move(echo), l.outbox));
    return;
  }
  if (type && *type == "oauth_refreshed") return;
  start_request(l, std::move(message));
}

// What the relay sends, until the socket ends. Pings are answered by the
// WebSocket layer as they are read.
awaitable<void> read_socket(Link& l) {
  for (;;) {
    ws::Incoming in = co_await l.ws->read();
    if (in.kind == ws::Incoming::Kind::text) {
      dispatch(l, in.data);
    } else if (in.kind == ws::Incoming::Kind::binary) {
      // Nothing the relay sends as binary means anything to the agent.
    } else {
      if (in.kind == ws::Incoming::Kind::error) log::warn("[relay] ws error: " + in.data);
      co_return;
    }
  }
}

awaitable<void> write_socket(Link& l) {
  std::size_t texts_in_a_row = 0;
  for (;;) {
    if (!l.texts.empty() && (l.pieces.empty() || texts_in_a_row < kTextsBetweenPieces)) {
      Link::Text t = std::move(l.texts.front());
      l.texts.pop_front();
      if (t.event) {
        --l.event_backlog;
        l.room.wake();
      }
      ++texts_in_a_row;
      auto st = co_await l.ws->send_text(std::move(t.message));
      if (!st) {
        log::warn("[relay] writing to the relay failed: " + st.error().message);
        co_return;
      }
      continue;
    }
    if (!l.pieces.empty()) {
      Link::Piece piece = std::move(l.pieces.front());
      l.pieces.pop_front();
      texts_in_a_row = 0;
      Status st;
      if (piece.text)
        st = co_await l.ws->send_text(std::move(piece.frame));
      else
        st = co_await l.ws->send_binary(std::move(piece.frame));
      piece.turn->ok = st.has_value();
      piece.turn->written.wake();
      if (!st) {
        log::warn("[relay] writing to the relay failed: " + st.error().message);
        co_return;
      }
      continue;
    }
    if (!co_await l.wake.wait()) co_return;
  }
}

// The event mirror: every event as it is published, unless the socket is
// too far behind; then the bus keeps them, and what it had to drop is
// reported to the relay.
awaitable<void> forward_events(Link& l) {
  for (;;) {
    while (l.event_backlog >= kEventBacklog)
      if (!co_await l.room.wait()) co_return;
    auto item = co_await l.events.recv();
    if (auto* ev = std::get_if<std::shared_ptr<const SseEvent>>(&item)) {
      if (auto text = relay_event_message(**ev)) l.push_text(std::move(*text), true);
    } else if (auto* lag = std::get_if<Broadcast<SseEvent>::Lagged>(&item)) {
      log::warn(fmt::format("[relay] SSE receiver lagged, dropped {} events", lag->skipped));
      l.push_text(fmt::format("{{\"lost\":{},\"type\":\"lag\"}}", lag->skipped), false);
    } else {
      co_return;  // the bus closed
    }
  }
}

// Messages other parts of the agent queued for the relay.
awaitable<void> forward_outbox(Link& l) {
  for (;;) {
    auto text = co_await l.outgoing.recv();
    if (!text) co_await wait_forever();
    l.push_text(std::move(*text), false);
  }
}

// Until the supervisor wants the connection gone.
awaitable<void> wait_orders(Watch<bool>::Receiver& shutdown, Watch<std::optional<RelayOverride>>::Receiver* changes) {
  if (shutdown.borrow()) co_return;
  if (changes)
    co_await until_change(shutdown, *changes);
  else
    co_await until_change(shutdown);
}

// Runs `part` of the connection; whichever part ends first drops the
// connection at once, so that the others (a write to a relay that stopped
// reading among them) end too.
awaitable<void> until_done(Link& l, awaitable<void> part) {
  co_await std::move(part);
  l.finish();
}

// One connection attempt, which its session may stop waiting for.
struct ConnectAttempt {
  explicit ConnectAttempt(asio::any_io_executor ex) : done(ex) {}
  std::optional<Result<std::unique_ptr<ws::Connection>>> result;
  Signal done;
};

awaitable<void> connect_attempt(std::shared_ptr<ConnectAttempt> attempt, std::string url, ws::ConnectOptions options) {
  attempt->result = co_await ws::Connection::connect(std::move(url), std::move(options));
  attempt->done.wake();
}

enum class LoopEnd { shutdown, changed };

// The connection loop of one set of credentials: connections one after
// another, the pause between them; ends on shutdown or new credentials.
// A relay that refuses the credentials is asked again after a pause that
// doubles each time (up to a ceiling), and says so once, not on every try.
awaitable<LoopEnd> connection_loop(std::shared_ptr<AppState> state, const RelayOverride& creds,
                                   Watch<std::optional<RelayOverride>>::Receiver& credentials,
                                   Watch<bool>::Receiver& shutdown, const RelayLinkTiming& timing) {
  auto end = [&]() -> std::optional<LoopEnd> {
    if (change_pending(shutdown) || shutdown.borrow()) return LoopEnd::shutdown;
    if (change_pending(credentials)) return LoopEnd::changed;
    return std::nullopt;
  };
  bool refused = false;
  std::chrono::milliseconds pause = timing.reconnect_pause;
  for (;;) {
    if (auto e = end()) co_return *e;
    log::info(fmt::format("[relay] connecting to {}:{}", address_for_log(creds.url), creds.port));
    auto opened = [&] {
      if (refused) log::info("[relay] the relay accepts the credentials again");
      refused = false;
      pause = timing.reconnect_pause;
    };
    auto ended = co_await run_relay_session(state, creds, shutdown, &credentials, timing, opened);
    if (ended) {
      log::info("[relay] disconnected, reconnecting...");
    } else if (ended.error().kind == ErrorKind::Forbidden) {
      if (!refused) {
        log::warn("[relay] connection error: " + ended.error().message +
                  " (the relay refuses the credentials; asking again less and less often)");
      } else {
        log::debug("[relay] connection error: " + ended.error().message);
        pause = std::min(pause * 2, std::max(timing.refused_pause_max, timing.reconnect_pause));
      }
      refused = true;
    } else {
      log::warn("[relay] connection error: " + ended.error().message);
      pause = timing.reconnect_pause;
    }
    if (auto e = end()) co_return *e;
    co_await sleep_unless_change(pause, credentials, shutdown);
  }
}

}  // namespace
}  // namespace link_detail

using namespace link_detail;

awaitable<Status> run_relay_session(std::shared_ptr<AppState> state, RelayOverride creds,
                                    Watch<bool>::Receiver& shutdown,
                                    Watch<std::optional<RelayOverride>>::Receiver* changes, RelayLinkTiming timing,
                                    std::function<void()> on_open) {
  auto address = link_address(creds.url, creds.code, creds.port);
  if (!address) co_return fail(address.error());
  log::info(
      "[relay] opening the link",
      {{"code", creds.code}, {"relay_token_present", !creds.token.empty()}, {"relay_token_len", creds.token.size()}});
  ws::ConnectOptions options;
  options.headers.push_back({"Authorization", "Bearer " + creds.token});
  options.write_timeout = timing.write_limit;
  // The attempt runs on its own, so that the supervisor's orders need not
  // wait for it: an abandoned one drops its connection should it open.
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<ConnectAttempt>(ex);
  spawn_detached(ex, "relay connect", connect_attempt(attempt, address->url, std::move(options)));
  std::optional<bool> waited;
  if (changes)
    waited = co_await unless_change(attempt->done.wait(), shutdown, *changes);
  else
    waited = co_await unless_change(attempt->done.wait(), shutdown);
  if (!waited || !attempt->result) co_return Status{};  // abandoned on the supervisor's order
  auto conn = std::move(*attempt->result);
  if (!conn) co_return fail(conn.error());

  auto link = std::make_shared<Link>(state, std::move(*conn), ex, Outbox::make(ex, 0));
  Link& l = *link;
  state->relay_outbox.set(l.outbox);
  struct Unpublish {
    Link& l;
    ~Unpublish() {
      // Later messages (an OAuth outcome still on its way) find the queue closed.
      l.state->relay_outbox.set(std::nullopt);
      l.outbox.close();
      l.finish();
    }
  } unpublish{l};
  // Connected: other parts of the agent may queue their messages from here on.
  log::info("[relay] connected");
  if (on_open) on_open();
  co_await (until_done(l, read_socket(l)) || until_done(l, write_socket(l)) || until_done(l, forward_events(l)) ||
            until_done(l, forward_outbox(l)) || until_done(l, wait_orders(shutdown, changes)));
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
    const LoopEnd end = co_await connection_loop(state, *creds, credentials, shutdown, timing);
    if (end == LoopEnd::shutdown) co_return;
    log::info("[relay] config changed, restarting relay client");
  }
}

}  // namespace vantorel::relay
