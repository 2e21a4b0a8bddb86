/*
 * Runs the TikTok chat connection against a signing program kept as a child process. The
 * connector's prepare step starts the signer on a free loopback port and waits for its READY line;
 * a session then looks up the room and runs the webcast connection beside a receive loop, the two
 * joined by one queue. Events taken from that queue are applied to the hub one after another, and
 * the end of the connection travels the same way. The signer can serve several sessions, and one
 * back-off value covers both failed starts and ended sessions.
 */
#include "chat/tiktok.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include "chat/kick.hpp"  // exit_status_text, seconds_text
#include "core/app_state.hpp"
#include "infra/async_race.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/spawn.hpp"

namespace vantorel {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using namespace tiktok;

constexpr std::size_t kReadBuffer = 8192;
// A line of the signer's error output longer than this is logged in pieces.
constexpr std::size_t kMaxLine = 65536;

// Splits what a pipe delivers into lines ("\n", a "\r" before it removed).
class LineSplitter {
public:
  void feed(const char* data, std::size_t n) { pending_.append(data, n); }
  // Gives one line per call, so callers repeat it after a feed until it returns nothing. Text
  // without a newline stays pending; once it is longer than kMaxLine it is handed out in pieces of
  // that size, so an endless line cannot pile up. With "a\r\nb" pending, the first call returns
  // "a" and "b" stays.
  std::optional<std::string> next() {
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) {
      if (pending_.size() <= kMaxLine) return std::nullopt;
      std::string piece = pending_.substr(0, kMaxLine);
      pending_.erase(0, kMaxLine);
      return piece;
    }
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // What is left after the stream ended, when anything is.
  std::optional<std::string> rest() {
    if (pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

private:
  std::string pending_;
};

// Logs every line of the signer's standard error until the pipe ends, a read
// fails or a line is not UTF-8. Owns the pipe.
awaitable<void> log_signer_stderr(asio::posix::stream_descriptor pipe) {
  LineSplitter lines;
  char buf[kReadBuffer];
  auto emit = [](const std::string& line) {
    if (!is_valid_utf8(as_bytes(line))) return false;
    log::warn("tiktok signer: " + line);
    return true;
  };
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // The bytes are used before ec is looked at, so lines that are already complete get logged
    // before the loop ends.
    if (n) lines.feed(buf, n);
    while (auto line = lines.next())
      if (!emit(*line)) co_return;
    if (ec) break;
  }
  if (auto line = lines.rest()) emit(*line);
}

// Reads standard output until a line containing "READY": true; false when the
// output ended first; an error when a read failed.
awaitable<Result<bool>> wait_for_ready(asio::posix::stream_descriptor& pipe) {
  LineSplitter lines;
  char buf[kReadBuffer];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n) lines.feed(buf, n);
    while (auto line = lines.next())
      if (line->find("READY") != std::string::npos) co_return true;
    // At the end of the output an unfinished last line still counts, so a signer that prints READY
    // without a newline and then closes its output is accepted.
    if (ec == asio::error::eof) {
      if (auto line = lines.rest(); line && line->find("READY") != std::string::npos) co_return true;
      co_return false;
    }
    if (ec) co_return fail(ec.message());
  }
}

// Binds an acceptor to loopback port 0, which makes the system choose an unused port, reads the
// chosen number back and closes the acceptor so that the signer can bind the port itself. A
// failing step before that gives no port.
std::optional<std::uint16_t> find_free_port(asio::any_io_executor ex) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor a(ex);
  a.open(asio::ip::tcp::v4(), ec);
  if (ec) return std::nullopt;
  a.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return std::nullopt;
  auto ep = a.local_endpoint(ec);
  if (ec) return std::nullopt;
  a.close(ec);
  return ep.port();
}

// ---------------------------------------------------------------------------
// Session plumbing: the webcast task's events and its end reach the session
// through one queue, which the session races only against its notices.

struct WebcastEnded {
  // The item that closes a session's queue traffic: the status run_tiktok_webcast returned, or a
  // failure made from the exception it threw.
  Status result;
};
using SessionItem = std::variant<TikTokEvent, WebcastEnded>;
using SessionSender = Queue<SessionItem>::Sender;

