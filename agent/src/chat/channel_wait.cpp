/*
 * Loops until a non-empty channel can be returned or the shutdown watch ends the wait, reading the
 * channel again after each wake-up.
 */
#include "chat/channel_wait.hpp"

#include "chat/kick_tiktok_sync.hpp"
#include "infra/log.hpp"

namespace vantorel {

awaitable<std::optional<std::string>> wait_for_channel(Watch<std::optional<std::string>>::Receiver& channel_watch,
                                                       Watch<bool>::Receiver& shutdown, std::string_view platform,
                                                       std::function<void()> while_idle) {
  for (;;) {
    // Reading marks the value as seen, so the wait below wakes only for a later one; reading
    // before the closed check still returns a last value whose sender is gone.
    std::optional<std::string> channel = channel_watch.borrow_and_update();
    if (channel && channel->empty()) channel.reset();
    if (channel) co_return channel;
    log::debug(std::string(platform) + ": no channel configured, waiting...");
    if (while_idle) while_idle();
    if (channel_watch.is_closed()) {
      while (!take_notification(shutdown)) co_await shutdown.wait_for_change();
      co_return std::nullopt;
    }
    // Non-consuming waits: the branch that loses the race loses nothing.
    co_await (channel_watch.wait_for_change() || shutdown.wait_for_change());
    const bool stop = take_notification(shutdown);
    if (stop) co_return std::nullopt;
  }
}

}  // namespace vantorel
