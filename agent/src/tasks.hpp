#pragma once
// The long-running tasks of the agent and the runtime's own three loops.
#include <chrono>
#include <memory>

#include "ai/clip_loop.hpp"
#include "audio/transcriber.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "db/transcriptions.hpp"
#include "infra/async.hpp"
#include "state.hpp"

namespace vantorel {

using ShutdownReceiver = Watch<bool>::Receiver;
using SharedSupporterTotals = std::shared_ptr<AsyncLocked<SupporterTotals>>;

// The waits of the agent's own tasks that tests shorten.
struct AgentTaskTiming {
  std::chrono::milliseconds orphan_delay{30000};   // until the orphaned-stream closer runs
  std::chrono::milliseconds review_period{60000};  // between two takes of the review queue
  ai::ClipLoopTiming clip_loop{};
  std::chrono::milliseconds obs_reconnect_pause{5000};
};

// The waits the configuration sets.
AgentTaskTiming task_timing(const Config& config);

// Starts every long-running task once, in a fixed order, and returns.
void spawn_agent_tasks(std::shared_ptr<AppState> state, AgentTaskTiming timing = {});

// How a task is meant to end.
enum class TaskEnd {
  at_shutdown,  // runs until the shutdown flag: an earlier end is a fault
  by_design,    // may finish its work and return at any time (the orphaned-stream
                // closer after its one run, the TikTok connector without a signing program)
};

// Spawns `task` detached. A task that fails is logged at ERROR "task failed"
// with its name and the error; one of TaskEnd::at_shutdown that returns while
// the shutdown flag is still down is logged at ERROR "task ended
// unexpectedly"; one that ends by design logs "task finished" at DEBUG.
// Nothing restarts a task.
void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task,
                TaskEnd end = TaskEnd::at_shutdown);

struct StatusBroadcastTiming {
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds offline_reset{300000};
};

// Every period: publishes "stream-stats" with each platform's top three
// supporters, caches the snapshot, forgets the supporters after a long
// offline spell, and starts the viewer-snapshot job while live and watched.
awaitable<void> run_status_broadcast_task(ShutdownReceiver shutdown, std::shared_ptr<ChatHub> hub,
                                          SharedSupporterTotals supporters, std::shared_ptr<AppState> state,
                                          StatusBroadcastTiming timing = {});

// One recording-watcher step every `period`.
awaitable<void> run_recording_watcher_task(ShutdownReceiver shutdown, std::shared_ptr<ClipEngine> engine,
                                           std::chrono::milliseconds period = std::chrono::seconds(5));

// Once, after `delay`: ends the stream rows an earlier run left open (see
// close_orphan_rows), then returns. The database wait holds no lock of the
// state: the current stream id is only copied.
awaitable<void> close_orphan_streams(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                     std::chrono::milliseconds delay = std::chrono::seconds(30));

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

struct TranscriptionWriterTiming {
  std::chrono::milliseconds period{2000};
  // Writes of one batch before it is given up (each failure is logged).
  std::uint32_t max_attempts = 5;
};

// Receives the rows of transcript segments, stamps each with the current
// stream id on receipt and writes what has arrived every period in one
// transaction. A failed batch is kept and tried again with the next one, up
// to max_attempts writes. When the queue closes, what is buffered is written
// and the task ends.
awaitable<void> run_transcription_writer(Queue<db::NewTranscription>::Receiver rows, std::shared_ptr<AppState> state,
                                         TranscriptionWriterTiming timing = {});

// What the agent does with each transcript segment: queues its row for the
// transcription writer (a closed queue drops it silently). The clip engine's
// voice-keyword and vocal-spike triggers belong here too.
void on_transcript_segment(Queue<db::NewTranscription>::Sender& rows, ClipEngine& engine,
                           const TranscriptSegment& segment);

// The top-three list of every platform, taken from `totals`, placed into `stats`.
void fill_top_supporters(StreamStats& stats, const SupporterTotals& totals);

}  // namespace vantorel
