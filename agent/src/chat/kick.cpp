/*
 * Keeps the agent joined to one Kick channel's chat, and posts chat lines through a separate call.
 * The connector task runs sessions through KickConnector. Each session asks a curl child process
 * for the channel document to learn the chatroom number, starts a statistics poller beside itself,
 * then subscribes over a Pusher WebSocket and turns incoming events into hub records. The lookup
 * has to come first because the subscription names the chatroom by number. Sessions and poller
 * share the ChatContext's hub and watch its notices, which is how a changed channel or a stopping
 * agent ends them.
 */
#include "chat/kick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "chat/channel_name.hpp"
#include "chat/platform_answer.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/async_race.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/redactor.hpp"
#include "infra/websocket.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"

namespace vantorel {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Documents larger than this are cut (channel documents are a few KiB).
constexpr std::size_t kMaxDocumentBytes = std::size_t{8} << 20;

std::string api_base(const KickOptions& o) { return o.api_base.empty() ? endpoint(Service::kick_web) : o.api_base; }
std::string pusher_base(const KickOptions& o) {
  return o.pusher_base.empty() ? endpoint(Service::kick_pusher) : o.pusher_base;
}

std::string pusher_url(const KickOptions& o) {
  return pusher_base(o) + "/app/" + o.pusher_app_key + "?protocol=7&client=js&version=8.4.0-rc2&flash=false";
}

// Doubled braces are fmt's escape for literal ones; only the single pair takes the number, so 123
// subscribes to "chatrooms.123.v2".
std::string subscribe_message(std::uint64_t chatroom_id) {
  return fmt::format(R"({{"data":{{"auth":"","channel":"chatrooms.{}.v2"}},"event":"pusher:subscribe"}})", chatroom_id);
}

// What one curl run gave: its status (or a time-out) and its standard output.
struct CurlRun {
  // Stays 0 when the run timed out, so ok() has to test timed_out as well as the status.
  int status = 0;
  bool timed_out = false;
  std::string out;
  bool ok() const { return !timed_out && status == 0; }
};

// The time-out is tested first because the status of such a run was never filled in.
std::string failure_text(const CurlRun& r, milliseconds limit) {
  if (r.timed_out) return "time limit of " + seconds_text(limit) + "s reached";
  return exit_status_text(r.status);
}

// Runs curl for `url` with the fixed command line, an explicit environment
// and a time limit; standard error is thrown away. An error only when curl
// cannot be started.
awaitable<Result<CurlRun>> run_curl(const std::string& url, const KickOptions& o) {
  ProcessOptions p;
  // With -f, curl exits non-zero on an HTTP error status, so an error page counts as a failed run
  // instead of reaching the JSON parser. -s keeps the progress meter quiet.
  p.argv = {o.curl_program, "-s", "-f", "-H", std::string(kKickUserAgentHeader), "-H", "Accept: application/json", url};
  p.env = env::child_environment();
  p.pipe_stdout = true;
  p.pipe_stderr = false;
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await ChildProcess::spawn(ex, p);
  if (!child) co_return fail(child.error());
  auto& proc = **child;

  const auto limit = o.timing.curl_timeout;
  // One deadline covers both reading and exiting: if the output takes 29 s of a 30 s limit, the
  // exit is waited for 1 s at most.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CurlRun run;
  // Output is drained before the exit is waited for, since a child blocked on a full pipe would
  // not exit. Index 0 of the race is the read, index 1 the timer.
  auto read = co_await (read_all(proc.stdout_pipe(), kMaxDocumentBytes) || sleep_for(limit));
  if (read.index() == 1) {
    proc.kill_and_reap();
    run.timed_out = true;
    co_return run;
  }
  run.out = std::move(std::get<0>(read));
  // Clamped at zero, because the deadline may have just passed when the read wins the race
  // narrowly.
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                  std::chrono::milliseconds(0));
  auto waited = co_await (proc.wait() || sleep_for(left));
  if (waited.index() == 1) {
    // Closing its output doesn't mean curl has exited, so a child that lingers past the deadline
    // is killed here too, and its output is not used.
    proc.kill_and_reap();
    run.timed_out = true;
    co_return run;
  }
  run.status = std::get<0>(waited);
  co_return run;
}

