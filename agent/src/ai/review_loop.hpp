#pragma once
// The task that has every new clip reviewed: every period it takes all clip
// ids queued so far and reviews them one after another (automatic reviews,
// which do their work only while ai_auto_review is "true"). A clip whose
// answer held no verdict is asked again in the next batch, up to
// kReviewRetries times; the last try stores that the review gave none.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/app_state.hpp"
#include "infra/async.hpp"

namespace vantorel::ai {

inline constexpr int kReviewRetries = 3;

awaitable<void> run_review_loop(std::shared_ptr<AppState> state, Queue<std::int64_t>::Receiver queue,
                                std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace vantorel::ai
