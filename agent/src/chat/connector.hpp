#pragma once
// The loop all four chat connectors share, and the small context a
// platform's session and its statistics poller work with.
//
// The loop waits for a configured channel, runs one session at a time with
// its statistics poller beside it, writes the platform's figures back to
// zero after every session, clears the connection flag, pauses (the platform
// decides how long), restarts at once when the channel setting changes
// during the pause and ends when the agent stops. A platform supplies its
// session (and, from inside it, its poller) by deriving from ChatConnector.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/hub.hpp"
#include "infra/async_race.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;
enum class ChatPlatformIndex : std::size_t;
class ChatConnector;

// Sets the platform's connection flag in the shared state while the state
// lives; holds no reference that keeps it alive.
std::function<void(bool)> state_connection_flag(const std::shared_ptr<AppState>& state, ChatPlatformIndex platform);

// What ends or interrupts a wait of a session or of its statistics poller.
enum class Notice {
  none,      // nothing pending: the time ran out or the operation ended
  channel,   // the platform's channel setting was sent (the same value counts too)
  shutdown,  // the agent stops
  ended,     // the session the poller runs beside has ended (pollers only)
};

// What a session, or the statistics poller beside it, may use: the hub, the
// blocking pool, the platform's connection flag and race-safe waits on the
// notices. A notice is taken (marked seen) only by take_notice() and the
// waits that return one, so a wait that loses a race loses nothing.
class ChatContext {
public:
  ChatContext(asio::any_io_executor ex, std::shared_ptr<ChatHub> hub, asio::thread_pool* pool,
              Watch<std::optional<std::string>>::Receiver channel, Watch<bool>::Receiver shutdown,
              std::function<void(bool)> set_connected = {});
  ChatContext(ChatContext&&) noexcept = default;
  ChatContext& operator=(ChatContext&&) noexcept = default;
  ChatContext(const ChatContext&) = delete;
  ChatContext& operator=(const ChatContext&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }
  ChatHub& hub() const { return *hub_; }
  const std::shared_ptr<ChatHub>& hub_ptr() const { return hub_; }
  // The blocking pool; only platforms that make HTTP requests are given one.
  asio::thread_pool& pool() const { return *pool_; }
  void set_connected(bool up) const {
    if (set_connected_) set_connected_(up);
  }

  // The first pending notice (channel, shutdown, ended, in that order),
  // taken; none when nothing is pending.
  Notice take_notice();
  bool notice_pending() const;
  // Waits until a notice is pending and takes it.
  awaitable<Notice> next_notice();
  // Waits `d` unless a notice comes first: the notice taken, none when the time passed.
  awaitable<Notice> pause(std::chrono::steady_clock::duration d);
  // Runs `op` unless a notice comes first (see unless_change); the notice is
  // left pending for take_notice().
  template <class T>
  auto unless_notice(awaitable<T> op) {
    return unless_change(std::move(op), channel_, shutdown_, ended_);
  }
  // A receiver of the shutdown watch of its own for a task beside this one.
  Watch<bool>::Receiver shutdown_receiver() const { return shutdown_.clone(); }
  // Whether the agent is stopping (the shutdown value, or its sender gone).
  bool stopping() const { return shutdown_.borrow() || shutdown_.is_closed(); }

  // Starts the statistics poller of the running session (once per session).
  // It runs beside the session with a context of its own whose receivers have
  // seen what this one has seen, and whose `ended` notice comes when the
  // session ends; the loop waits for it to end before it resets the figures.
  // Outside the connector loop the poller is not run.
  void start_poller(std::function<awaitable<void>(ChatContext)> poller);

  // For tests of a poller on its own: a context whose `ended` notice follows `ended`.
  ChatContext with_end(Watch<bool>::Receiver ended) const;

private:
  friend awaitable<Status> run_session_with_poller(ChatConnector&, const std::string&, ChatContext&);
  friend awaitable<void> run_connector(ChatConnector&, ChatContext);
  friend awaitable<void> connector_loop(ChatConnector&, ChatContext);
  struct PollerSlot;

  asio::any_io_executor ex_;
  std::shared_ptr<ChatHub> hub_;
  asio::thread_pool* pool_ = nullptr;
  Watch<std::optional<std::string>>::Receiver channel_;
  Watch<bool>::Receiver shutdown_;
  Watch<bool>::Receiver ended_;
  std::function<void(bool)> set_connected_;
  std::shared_ptr<PollerSlot> poller_;
};

// The channel now configured (an empty text counts as none). While there is
// none it logs "<platform>: no channel configured, waiting...", calls
// `while_idle` (when given) and waits for a change of either watch. None once
// the shutdown watch changes or its sender is gone; when the channel's sender
// is gone no channel can come any more, and it waits for the shutdown alone.
awaitable<std::optional<std::string>> wait_for_channel(Watch<std::optional<std::string>>::Receiver& channel_watch,
                                                       Watch<bool>::Receiver& shutdown, std::string_view platform,
                                                       std::function<void()> while_idle = {});

// One platform's part of the connector loop. The defaults fit a platform
// with a fixed pause and the usual end-of-session lines.
class ChatConnector {
public:
  ChatConnector(std::string name, Platform platform, std::chrono::milliseconds pause);
  virtual ~ChatConnector() = default;

  const std::string& name() const { return name_; }
  Platform platform() const { return platform_; }

  // One session for `channel`: logs its own start, ends on its own or at a
  // notice it takes. Success or an error whose message the loop logs.
  virtual awaitable<Status> session(const std::string& channel, ChatContext& ctx) = 0;

  // Each time the loop begins to wait for a channel.
  virtual void idle() {}
  // Before each session; false: no session this time, the loop starts over
  // (and ends when the agent is stopping). Default: true.
  virtual awaitable<bool> prepare(const std::string& channel, ChatContext& ctx);
  // Logs the end of a session: `ended_line` on success, else `error_prefix`
  // and the message. `ran` is how long the session lasted.
  virtual void session_ended(const Status& result, std::chrono::steady_clock::duration ran);
  // The pause before the next session (logging it when the platform does).
  virtual std::chrono::milliseconds next_pause() { return pause_; }
  // The pause ended: its time passed (true) or the channel setting changed.
  virtual void pause_ended(bool elapsed) { (void)elapsed; }
  // Once, when the loop ends.
  virtual void stopped() {}

protected:
  std::string ended_line;    // "<name>: disconnected, reconnecting..."
  std::string error_prefix;  // "<name>: connection error: "
  // Whether the figures are written back to zero after a session that ended
  // with the agent stopping.
  bool reset_on_shutdown = true;

private:
  friend awaitable<void> connector_loop(ChatConnector&, ChatContext);
  std::string name_;
  Platform platform_;
  std::chrono::milliseconds pause_;
};

// The loop, on a strand of its own: returns when the agent stops. The
// context's receivers are marked seen first, so only later changes count.
awaitable<void> run_connector(ChatConnector& connector, ChatContext ctx);

}  // namespace vantorel
