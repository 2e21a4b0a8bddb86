#pragma once
// The post scheduler: the long-running task that carries out scheduled
// publications. Each tick, under one hold of the shared connection, it marks
// the posts more than 15 minutes late as missed (announcing each with
// "schedule-missed"), then puts the posts whose time has come into
// "pending"; after releasing the connection it starts their publish tasks.
// A missed post is published only on request (publish-now) or once it is
// rescheduled.
#include <chrono>
#include <memory>

#include "infra/async.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

// The time between two ticks: VANTOREL_SCHEDULER_TICK_MS when it holds a
// positive number of milliseconds, else 30 s.
std::chrono::milliseconds scheduler_tick();

// One tick: the missed posts, then the due ones, all under one hold of the
// shared connection; the publish tasks of the fired posts are started after
// it is released.
awaitable<void> run_scheduler_pass(std::shared_ptr<AppState> state);

// Ticks at once and then every scheduler_tick(); a late tick is taken at
// once and none is skipped. Returns when the agent's shutdown flag rises.
awaitable<void> run_post_scheduler(std::shared_ptr<AppState> state);

}  // namespace vantorel::social
