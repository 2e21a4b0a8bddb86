#include "chat/connector.hpp"

#include <boost/asio/strand.hpp>

#include <exception>

#include "chat/channel_name.hpp"
#include "core/app_state.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel {

// The poller a session asked for, and the notice that it did.
struct ChatContext::PollerSlot {
  explicit PollerSlot(asio::any_io_executor ex) : started(ex, false) {}
  Watch<bool> started;
  std::function<awaitable<void>(ChatContext)> poller;
  std::optional<ChatContext> context;
  Watch<bool>::Receiver ended;  // subscribed before the session began
};

ChatContext::ChatContext(asio::any_io_executor ex, std::shared_ptr<ChatHub> hub, asio::thread_pool* pool,
                         Watch<std::optional<std::string>>::Receiver channel, Watch<bool>::Receiver shutdown,
                         std::function<void(bool)> set_connected)
    : ex_(ex),
      hub_(std::move(hub)),
      pool_(pool),
      channel_(std::move(channel)),
      shutdown_(std::move(shutdown)),
      ended_(Watch<bool>(ex, false).subscribe()),
      set_connected_(std::move(set_connected)) {}

Notice ChatContext::take_notice() {
  if (take_change(channel_)) return Notice::channel;
  if (take_change(shutdown_)) return Notice::shutdown;
  if (take_change(ended_)) return Notice::ended;
  return Notice::none;
}

bool ChatContext::notice_pending() const {
  return change_pending(channel_) || change_pending(shutdown_) || change_pending(ended_);
}

std::function<void(bool)> state_connection_flag(const std::shared_ptr<AppState>& state, ChatPlatformIndex platform) {
  std::weak_ptr<AppState> weak = state;
  return [weak, platform](bool up) {
    if (auto s = weak.lock()) s->set_chat_connected(platform, up);
  };
}

awaitable<Notice> ChatContext::next_notice() {
  co_await until_change(channel_, shutdown_, ended_);
  co_return take_notice();
}

awaitable<Notice> ChatContext::pause(std::chrono::steady_clock::duration d) {
  co_await sleep_unless_change(d, channel_, shutdown_, ended_);
  co_return take_notice();
}

void ChatContext::start_poller(std::function<awaitable<void>(ChatContext)> poller) {
  if (!poller_ || poller_->poller) return;
  ChatContext beside(ex_, hub_, pool_, channel_.clone(), shutdown_.clone(), set_connected_);
  beside.ended_ = std::move(poller_->ended);
  poller_->context.emplace(std::move(beside));
  poller_->poller = std::move(poller);
  poller_->started.send(true);
}

ChatContext ChatContext::with_end(Watch<bool>::Receiver ended) const {
  ChatContext out(ex_, hub_, pool_, channel_.clone(), shutdown_.clone(), set_connected_);
  out.ended_ = std::move(ended);
  return out;
}

awaitable<std::optional<std::string>> wait_for_channel(Watch<std::optional<std::string>>::Receiver& channel_watch,
                                                       Watch<bool>::Receiver& shutdown, std::string_view platform,
                                                       std::function<void()> while_idle) {
  for (;;) {
    std::optional<std::string> channel = channel_watch.borrow_and_update();
    if (channel && channel->empty()) channel.reset();
    if (channel) co_return channel;
    log::debug(std::string(platform) + ": no channel configured, waiting...");
    if (while_idle) while_idle();
    if (channel_watch.is_closed()) {
      // No channel can come any more: only the shutdown ends the wait.
      co_await until_change(shutdown);
      co_return std::nullopt;
    }
    co_await until_change(channel_watch, shutdown);
    if (take_change(shutdown)) co_return std::nullopt;
  }
}

ChatConnector::ChatConnector(std::string name, Platform platform, std::chrono::milliseconds pause)
    : ended_line(name + ": disconnected, reconnecting..."),
      error_prefix(name + ": connection error: "),
      name_(std::move(name)),
      platform_(platform),
      pause_(pause) {}