// Takes the event through a shared pointer, so the coroutine's parameter is just a pointer and the
// event is moved into the queue item once the coroutine runs. The outcome of the send goes back to
// the webcast code through its sink.
awaitable<bool> send_event(SessionSender tx, std::shared_ptr<TikTokEvent> ev) {
  SessionItem item(std::in_place_index<0>, std::move(*ev));
  co_return co_await tx.send(std::move(item));
}

// Runs the webcast connection and turns its end, be it a status or an exception, into one
// WebcastEnded item. Using the same queue as the events puts the end behind what was sent before
// it. A cancellation is the exception: it leaves this coroutine as a throw and queues nothing.
awaitable<void> run_webcast_task(std::string signer_base, std::string room_id, std::string unique_id,
                                 Watch<bool>::Receiver stop, std::shared_ptr<http::Client> client, SessionSender tx,
                                 std::shared_ptr<WebcastCancel> cancel, TikTokWebcastOptions options) {
  Status result;
  try {
    TikTokEventSink sink = [tx](TikTokEvent ev) {
      return send_event(tx, std::make_shared<TikTokEvent>(std::move(ev)));
    };
    result =
        co_await run_tiktok_webcast(std::move(signer_base), std::move(room_id), std::move(unique_id), std::move(stop),
                                    std::move(client), std::move(sink), cancel, std::move(options));
  } catch (const boost::system::system_error& e) {
    // Rethrown so that a cancelled session is not reported as a failed connection.
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled with the session
    result = fail(std::string("ws task panicked: ") + e.what());
  } catch (const std::exception& e) {
    result = fail(std::string("ws task panicked: ") + e.what());
  } catch (...) {
    result = fail("ws task panicked: unknown exception");
  }
  // (Aggregate temporaries inside a co_await expression are destroyed twice
  // by GCC 12, so the item is a named local.)
  SessionItem ended{WebcastEnded{std::move(result)}};
  co_await tx.send(std::move(ended));
}

// Errors reach the connector as plain text, so a rate limit is recognised by either of two
// spellings inside the message; upper and lower case matter.
bool names_rate_limit(const std::string& message) {
  return message.find("Rate Limited") != std::string::npos || message.find("rate_limit") != std::string::npos;
}

}  // namespace

std::uint32_t saturate_to_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

std::uint32_t tiktok_gift_amount(std::uint64_t repeat_count, std::uint64_t diamond_count) {
  // Dividing the limit avoids a product that wraps, and the zero test protects the division. For 3
  // gifts of 2000000000 diamonds, 4294967295 / 3 is 1431655765, which is less than 2000000000, so
  // the result is 4294967295. For 5 gifts of 10 the test passes and the product is 50.
  if (repeat_count != 0 && diamond_count > std::numeric_limits<std::uint32_t>::max() / repeat_count)
    return std::numeric_limits<std::uint32_t>::max();
  return saturate_to_u32(repeat_count * diamond_count);
}

bool signer_is_script(const std::string& path) {
  // For a shorter path size() - 3 would wrap and substr would throw. The comparison is
  // case-sensitive: "signer.ts" is a script, "signer.TS" is started directly.
  if (path.size() < 3) return false;
  const std::string_view tail = std::string_view(path).substr(path.size() - 3);
  return tail == ".ts" || tail == ".js";
}

