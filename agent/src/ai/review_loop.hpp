#pragma once
// The task that has every new clip reviewed: every period it takes all clip
// ids queued so far and reviews them one after another (automatic reviews,
// which do their work only while ai_auto_review is "true").
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/app_state.hpp"
#include "infra/async.hpp"

namespace vantorel::ai {

awaitable<void> run_review_loop(std::shared_ptr<AppState> state, Queue<std::int64_t>::Receiver queue,
                                std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace vantorel::ai
