#pragma once
// The first step of every chat connector's loop: the channel it is to join.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"

namespace vantorel {

// The channel now configured (an empty text counts as none). While there is
// none it logs "<platform>: no channel configured, waiting...", calls
// `while_idle` (when given) and waits for a change of either watch. None once
// the shutdown watch changes or its sender is gone; when the channel's sender
// is gone no channel can come any more, and it waits for the shutdown alone.
awaitable<std::optional<std::string>> wait_for_channel(Watch<std::optional<std::string>>::Receiver& channel_watch,
                                                       Watch<bool>::Receiver& shutdown, std::string_view platform,
                                                       std::function<void()> while_idle = {});

}  // namespace vantorel
