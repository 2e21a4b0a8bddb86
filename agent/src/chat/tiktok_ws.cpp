/*
 * Follows one live room over a WebSocket: it asks a signer over HTTP for an address and cookies,
 * connects, enters the room and passes decoded events to a sink until the connection ends. While
 * it runs, a reader handles and acknowledges frames, and a keeper sends heartbeats and watches for
 * stop and cancellation. The two share the connection and a small locked record of why the keeper
 * ended it. Cancellation ends the run with success and no disconnected event.
 */
#include "chat/tiktok_ws.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>

#include <mutex>

#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/websocket.hpp"
#include "model/json_read.hpp"

namespace vantorel {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The reader's view of the signer's answer.
struct SignerReplyRecord {
  std::optional<std::string> ws_url;
  std::string cookies;
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "SignerReply";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("ws_url", &SignerReplyRecord::ws_url),
                            model::defaulted("cookies", &SignerReplyRecord::cookies),
                            model::field("error", &SignerReplyRecord::error)};
  }
};

// Asked before formatting, so frames cost no string building while tracing is off.
bool trace_on() { return spdlog::default_logger_raw()->should_log(spdlog::level::trace); }
void trace(std::string_view msg) { log::write(spdlog::level::trace, msg, {}); }

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Why the running connection ends, as set by the keeper task.
enum class EndReason { none, heartbeat_failed, stopped, cancelled };

// Why the keeper ended the connection; the reader reads it after each frame.
struct Keeper {
  std::mutex m;
  EndReason reason = EndReason::none;
  void set(EndReason r) {
    std::lock_guard lk(m);
    // The first reason stays; later calls change nothing.
    if (reason == EndReason::none) reason = r;
  }
  EndReason get() {
    std::lock_guard lk(m);
    return reason;
  }
};

awaitable<void> keep_alive(ws::Connection& conn, Watch<bool>::Receiver& stop, WebcastCancel& cancel, Keeper& keeper,
                           milliseconds period) {
  // The first heartbeat goes out one period after entering the room; a late
  // one is sent at once.
  auto cancelled = cancel.subscribe();
  auto next = steady_clock::now() + period;
  const std::string heartbeat = as_string(tiktok::encode_push_frame("hb", {}));
  for (;;) {
    const auto left = std::max<steady_clock::duration>(next - steady_clock::now(), steady_clock::duration::zero());
    const bool due = co_await sleep_unless_change(left, stop, cancelled);
    // Tested before `stop`: when both are set, no close frame is sent and the run counts as
    // cancelled.
    if (cancel.cancelled()) {
      keeper.set(EndReason::cancelled);
      co_return;
    }
    if (take_change(stop)) {
      log::info("[tiktok-ws] shutdown received");
      // Set before the close is awaited, because the reader may wake during it and must find the
      // reason already there.
      keeper.set(EndReason::stopped);
      co_await conn.close(0, std::string());  // a close frame without a status
      co_return;
    }
    // An early wake-up that is neither case goes round again; `next` is unchanged, so the new wait
    // covers just the time left.
    if (!due) continue;
    const auto sent = co_await conn.send_binary(heartbeat);
    if (!sent) {
      log::warn("[tiktok-ws] failed to send heartbeat");
      keeper.set(EndReason::heartbeat_failed);
      co_return;
    }
    // Counted from the old deadline, not from now, so delays do not add up: with a period of 10 s,
    // a heartbeat sent at 12 s is followed by one at 20 s. After a long stall the overdue ones go
    // out back to back.
    next += period;
  }
}

}  // namespace

Result<SignerReply> parse_signer_reply(std::string_view text) {
  auto r = model::read_json<SignerReplyRecord>(text);
  if (!r) return fail(r.error().message);
  return SignerReply{std::move(r->ws_url), std::move(r->cookies), std::move(r->error)};
}

// The fixed pair comes first: "a=1" gives "tt-target-idc=useast5; a=1", and no cookies give the
// pair alone.
std::string webcast_cookie_header(std::string_view cookies) {
  std::string h = "tt-target-idc=useast5";
  if (!cookies.empty()) h.append("; ").append(cookies);
  return h;
}