// On success the caller owns the running child. The failures returned after the spawn kill and
// reap the child first, so a failed start leaves no process behind.
awaitable<Result<std::unique_ptr<ChildProcess>>> spawn_signer(const std::string& signer_path, bool script_mode,
                                                              std::uint16_t port, const TikTokOptions& o) {
  ProcessOptions p;
  const std::string port_text = std::to_string(port);
  if (script_mode) {
    p.argv = {o.bun_program, "run", signer_path, port_text};
  } else {
    p.argv = {signer_path, port_text};
  }
  p.env = env::child_environment();
  p.pipe_stdout = true;
  p.pipe_stderr = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await ChildProcess::spawn(ex, p);
  if (!child) co_return fail(child.error());
  auto& proc = **child;

  // Started before the wait for READY, so that messages from the start-up are logged and the pipe
  // is drained meanwhile. The detached task owns the pipe from here on and goes on after this
  // function has returned.
  if (proc.stderr_pipe().is_open())
    spawn_detached(ex, "signer stderr", log_signer_stderr(std::move(proc.stderr_pipe())));
  if (!proc.stdout_pipe().is_open()) {
    proc.kill_and_reap();
    co_return fail("no stdout from signer process");
  }

  // Index 0 is the reader's answer and index 1 the elapsed time limit; the branch that loses is
  // cancelled.
  auto r = co_await (wait_for_ready(proc.stdout_pipe()) || sleep_for(o.timing.ready_timeout));
  if (r.index() == 1) {
    proc.kill_and_reap();
    co_return fail("tiktok: signer did not send READY within " + seconds_text(o.timing.ready_timeout) + "s");
  }
  // Two failures are told apart here: an error means that reading the pipe failed, a false value
  // that the output ended without READY.
  auto& ready = std::get<0>(r);
  if (!ready) {
    proc.kill_and_reap();
    co_return fail(ready.error());
  }
  if (!*ready) {
    proc.kill_and_reap();
    co_return fail("signer exited before sending READY");
  }
  log::info("tiktok: signer ready on port " + port_text);
  boost::system::error_code ec;
  // The pipe is needed for READY alone; a signer that writes to its standard output later finds no
  // reader.
  proc.stdout_pipe().close(ec);
  co_return std::move(*child);
}

// Chooses by the alternative the event holds. The last branch takes both TikTokStreamEnded and
// TikTokDisconnected and just logs them, because the connection flag is handled by the session's
// receive loop.
awaitable<void> apply_tiktok_event(ChatHub& hub, const TikTokEvent& event, const std::string& room_id) {
  // The decoded events carry no time of their own, so the time of handling is used.
  const std::int64_t now = now_unix_ms();
  if (std::holds_alternative<TikTokConnected>(event)) {
    log::info("tiktok: connected to room " + room_id);
  } else if (auto* chat = std::get_if<TikTokChat>(&event)) {
    LiveChatMessage m;
    m.platform = Platform::TikTok;
    m.timestamp = now;
    m.username = chat->username;
    m.display_name = chat->display_name;
    m.message = chat->message;
    m.is_mod = false;
    m.is_sub = false;
    hub.publish_chat_message(std::move(m));
  } else if (auto* gift = std::get_if<TikTokGift>(&event)) {
    LivePlatformEvent e;
    e.id = std::nullopt;
    e.platform = Platform::TikTok;
    e.timestamp_ms = now;
    e.event_type = EventType::Gift;
    e.username = gift->username;
    e.display_name = gift->display_name;
    e.amount = tiktok_gift_amount(gift->repeat_count, gift->diamond_count);
    e.message = gift->gift_name;
    e.sub_plan = SubPlan::Unknown;
    hub.publish_platform_event(std::move(e));
  } else if (auto* viewers = std::get_if<TikTokViewers>(&event)) {
    // Only this session writes TikTok's figures while it runs, so the likes
    // read here cannot change before they are written back.
    const StreamStats snap = co_await hub.snapshot_stream_stats();
    // The likes go back in as they were read, since this event brings a viewer count and no likes
    // figure.
    co_await hub.update_platform_stats(Platform::TikTok, saturate_to_u32(viewers->count), 0, true, snap.tiktok.likes);
  } else if (auto* like = std::get_if<TikTokLike>(&event)) {
    // The event's total is set as it stands; its count is not added to anything.
    co_await hub.set_platform_likes(Platform::TikTok, saturate_to_u32(like->total));
  } else {
    log::info("tiktok: stream ended or disconnected");
  }
}