// The address of a channel document ("v1" or "v2"); only a checked name
// goes into the path curl is given.
Result<std::string> channel_document_url(const KickOptions& o, std::string_view version, const std::string& channel) {
  // An empty name is refused before the name check so that it gets its own message.
  if (channel.empty()) return fail(ErrorKind::BadInput, "no kick channel");
  if (auto usable = check_kick_channel(channel); !usable) return fail(usable.error());
  return api_base(o) + "/api/" + std::string(version) + "/channels/" + channel;
}

// The channel document; a parse failure says why without the bytes the parser read last.
Result<json> parse_document(const std::string& body_text) {
  auto j = model::parse_json(body_text);
  if (!j) return fail(Redactor{}.scrub(drop_parser_echo(j.error().message)));
  return std::move(*j);
}

}  // namespace

// Only a run that started and then failed or timed out is repeated. A curl that can't be started,
// a body that isn't JSON and a document without a usable id all end the lookup at once.
awaitable<Result<std::uint64_t>> resolve_kick_chatroom(const std::string& channel, const KickOptions& o) {
  const auto address = channel_document_url(o, "v1", channel);
  if (!address) co_return fail(address.error());
  const std::string& url = *address;
  milliseconds pause = o.timing.lookup_first_pause;
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    auto run = co_await run_curl(url, o);
    if (!run) co_return fail(run.error());
    if (!run->ok()) {
      // Tested after the run, so at least one run happens even with a limit of 0, and the last
      // failure returns without a pause.
      if (attempts >= o.timing.lookup_attempts)
        co_return fail(
            fmt::format("kick: failed to resolve chatroom ID for '{}' after {} attempts", channel, attempts));
      log::warn(fmt::format("kick: API request failed (exit {}), retrying in {}s ({}/{})",
                            failure_text(*run, o.timing.curl_timeout), seconds_text(pause), attempts,
                            o.timing.lookup_attempts));
      co_await sleep_for(pause);
      // With the default timing the pauses are 2, 4, 8, 16, 32 and then 60 s (64 is capped). Ten
      // failed attempts have nine pauses between them, 302 s in all.
      pause = std::min(pause * 2, o.timing.lookup_max_pause);
      continue;
    }
    const std::string text = text::utf8_lossy(run->out);
    auto doc = parse_document(text);
    if (!doc) co_return fail(doc.error());
    if (auto id = read_kick_chatroom_id(*doc)) co_return *id;
    co_return fail("chatroom ID not found in API response: " + Redactor{}.quote_bytes(text, 200));
  }
}

// Makes a single attempt. The statistics loop needs no retry here, as its next round fetches
// again.
awaitable<Result<json>> fetch_kick_channel(const std::string& url, const KickOptions& o) {
  auto run = co_await run_curl(url, o);
  if (!run) co_return fail(run.error());
  if (!run->ok()) co_return fail("curl failed with exit " + failure_text(*run, o.timing.curl_timeout));
  co_return parse_document(text::utf8_lossy(run->out));
}