awaitable<Status> run_tiktok_webcast(std::string signer_base, std::string room_id, std::string unique_id,
                                     Watch<bool>::Receiver stop, std::shared_ptr<http::Client> client,
                                     TikTokEventSink events, std::shared_ptr<WebcastCancel> cancel,
                                     TikTokWebcastOptions o) {
  // Ask the signer for the signed connection address.
  http::Request req;
  req.method = "POST";
  req.url = signer_base + "/sign";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"unique_id", unique_id}, {"room_id", room_id}}.dump();
  req.timeout = o.signer_timeout;
  req.follow_redirects = false;
  req.cancel = cancel->http_flag();
  auto answer = co_await client->send(std::move(req));
  // Comes before the error test, so a request that failed because of the cancellation still ends
  // as success.
  if (cancel->cancelled()) co_return Status{};
  if (!answer) co_return fail(answer.error());

  // The HTTP status does not decide anything; an error answer with a readable body is reported
  // through its `error` field.
  auto reply = parse_signer_reply(answer->body);
  if (!reply) {
    // The body can hold the signed address and cookies: only its size is logged.
    log::warn(fmt::format("[tiktok-ws] signer response (status={}): {} bytes", http::status_text(answer->status),
                          answer->body.size()));
    co_return fail("signer JSON parse error: " + reply.error().message);
  }
  // An `error` wins over a `ws_url` when the answer has both, and even an empty error text counts.
  if (reply->error) co_return fail("signer returned error: " + *reply->error);
  if (!reply->ws_url) co_return fail("signer returned no ws_url");

  // Connect.
  const std::string cookie = webcast_cookie_header(reply->cookies);
  // The cookies come from the signer's answer, and a CR or LF in them would start a new header
  // line. The cast matters where char is signed: byte 0x80 would be -128 and be refused as below
  // 0x20.
  for (char c : cookie) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) co_return fail("invalid HTTP header value for Cookie");
  }
  log::info("[tiktok-ws] connecting to WebSocket for room " + room_id);
  log::debug(fmt::format("[tiktok-ws] ws url length: {} chars", reply->ws_url->size()));
  ws::ConnectOptions co;
  co.headers = {{"User-Agent", std::string(kTikTokWsUserAgent)}, {"Cookie", cookie}, {"Origin", o.origin}};
  co.connect_timeout = o.connect_timeout;
  co.idle_timeout = o.silence_limit;
  // Never below 1 MiB: a `max_inflated` of 65536 still gives 1048576.
  co.max_message_bytes = std::max<std::size_t>(o.max_inflated, 1u << 20);
  auto connected = co_await ws::Connection::connect(*reply->ws_url, std::move(co));
  if (cancel->cancelled()) co_return Status{};
  if (!connected) {
    log::warn("[tiktok-ws] connect_async failed: " + connected.error().message);
    co_return fail(connected.error());
  }
  // Refers into `connected`, which must therefore live until both tasks are done.
  ws::Connection& conn = **connected;

  // Enter the room.
  log::info("[tiktok-ws] connected to room " + room_id);
  if (auto sent = co_await conn.send_binary(as_string(tiktok::encode_enter_room(room_id))); !sent)
    co_return fail("failed to send im_enter_room: " + sent.error().message);
  log::debug("[tiktok-ws] sent im_enter_room for room " + room_id);
  if (cancel->cancelled()) co_return Status{};
  // Failures before this point are returned as errors and the sink hears nothing, so a
  // disconnected event always follows a connected one.
  TikTokEvent connected_event = tiktok::TikTokConnected{};
  co_await events(std::move(connected_event));

  // Running: the keeper sends heartbeats and watches the stop signal and the
  // cancellation while the reader reads and handles frames; whichever ends
  // first ends the other.
  stop.borrow_and_update();
  Keeper keeper;
  // Kept in a named variable because the coroutine reaches its captures through this object, which
  // must outlive the wait below.
  auto read_frames = [&]() -> awaitable<void> {
    std::string last_internal_ext;
    for (;;) {
      ws::Incoming in = co_await conn.read();
      // Tested before the result is looked at, so an ending caused by the keeper is not logged as
      // a closed or broken connection. A frame that arrived at that moment is dropped.
      if (keeper.get() != EndReason::none || cancel->cancelled()) co_return;
      if (in.kind == ws::Incoming::Kind::closed || in.kind == ws::Incoming::Kind::ended) {
        log::info("[tiktok-ws] connection closed");
        co_return;
      }
      if (in.kind == ws::Incoming::Kind::error) {
        log::warn("[tiktok-ws] ws error: " + in.data);
        co_return;
      }
      if (in.kind != ws::Incoming::Kind::binary) continue;

      if (trace_on()) trace(fmt::format("[tiktok-ws] binary frame: {} bytes", in.data.size()));
      auto out = tiktok::process_webcast_frame(tiktok::as_bytes(in.data), last_internal_ext, o.max_inflated);
      if (out.envelope && trace_on())
        trace(fmt::format("[tiktok-ws] push_frame: encoding={:?}, type={:?}, payload_len={}",
                          out.envelope->payload_encoding, out.envelope->payload_type, out.envelope->payload_len));
      // A bad frame costs only itself: no ack, no events, and reading goes on.
      if (out.error) {
        log::warn("[tiktok-ws] frame error: " + *out.error);
        continue;
      }
      // Sent before the events, so a slow sink does not delay it. If sending fails, the events are
      // still delivered.
      if (out.send_ack) {
        auto sent =
            co_await conn.send_binary(as_string(tiktok::encode_push_frame("ack", tiktok::as_bytes(last_internal_ext))));
        if (!sent) log::warn("[tiktok-ws] failed to send ACK: " + sent.error().message);
      }
      for (auto& ev : out.events) {
        // The sink may take long, and cancellation can come meanwhile, so it is tested before each
        // event.
        if (cancel->cancelled()) co_return;
        co_await events(std::move(ev));
      }
      if (cancel->cancelled()) co_return;
    }
  };
  co_await (read_frames() || keep_alive(conn, stop, *cancel, keeper, o.heartbeat_period));
  if (cancel->cancelled() || keeper.get() == EndReason::cancelled) co_return Status{};
  // A stop, a failed heartbeat and a lost connection all arrive here and return success; the
  // caller learns of the ending from this event, not from the status.
  TikTokEvent disconnected_event = tiktok::TikTokDisconnected{};
  co_await events(std::move(disconnected_event));
  co_return Status{};
}

}  // namespace vantorel