awaitable<bool> ChatConnector::prepare(const std::string&, ChatContext&) { co_return true; }

void ChatConnector::session_ended(const Status& result, std::chrono::steady_clock::duration) {
  if (result)
    log::info(ended_line);
  else
    log::warn(error_prefix + result.error().message);
}

// One session with the poller it starts running beside it: the poller sees
// its `ended` notice once the session is over, and both have ended when this
// returns.
awaitable<Status> run_session_with_poller(ChatConnector& connector, const std::string& channel, ChatContext& ctx) {
  Watch<bool> ended(ctx.ex_, false);
  auto slot = std::make_shared<ChatContext::PollerSlot>(ctx.ex_);
  slot->ended = ended.subscribe();
  auto started = slot->started.subscribe();
  auto session_over = ended.subscribe();
  ctx.poller_ = slot;

  auto session = [&]() -> awaitable<Status> {
    Status r = fail("session did not end");
    try {
      r = co_await connector.session(channel, ctx);
    } catch (...) {
      ended.send(true);
      throw;
    }
    ended.send(true);
    co_return r;
  };
  auto beside = [&]() -> awaitable<void> {
    co_await until_change(started, session_over);
    if (!slot->poller) co_return;
    try {
      co_await slot->poller(std::move(*slot->context));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // cancelled with the session
      log::warn(connector.name() + " stats: poller failed: " + e.what());
    } catch (const std::exception& e) {
      log::warn(connector.name() + " stats: poller failed: " + e.what());
    }
  };
  Status r = co_await (session() && beside());
  ctx.poller_.reset();
  co_return r;
}

awaitable<void> connector_loop(ChatConnector& c, ChatContext ctx);

awaitable<void> run_connector(ChatConnector& c, ChatContext ctx) {
  // Everything of one connector (session, poller, the branches of their
  // races) runs on one strand: an operation of a race can then never
  // complete on another thread while the race is still being set up.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, connector_loop(c, std::move(ctx)), use_awaitable);
}

awaitable<void> connector_loop(ChatConnector& c, ChatContext ctx) {
  ctx.channel_.borrow_and_update();
  ctx.shutdown_.borrow_and_update();
  for (;;) {
    if (ctx.stopping()) break;
    std::optional<std::string> channel =
        co_await wait_for_channel(ctx.channel_, ctx.shutdown_, c.name(), [&] { c.idle(); });
    if (!channel) break;
    // A name its platform's check refuses goes into no line and no address:
    // the connector stays idle until the setting changes.
    if (auto usable = check_channel_name(c.platform(), *channel); !usable) {
      log::warn(c.name() + ": ignoring the configured channel: " + usable.error().message);
      c.idle();
      if (ctx.channel_.is_closed())
        co_await until_change(ctx.shutdown_);
      else
        co_await until_change(ctx.channel_, ctx.shutdown_);
      continue;  // the top ends the loop when the agent is stopping
    }
    const bool go = co_await c.prepare(*channel, ctx);
    if (!go) continue;  // the top ends the loop when the agent is stopping

    const auto started_at = std::chrono::steady_clock::now();
    Status r = co_await run_session_with_poller(c, *channel, ctx);
    c.session_ended(r, std::chrono::steady_clock::now() - started_at);
    ctx.set_connected(false);
    const bool stopping = ctx.stopping();
    if (!stopping || c.reset_on_shutdown) co_await ctx.hub().update_platform_stats(c.platform(), 0, 0, false, 0);
    if (stopping) break;

    const bool elapsed = co_await sleep_unless_change(c.next_pause(), ctx.channel_, ctx.shutdown_);
    if (take_change(ctx.shutdown_) || ctx.stopping()) break;
    if (!elapsed) take_change(ctx.channel_);  // read again at the top, at once
    c.pause_ended(elapsed);
  }
  c.stopped();
}

}  // namespace vantorel