// Channel and options are taken by value because this coroutine runs beside the session and its
// frame needs copies of its own.
awaitable<void> run_kick_stats(std::string channel, KickOptions o, ChatContext ctx) {
  const auto address = channel_document_url(o, "v2", channel);
  if (!address) {
    log::warn("kick stats: " + address.error().message);
    co_return;
  }
  const std::string& url = *address;
  for (;;) {
    auto doc = co_await fetch_kick_channel(url, o);
    // A failed fetch leaves the hub's figures untouched and still goes on to the pause below, so
    // errors don't make the loop spin.
    if (!doc) {
      log::warn("kick stats: fetch error: " + doc.error().message);
    } else {
      const auto f = read_kick_figures(*doc);
      co_await ctx.hub().update_platform_stats(Platform::Kick, f.viewers, f.followers, f.is_live, 0);
    }
    // The period is counted from the end of a fetch, so a round lasts the fetch time plus the
    // period. Notice::none means that the pause ran its full length.
    const Notice n = co_await ctx.pause(o.timing.stats_period);
    if (n == Notice::channel) log::info("kick stats: config changed, stopping poller");
    if (n != Notice::none) co_return;
  }
}

void publish_kick_chat_message(ChatHub& hub, const json& data) {
  hub.publish_chat_message(kick_chat_message(data, now_unix_ms()));
}

// Events that map to nothing, such as Pusher's own protocol messages, are dropped silently.
void handle_kick_event(ChatHub& hub, std::string_view event_name, const json& data) {
  auto record = map_kick_event(event_name, data, now_unix_ms());
  if (!record) return;
  if (auto* chat = std::get_if<LiveChatMessage>(&*record)) {
    hub.publish_chat_message(std::move(*chat));
    return;
  }
  // The record holds one of two types and the chat line has returned above, so this get can't
  // throw. The log lines read `ev` and must stay ahead of the move into the hub.
  auto& ev = std::get<LivePlatformEvent>(*record);
  switch (ev.event_type) {
    case EventType::Sub:
    case EventType::Resub:
      log::info("kick: subscription event", {{"username", ev.username}, {"months", ev.amount}});
      break;
    case EventType::GiftSub:
    case EventType::GiftSubBomb:
      log::info("kick: gifted subscriptions event", {{"gifter", ev.username}, {"count", ev.amount}});
      break;
    case EventType::Raid:
      log::info("kick: stream host (raid) event", {{"host", ev.username}, {"viewers", ev.amount}});
      break;
    default: break;
  }
  hub.publish_platform_event(std::move(ev));
}

awaitable<Status> run_kick_session(const std::string& channel, const KickOptions& o, ChatContext& ctx) {
  auto chatroom = co_await resolve_kick_chatroom(channel, o);
  if (!chatroom) co_return fail(chatroom.error());
  const std::uint64_t chatroom_id = *chatroom;
  log::info("kick: resolved chatroom", {{"channel", channel}, {"chatroom_id", chatroom_id}});
  // Started before the WebSocket connects, so the figures don't wait for the chat subscription.
  // The lambda copies channel and options, since the poller must not depend on this call's
  // references.
  ctx.start_poller([channel, o](ChatContext beside) { return run_kick_stats(channel, o, std::move(beside)); });

  ws::ConnectOptions co;
  co.connect_timeout = o.timing.connect_timeout;
  co.idle_timeout = o.timing.silence_limit;
  auto conn = co_await ws::Connection::connect(pusher_url(o), std::move(co));
  if (!conn) co_return fail(conn.error());
  auto& ws = **conn;

  {
    // The first message is consumed here and not mapped as an event. Its content is not checked,
    // and running out of time is no error: the subscription is sent either way.
    auto greeting = co_await (ws.read() || sleep_for(o.timing.greeting_timeout));
    if (greeting.index() == 0) {
      const auto& in = std::get<0>(greeting);
      if (in.kind == ws::Incoming::Kind::text) log::debug("kick: pusher handshake: " + in.data);
    }
  }

  if (auto sent = co_await ws.send_text(subscribe_message(chatroom_id)); !sent) co_return fail(sent.error());
  log::info(fmt::format("kick: subscribed to chatrooms.{}.v2", chatroom_id));
  // Set only after the subscription was sent, so the error returns above can't leave the flag
  // true.
  ctx.set_connected(true);

  for (;;) {
    // Empty when a notice arrived before a message; take_notice below then tells which one.
    auto r = co_await ctx.unless_notice(ws.read());
    if (r) {
      const ws::Incoming& in = *r;
      if (in.kind == ws::Incoming::Kind::text) {
        // Text that can't be parsed is skipped, and the session goes on.
        if (auto msg = parse_pusher_message(in.data)) handle_kick_event(ctx.hub(), msg->event, msg->data);
      } else if (in.kind != ws::Incoming::Kind::binary) {
        if (in.kind == ws::Incoming::Kind::error) log::warn("kick: ws error: " + in.data);
        break;  // closed, ended or error
      }
    }
    // Looked at after each handled message as well, so a busy chat can't hold back a channel
    // change or a shutdown.
    const Notice n = ctx.take_notice();
    if (n == Notice::channel) log::info("kick: config changed, reconnecting...");
    if (n != Notice::none) break;
  }
  // Each break out of the loop lands here, so the flag is cleared however receiving ended. A
  // socket error after this point of success is logged, not returned.
  ctx.set_connected(false);
  co_return Status{};
}