// A failed room lookup returns its error before a queue or connection exists. After that, the
// receive loop decides the status: the failure or success of the connection, or plain success when
// a notice ended the session.
awaitable<Status> run_tiktok_session(const std::string& signer_base, const std::string& channel,
                                     std::shared_ptr<http::Client> client, const TikTokOptions& o, ChatContext& ctx) {
  auto room = co_await resolve_tiktok_room(*client, channel, o.room);
  if (!room) co_return fail(room.error());
  const std::string room_id = *room;
  log::info("tiktok: discovered room_id=" + room_id + " for @" + channel);

  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = Queue<SessionItem>::make(ex, 256);
  auto cancel = std::make_shared<WebcastCancel>(ex);
  // Both lambdas borrow this function's locals by reference. That holds because they are awaited
  // below, before the function returns, so they must not be detached.
  auto webcast = [&]() -> awaitable<void> {
    co_await run_webcast_task(signer_base, room_id, channel, ctx.shutdown_receiver(), client, tx, cancel, o.webcast);
    co_await wait_forever();  // its end arrives through the queue
  };
  auto receive = [&]() -> awaitable<Status> {
    for (;;) {
      // There are two levels of emptiness: an empty outer value means that a notice came first, an
      // empty inner one that the queue has ended.
      auto item = co_await ctx.unless_notice(rx.recv());
      if (item) {
        if (!*item) co_return Status{};  // not reached while this session holds a sender
        if (auto* ev = std::get_if<TikTokEvent>(&**item)) {
          // The flag moves before the event is applied; the other event kinds leave it alone.
          if (std::holds_alternative<TikTokConnected>(*ev)) ctx.set_connected(true);
          if (std::holds_alternative<TikTokDisconnected>(*ev)) ctx.set_connected(false);
          co_await apply_tiktok_event(ctx.hub(), *ev, room_id);
        } else {
          co_return std::move(std::get<WebcastEnded>(**item).result);
        }
      }
      // Reached after an applied event as well as after a wait cut short, so a stop or channel
      // change is seen even while events keep coming in.
      const Notice n = ctx.take_notice();
      if (n == Notice::channel) log::info("tiktok: config changed, restarting session...");
      // Leaving on a notice counts as success, so it is not logged as an error and cannot bring on
      // the rate-limit pause.
      if (n != Notice::none) {
        cancel->cancel();  // also stops a signer request in flight
        co_return Status{};
      }
    }
  };
  // It is receive that finishes this race, because webcast waits forever once its end item is
  // queued.
  auto ended = co_await (receive() || webcast());
  // The connection has ended; nothing more can be delivered.
  tx.close();
  // Cleared here too, because a session ended by a notice or an error need not have delivered a
  // TikTokDisconnected first.
  ctx.set_connected(false);
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return Status{};
}

namespace {

// TikTok's part of the connector loop: the signing program's life around
// the sessions, and the back-off (doubling, long after a rate limit, reset
// after a long session or a channel change).
class TikTokConnector final : public ChatConnector {
public:
  // The base class takes its back-off from o before o is moved. backoff_ then reads o_ and not the
  // emptied parameter, which depends on o_ being declared ahead of backoff_.
  TikTokConnector(std::string signer_path, bool script_mode, std::shared_ptr<http::Client> client, TikTokOptions o)
      : ChatConnector("tiktok", Platform::TikTok, o.timing.first_backoff),
        signer_path_(std::move(signer_path)),
        script_mode_(script_mode),
        client_(std::move(client)),
        o_(std::move(o)),
        backoff_(o_.timing.first_backoff) {
    ended_line = "tiktok: session ended, restarting...";
    error_prefix = "tiktok: session error: ";
    reset_on_shutdown = false;
  }

  // Leaves signer_ empty, so the next prepare starts a fresh signer.
  void idle() override { kill_signer(); }

  // Makes sure that a signer is running before a session. One left from an earlier session is
  // reused; otherwise a new one is started and its address kept for the sessions. False means that
  // no session can start now: a failed start has already paused here, while an exited signer is
  // dropped without a pause and replaced by the next call.
  awaitable<bool> prepare(const std::string&, ChatContext& ctx) override {
    if (!signer_) {
      auto port = find_free_port(ctx.executor());
      if (!port) {
        log::error("tiktok: could not find a free port for signer");
        co_await failure_pause(ctx);
        co_return false;
      }
      signer_base_ = "http://127.0.0.1:" + std::to_string(*port);
      auto started = co_await spawn_signer(signer_path_, script_mode_, *port, o_);
      if (!started) {
        log::error("tiktok: failed to spawn signer: " + started.error().message);
        co_await failure_pause(ctx);
        co_return false;
      }
      signer_ = std::move(*started);
    }
    // Applies to a signer just started as well as to a reused one, as either may have ended in the
    // meantime.
    if (auto status = signer_->try_wait()) {
      log::warn("tiktok: signer exited with " + exit_status_text(*status) + ", respawning...");
      signer_.reset();
      co_return false;
    }
    co_return true;
  }

