#include "server/sse.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "infra/async_race.hpp"
#include "infra/spawn.hpp"
#include "model/event_payloads.hpp"
#include "model/json.hpp"
#include "model/live.hpp"
#include "server/live_sources.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"
#include "version.hpp"

namespace vantorel::server {

bool append_sse_frame(std::string& out, const SseEvent& event) {
  auto wire = event_wire(event);
  if (!wire) return false;
  out.append("event: ");
  out.append(wire->name);
  out.append("\ndata: ");
  append_event_data(out, wire->data);
  out.append("\n\n");
  return true;
}

std::optional<std::string> to_sse_event(const SseEvent& event) {
  std::string out;
  out.reserve(event.data.size() + 48);
  if (!append_sse_frame(out, event)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// GET /api/events

namespace {

// The state one open stream shares between its writer and its keep-alive
// ticker, both on the connection's strand. Each stream reads the bus through
// its own receiver: a cursor into the bus's ring of the last 256 events, so a
// client that does not keep up loses the oldest events and never holds up
// the publishers or the other clients.
//
// The writer waits on the bus alone (no race per event: the wait of a
// thousand streams for one event is a thousand plain waits). The ticker and
// the close call reach it by cancelling that wait, which they do only while
// it waits; all of them run on the connection's strand.
struct StreamClient {
  explicit StreamClient(asio::any_io_executor ex) : done(ex), timer(ex) {}
  Signal done;  // the writer or the ticker has finished
  asio::steady_timer timer;
  asio::cancellation_signal interrupt;  // bound to the writer: ends its wait on the bus
  std::chrono::steady_clock::time_point last_write;
  bool need_comment = false;
  bool stop = false;
  bool writer_waiting = false;  // the writer is in its wait on the bus
  bool poked = false;           // a wake-up came while the writer was busy
  bool writer_done = false;
  bool ticker_done = false;

  // Wakes the writer so that it looks at the flags. A wake-up that comes
  // while the writer is busy is kept until it waits again.
  void poke() {
    if (writer_waiting)
      interrupt.emit(asio::cancellation_type::terminal);
    else
      poked = true;
  }
};

void add_frame(std::string& out, std::string_view kind, const std::string& data) {
  if (data.empty()) return;
  out.append("event: ").append(kind).append("\ndata: ").append(data).append("\n\n");
}

using BusReceiver = Broadcast<SseEvent>::Receiver;

// What one write collects at most: a publisher as fast as the writer would
// otherwise keep it collecting without ever writing (and the write deadline
// could never drop a client that stopped reading).
constexpr std::size_t kMaxWriteBatch = 1 << 20;

// Writes every event the receiver yields, each wake-up's events (up to
// kMaxWriteBatch) as one write; comments when the ticker asks; ends when the
// bus closes, the peer goes or the server drains.
awaitable<void> write_events(std::shared_ptr<StreamClient> c, std::shared_ptr<BusReceiver> rx, StreamWriter& w) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string buf;
  bool closed = false;
  auto take = [&](Broadcast<SseEvent>::Item& item) {
    if (auto* ev = std::get_if<std::shared_ptr<const SseEvent>>(&item))
      append_sse_frame(buf, **ev);  // an event without a frame is skipped
    else if (std::holds_alternative<Broadcast<SseEvent>::Closed>(item))
      closed = true;
    // Lagged: the lost events are simply not written.
  };
  for (;;) {
    while (!closed && buf.size() < kMaxWriteBatch) {
      auto item = rx->try_recv();
      if (!item) break;
      take(*item);
    }
    if (buf.empty() && c->need_comment) buf = ":\n\n";
    c->need_comment = false;
    if (!buf.empty()) {
      const bool written = co_await w.write(buf);
      if (!written) break;
      buf.clear();
      c->last_write = std::chrono::steady_clock::now();
      continue;  // look again before waiting
    }
    if (closed || c->stop || w.closing()) break;
    if (c->poked) {
      c->poked = false;
      continue;
    }
    c->writer_waiting = true;
    co_await rx->ready();  // or interrupted by poke()
    c->writer_waiting = false;
    co_await asio::this_coro::reset_cancellation_state();
  }
}

// write_events with its wait bound to the client's interrupt.
awaitable<void> run_writer(std::shared_ptr<StreamClient> c, std::shared_ptr<BusReceiver> rx, StreamWriter& w) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(ex, write_events(c, rx, w), asio::bind_cancellation_slot(c->interrupt.slot(), use_awaitable));
}

awaitable<void> tick(std::shared_ptr<StreamClient> c, std::chrono::milliseconds period) {
  auto next = c->last_write + period;
  while (!c->stop) {
    c->timer.expires_at(next);
    co_await c->timer.async_wait(asio::as_tuple(use_awaitable));
    if (c->stop) break;
    auto now = std::chrono::steady_clock::now();
    if (now - c->last_write >= period) {
      c->need_comment = true;
      c->poke();
      next = now + period;
    } else {
      next = c->last_write + period;
    }
  }
  c->ticker_done = true;
  c->done.wake();
}

awaitable<Reply> stream_events(RequestContext& ctx) {
  auto state = ctx.state_ptr();
  std::string snapshot;
  snapshot.reserve(2048);

  add_frame(snapshot, "status", clip_engine_status_json(engine_status(*state)));
  add_frame(snapshot, "obs", obs_status_json(obs_snapshot(*state)));
  add_frame(snapshot, "health", std::string(R"({"status":"ok","version":")") + kVersion + "\"}");
  add_frame(snapshot, "channels", channels_json(*state));
  if (auto last = last_stream_stats_json(*state))
    add_frame(snapshot, "stream-stats", *last);
  else
    add_frame(snapshot, "stream-stats", co_await hub_stream_stats_json(*state));
  // From the live cell, not the table: connecting reads no table.
  if (auto overlay = state->overlay_settings.get().json) add_frame(snapshot, "overlay-config", *overlay);

  // Subscribed after the snapshot: what was published while it was built is not delivered.
  auto rx = std::make_shared<Broadcast<SseEvent>::Receiver>(state->event_bus.subscribe());
  auto period = ctx.server().options.sse_keepalive;

  Reply r(200);
  r.set_header("content-type", "text/event-stream");
  r.set_header("cache-control", "no-cache");
  r.set_stream([rx, period, snapshot = std::move(snapshot)](StreamWriter& w) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<StreamClient>(ex);
    const bool written = co_await w.write(snapshot);
    if (!written) co_return;
    c->last_write = std::chrono::steady_clock::now();
    w.on_close([c] {
      c->stop = true;
      c->poke();
    });
    spawn_detached(ex, run_writer(c, rx, w), log_job_failure("event stream writer"), nullptr, [c] {
      c->writer_done = true;
      c->done.wake();
    });
    spawn_detached(ex, "event stream keep-alive", tick(c, period));
    while (!c->writer_done) co_await c->done.wait();
    c->stop = true;
    c->timer.cancel();
    while (!c->ticker_done) co_await c->done.wait();
  });
  co_return r;
}

}  // namespace

RouteGroup event_stream_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/events", stream_events},
  };
  return {RouteOwner::core, rows};
}

}  // namespace vantorel::server
