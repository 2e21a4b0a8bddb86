#include "obs/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/websocket.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace {

using nlohmann::json;

// A debug rendering of what arrived in place of an expected message.
std::string describe_incoming(const ws::Incoming& in) {
  switch (in.kind) {
    case ws::Incoming::Kind::text: return fmt::format("Text({:?})", in.data);
    case ws::Incoming::Kind::binary: return fmt::format("Binary({} bytes)", in.data.size());
    case ws::Incoming::Kind::closed: return "Close(" + ws::describe_close(in.close) + ")";
    case ws::Incoming::Kind::ended: return "None";
    case ws::Incoming::Kind::error: return fmt::format("Error({:?})", in.data);
  }
  return "None";
}

// Reads the next item unless the shutdown signal changes first (none then).
awaitable<std::optional<ws::Incoming>> read_or_shutdown(ws::Connection& conn, Watch<bool>::Receiver& shutdown) {
  co_return co_await unless_change(conn.read(), shutdown);
}

// Parses `text` as JSON, nesting bounded like every peer message; an error
// carrying the parser's text.
Result<json> parse_json(const std::string& text) {
  auto j = model::parse_json(text);
  if (!j) return fail(j.error().message);
  return std::move(*j);
}

std::optional<json> try_parse(const std::string& text) {
  auto j = model::parse_json(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

awaitable<void> send_event(ObsEventSender& events, ObsEvent ev) { (void)co_await events.send(std::move(ev)); }

// What a failed send leaves to report. A server that closes or drops the
// connection while a send is under way makes that send fail (as cancelled,
// or as a write error), even when its bytes went out; the read side then
// holds what the server actually did: its close frame with the reason, or
// the end of the stream. A write fails only once the stream has ended or
// failed, which ends the read as well, so this does not wait for long.
// Messages still queued before the end are passed over. None when the
// shutdown signal changes first.
awaitable<std::optional<ws::Incoming>> end_after_failed_send(ws::Connection& conn, Watch<bool>::Receiver& shutdown) {
  for (;;) {
    auto in = co_await read_or_shutdown(conn, shutdown);
    if (!in || in->is_end()) co_return in;
  }
}

// The error of a run whose connection ended during the state query.
std::string state_query_end(const ws::Incoming& end) {
  if (end.kind == ws::Incoming::Kind::error) return "OBS ws error during state query: " + end.data;
  return "OBS disconnected during state query";
}

}  // namespace

awaitable<Status> run_obs_client(std::string host, std::uint16_t port, std::optional<std::string> password,
                                 ObsEventSender& events, Watch<bool>::Receiver& shutdown,
                                 ObsSettingsReceiver& settings) {
  auto connected = co_await ws::Connection::connect(fmt::format("ws://{}:{}", host, port));
  if (!connected) co_return fail(connected.error());
  ws::Connection& conn = **connected;

  // Hello. The waits before the state query watch only the shutdown signal,
  // so an OBS that accepts and never answers cannot hold the agent's exit.
  auto hello_in = co_await read_or_shutdown(conn, shutdown);
  if (!hello_in) {
    take_change(shutdown);
    co_return Status{};
  }
  if (hello_in->kind != ws::Incoming::Kind::text) co_return fail("expected Hello message");
  auto hello = parse_json(hello_in->data);
  if (!hello) co_return fail(hello.error());
  auto auth = hello_authentication(*hello, password);
  if (!auth) co_return fail(auth.error());

  // Identified, or the end the server made of the connection when the
  // Identify could not be sent.
  std::optional<ws::Incoming> reply;
  if (auto sent = co_await conn.send_text(identify_message(*auth)); sent)
    reply = co_await read_or_shutdown(conn, shutdown);
  else
    reply = co_await end_after_failed_send(conn, shutdown);
  if (!reply) {
    take_change(shutdown);
    co_return Status{};
  }
  if (reply->kind == ws::Incoming::Kind::text) {
    auto identified = parse_json(reply->data);
    if (!identified) co_return fail(identified.error());
    if (!has_op(*identified, 2)) co_return fail("expected Identified (op=2), got: " + reply->data);
  } else if (reply->kind == ws::Incoming::Kind::closed) {
    co_return fail("OBS closed connection after Identify: " + (reply->close ? reply->close->reason : std::string()));
  } else {
    co_return fail("unexpected response after Identify: " + describe_incoming(*reply));
  }
  log::info("[obs] identified successfully");
  {
    ObsEvent ev_1 = ObsEvent::of(ObsEvent::Kind::connected);
    co_await send_event(events, std::move(ev_1));
  }

  // The state query.
  const std::vector<std::string> requests = state_request_messages();
  for (const std::string& request : requests) {
    if (auto sent = co_await conn.send_text(request); sent) continue;
    auto end = co_await end_after_failed_send(conn, shutdown);
    if (!end) {
      take_change(shutdown);
      co_return Status{};
    }
    co_return fail(state_query_end(*end));
  }
  StateQuery query;
  while (query.pending_responses > 0) {
    auto in = co_await unless_change(conn.read(), shutdown, settings);
    if (!in) {
      if (take_change(shutdown)) co_return Status{};
      take_change(settings);
      co_return fail("OBS config changed, reconnecting");
    }
    switch (in->kind) {
      case ws::Incoming::Kind::closed:
      case ws::Incoming::Kind::ended:
      case ws::Incoming::Kind::error: co_return fail(state_query_end(*in));
      case ws::Incoming::Kind::binary: continue;
      case ws::Incoming::Kind::text: break;
    }
    auto msg = try_parse(in->data);
    if (!msg) continue;
    if (has_op(*msg, 5)) {
      co_await handle_obs_event(*msg, events);
    } else if (has_op(*msg, 7)) {
      std::vector<ObsEvent> produced = apply_state_response(query, *msg);
      for (ObsEvent& ev : produced) {
        if (ev.kind == ObsEvent::Kind::streaming_started) log::info("[obs] already streaming — recovering state");
        co_await send_event(events, std::move(ev));
      }
    }
  }

  // Recovery of a recording that was already running.
  if (query.recording_at_connect) {
    std::optional<std::string> path;
    if (query.record_directory) path = find_newest_recording(*query.record_directory);
    log::info("[obs] already recording — recovering state",
              {{"path", fmt::format("{:?}", path.value_or(""))},
               {"dir", query.record_directory ? fmt::format("Some({:?})", *query.record_directory) : "None"}});
    {
      ObsEvent ev_2 = ObsEvent::recording(ObsEvent::Kind::recording_started, path.value_or(""));
      co_await send_event(events, std::move(ev_2));
    }
  }
  {
    ObsEvent ev_3 = ObsEvent::of(ObsEvent::Kind::state_query_complete);
    co_await send_event(events, std::move(ev_3));
  }

  // The event loop.
  for (;;) {
    auto in = co_await unless_change(conn.read(), shutdown, settings);
    if (!in) {
      if (take_change(shutdown)) co_return Status{};
      take_change(settings);
      log::info("[obs] config changed, disconnecting to reconnect");
      co_return Status{};
    }
    switch (in->kind) {
      case ws::Incoming::Kind::closed:
      case ws::Incoming::Kind::ended: co_return Status{};
      case ws::Incoming::Kind::error: log::warn(fmt::format("[obs] ws error: {}", in->data)); co_return Status{};
      case ws::Incoming::Kind::binary: continue;
      case ws::Incoming::Kind::text: break;
    }
    if (auto msg = try_parse(in->data)) co_await handle_obs_event(*msg, events);
  }
  // The connection is dropped without a close frame when `conn` goes.
}

awaitable<void> run_obs_task(ObsSettingsReceiver settings, ObsEventSender events, Watch<bool>::Receiver shutdown,
                             ObsTaskTiming timing) {
  settings.borrow_and_update();
  shutdown.borrow_and_update();
  for (;;) {
    const ObsConnectionSettings current = settings.borrow();
    log::info(fmt::format("[obs] connecting to {}:{}", current.host, current.port));
    Status ended = co_await run_obs_client(current.host, current.port, current.password, events, shutdown, settings);
    if (ended)
      log::info("[obs] disconnected, reconnecting...");
    else
      log::warn(fmt::format("[obs] connection error: {}", ended.error().message));
    {
      ObsEvent ev_4 = ObsEvent::of(ObsEvent::Kind::disconnected);
      co_await send_event(events, std::move(ev_4));
    }
    if (shutdown.borrow()) co_return;

    const bool elapsed = co_await sleep_unless_change(timing.reconnect_pause, shutdown, settings);
    if (elapsed) continue;
    if (take_change(shutdown)) co_return;
    if (take_change(settings)) log::info("[obs] config changed, reconnecting immediately");
  }
}

std::optional<ObsChange> obs_status_change(const ObsEvent& event) {
  using K = ObsEvent::Kind;
  using C = ObsChange::Kind;
  switch (event.kind) {
    case K::connected: return ObsChange{.kind = C::connected};
    case K::disconnected: return ObsChange{.kind = C::disconnected};
    case K::recording_started: return ObsChange{.kind = C::recording, .active = true};
    case K::recording_stopped: return ObsChange{.kind = C::recording, .active = false};
    case K::streaming_started: return ObsChange{.kind = C::streaming, .active = true};
    case K::streaming_stopped: return ObsChange{.kind = C::streaming, .active = false};
    case K::scene_changed: return ObsChange{.kind = C::scene_changed, .scene = event.scene_name};
    case K::canvas_size: return ObsChange{.kind = C::video_settings, .width = event.width, .height = event.height};
    case K::input_levels:
    case K::state_query_complete: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vantorel