  awaitable<Status> session(const std::string& channel, ChatContext& ctx) override {
    log::info("tiktok: connecting for @" + channel);
    co_return co_await run_tiktok_session(signer_base_, channel, client_, o_, ctx);
  }

  // Adjusts the back-off, and the order decides: the rate-limit value is stored first and the
  // length test comes last. With the default timing, a rate limit after 10 seconds leads to a
  // pause of 300 seconds, but one that ends a session of 61 seconds or more leads to 5.
  void session_ended(const Status& result, std::chrono::steady_clock::duration ran) override {
    const auto& t = o_.timing;
    if (result) {
      log::info(ended_line);
    } else {
      log::warn(error_prefix + result.error().message);
      if (names_rate_limit(result.error().message)) {
        log::warn("tiktok: rate limited — backing off to " + seconds_text(t.rate_limit_backoff) + "s");
        backoff_ = t.rate_limit_backoff;
      }
    }
    if (ran >= t.long_session) backoff_ = t.first_backoff;
  }

  std::chrono::milliseconds next_pause() override {
    log::info("tiktok: reconnecting in " + seconds_text(backoff_) + "s...");
    return backoff_;
  }
  // A pause that ran its full length makes the next one longer; one that was cut short starts the
  // series again.
  void pause_ended(bool elapsed) override {
    if (elapsed)
      grow();
    else
      backoff_ = o_.timing.first_backoff;  // the new channel is read at once
  }
  void stopped() override { kill_signer(); }

private:
  // With the default timing and short sessions the pauses are 5, 10, 20, 40, 80, 160 and then 300
  // seconds, as 320 is cut to the maximum.
  void grow() { backoff_ = std::min(backoff_ * 2, o_.timing.max_backoff); }
  // May be called with no signer running. Resetting the pointer is what makes prepare start
  // another.
  void kill_signer() {
    if (signer_) signer_->kill_and_reap();
    signer_.reset();
  }
  // The pause after a failed signer start; a notice ends it early (the loop
  // then reads the channel again, or ends when the agent stops).
  awaitable<void> failure_pause(ChatContext& ctx) {
    // (A co_await inside an if condition miscompiles with GCC 12.)
    const Notice n = co_await ctx.pause(backoff_);
    // A notice leaves the value as it is, unlike pause_ended, which resets it.
    if (n == Notice::none) grow();
  }

  std::string signer_path_;
  bool script_mode_;
  std::shared_ptr<http::Client> client_;
  TikTokOptions o_;
  // Null tells prepare to start a signer; otherwise signer_base_ holds the address of the port
  // this one was given.
  std::unique_ptr<ChildProcess> signer_;
  std::string signer_base_;
  milliseconds backoff_;
};

}  // namespace

awaitable<void> run_tiktok_chat_task(std::string signer_path, Watch<std::optional<std::string>>::Receiver channel_watch,
                                     Watch<bool>::Receiver shutdown, std::shared_ptr<ChatHub> hub,
                                     std::shared_ptr<AppState> state, TikTokOptions o) {
  if (!o.set_connected) o.set_connected = state_connection_flag(state, ChatPlatformIndex::tiktok);
  // The state (and with it the blocking pool) outlives this task.
  asio::thread_pool& pool = state->pool;
  struct stat st {};
  // Checked once, at the start: a signer put in place later is not noticed by this task.
  if (::stat(signer_path.c_str(), &st) != 0) {
    log::error("tiktok: signer not found at '" + signer_path + "' — TikTok chat disabled");
    co_return;
  }
  const bool script_mode = signer_is_script(signer_path);
  log::info(std::string("tiktok: using ") + (script_mode ? "script" : "compiled") + " signer at '" + signer_path + "'");

  auto ex = co_await asio::this_coro::executor;
  // Copied before o is moved into the connector, because the context needs the callback
  // afterwards.
  auto set_connected = o.set_connected;
  TikTokConnector connector(std::move(signer_path), script_mode, std::make_shared<http::Client>(pool), std::move(o));
  ChatContext ctx(ex, std::move(hub), &pool, std::move(channel_watch), std::move(shutdown), std::move(set_connected));
  co_await run_connector(connector, std::move(ctx));
}

}  // namespace vantorel
