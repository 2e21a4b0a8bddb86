#pragma once
// Platform events (subscriptions, bits, raids, ...): each is checked against
// its event rule for a clip, stored in `events` for the current stream,
// published as "event" and counted for the top supporters.
#include <memory>

#include "chat/hub.hpp"
#include "infra/async.hpp"

namespace vantorel {

struct AppState;
using SupporterTally = AsyncLocked<SupporterTotals>;

// Handles one event completely (rule, clip job, row, "event", tally). The
// shared database connection is taken for each query alone, never across
// the pauses between store attempts.
awaitable<void> handle_platform_event(const std::shared_ptr<AppState>& state, SupporterTally& tally,
                                      LivePlatformEvent event);

// Every platform event of the hub, one at a time, until shutdown; events the
// hub still holds at shutdown are handled before it ends.
awaitable<void> run_event_clip_task(Watch<bool>::Receiver shutdown, std::shared_ptr<AppState> state,
                                    std::shared_ptr<SupporterTally> tally);

}  // namespace vantorel
