#pragma once
// Chat detection: every chat line of the hub goes through the chat
// detectors, into the chat batches of the event stream and into
// `chat_messages` for the current stream.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "chat/hub.hpp"
#include "clip/keywords.hpp"
#include "core/task_spawner.hpp"
#include "infra/async.hpp"

namespace vantorel {

struct AppState;

// The chat detectors on one line, by the line's own time: the chat spike
// (with its highlight check) and the keyword matcher while a recording
// covers that time, the hype analyzer always; each hit becomes a clip job.
// Publishes "chat-analysis" when a second has passed since `last_analysis`.
void run_chat_detectors(const std::shared_ptr<AppState>& state, const LiveChatMessage& m,
                        std::chrono::steady_clock::time_point& last_analysis);

// The metadata of a keyword clip: "count", "keyword", "window_s".
nlohmann::json keyword_metadata(const KeywordMatch& match);

// Receives every chat line of the hub: runs the chat detectors on it, counts
// it in the platform's statistics and, on each tick, publishes the collected lines as one
// "chat-batch", stores them in `chat_messages` for the current stream and
// publishes the clip engine "status". A line the database refuses (busy) is
// tried again on the following ticks. At shutdown it stores the lines of
// the unfinished tick and ends.
awaitable<void> run_chat_detection_task(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                        std::chrono::milliseconds tick = std::chrono::seconds(2));

}  // namespace vantorel