namespace {

// Kick's part of the connector loop: a fixed pause between attempts.
class KickConnector final : public ChatConnector {
public:
  // The base class is initialised first, so the pause is read from `o` before `o` is moved into
  // options_.
  explicit KickConnector(KickOptions o)
      : ChatConnector("kick", Platform::Kick, o.timing.reconnect_pause), options_(std::move(o)) {}
  awaitable<Status> session(const std::string& channel, ChatContext& ctx) override {
    log::info("kick: connecting", {{"channel", channel}});
    co_return co_await run_kick_session(channel, options_, ctx);
  }

private:
  KickOptions options_;
};

}  // namespace

awaitable<void> run_kick_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                   Watch<bool>::Receiver shutdown, std::shared_ptr<ChatHub> hub,
                                   std::shared_ptr<AppState> state, KickOptions options) {
  // A callback supplied by the caller wins; otherwise the flag is tied to the application state,
  // which must happen before the reset below.
  if (!options.set_connected) options.set_connected = state_connection_flag(state, ChatPlatformIndex::kick);
  // Parameters live in the coroutine frame until the task ends, so without this reset the task
  // would own the state for the agent's whole life.
  state.reset();
  auto ex = co_await asio::this_coro::executor;
  // Takes a copy of the options, which leaves options.set_connected usable for the context below.
  KickConnector connector(options);
  ChatContext ctx(ex, std::move(hub), nullptr, std::move(channel_watch), std::move(shutdown), options.set_connected);
  co_await run_connector(connector, std::move(ctx));
}

std::optional<std::uint64_t> parse_kick_broadcaster_id(std::string_view text) {
  // Drops one sign only: "+42" gives 42, while "++42" fails on the second sign. Leading zeros are
  // accepted.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 gives exactly 2^64 - 1 and passes; a digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

awaitable<Result<std::optional<std::string>>> kick_send_chat_message(http::Client& client, const std::string& token,
                                                                     std::uint64_t broadcaster_id,
                                                                     const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  body["broadcaster_user_id"] = broadcaster_id;
  body["content"] = text;
  body["type"] = "user";
  http::Headers headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto r =
      co_await client.post_json(endpoint(Service::kick_api) + "/public/v1/chat", model::dump(body), std::move(headers));
  if (!r) co_return fail("kick API request failed: " + r.error().message);
  // The redactor is given the token because the message quotes the answer, which could repeat it.
  if (!r->ok()) co_return fail(failed_answer_message("kick send failed", *r, Redactor{token}));
  std::optional<std::string> id;
  // The post has already succeeded here, so an answer that isn't JSON or lacks the id yields an
  // empty id, not an error that might prompt a second post.
  if (auto answer = model::parse_json(r->body); answer && answer->is_object()) {
    if (const nlohmann::json* data = model::member(*answer, "data"); data && data->is_object())
      id = model::string_member(*data, "message_id");
  }
  co_return id;
}

}  // namespace vantorel
