#pragma once
// What the AI features need from the rest of the agent, in one place: the
// runtime, the database path, the configuration, the event bus and the
// operations other parts of the agent own (cutting clips from a recording,
// subtitles, the clean-up of rejected clips, the cloud copy, the chat hype
// figures). Those operations are hooks: the agent installs working defaults
// where it has them, and the parts that own the rest replace them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai/prompt.hpp"
#include "clip/engine.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "infra/spawn.hpp"
#include "model/enums.hpp"
#include "model/records.hpp"
#include "relay/client.hpp"

namespace vantorel {
struct SecretKey;
class SecretsKey;
class ConfigCell;
}  // namespace vantorel

namespace vantorel::ai {

// A clip cut from the running recording and handed to clip storage.
struct CutClip {
  std::string file_path;
  double duration = 0;
  std::uint64_t size = 0;
  std::string recording_path;
  double start_seconds = 0;
  double end_seconds = 0;
  Result<std::int64_t> stored{};  // the new clip row's id, or why the row is missing
};

// [start, end] seconds of the active recording.
using RecordingSpan = std::pair<double, double>;

struct AiHooks {
  // Copies [start, end] seconds of `input` into `output` (overwriting it).
  std::function<awaitable<Status>(std::string input, std::string output, double start, double end)> extract_clip;
  // Writes the subtitles of a clip whose file and span just changed.
  std::function<awaitable<void>(std::string db_path, model::Clip clip)> rebuild_subtitles;
  // Starts the clean-up of a rejected clip and returns at once.
  // Its cloud copy is deleted only with a relay to ask.
  std::function<void(std::string db_path, std::int64_t clip_id, std::optional<relay::Access> relay)>
      schedule_rejected_cleanup;
  // After a re-cut whose row forgot the clip's cloud copy (had_copy): the
  // old copy is deleted through the relay and the new file uploaded.
  // Returns at once.
  std::function<void(std::string db_path, std::int64_t clip_id, std::optional<relay::Access> relay, bool had_copy)>
      replace_stale_cloud_copy;
  // Uploads the clip's file through the relay; the storage key.
  std::function<awaitable<Result<std::string>>(relay::Access relay, std::int64_t clip_id, std::string clip_path)>
      upload_clip_to_cloud;
  // The chat hype analyzer's latest figures.
  std::function<HypeMetrics()> hype_metrics;
  // Whether a recording or stream is live.
  std::function<bool()> is_live;
  // Wall-clock ms at which the active recording started; none without one.
  std::function<std::optional<std::int64_t>()> recording_anchor_ms;
  // The active recording and that anchor; none without one.
  std::function<std::optional<RecordingAnchor>()> active_recording;
  // The agent's clip job: cuts `span` of the active recording, or without one
  // the trigger's window around now (under the clip cooldown), into a file
  // named after `label`, and stores it (row, subtitles, "new-clip", review
  // queue). The cut, or why there is none (the clip engine's refusals have
  // their own kinds).
  std::function<awaitable<Result<CutClip>>(TriggerType trigger, std::optional<std::string> label,
                                           nlohmann::json metadata, std::optional<RecordingSpan> span)>
      cut_and_store_clip;
};

// Hooks working on the agent's own state where it has what they need; the
// others fail with a clear message.
std::shared_ptr<AiHooks> default_ai_hooks(AppState& state);

struct AiContext {
  asio::any_io_executor executor;
  asio::thread_pool* pool = nullptr;
  std::string db_path;
  std::shared_ptr<ConfigCell> config;             // the configuration in effect (read it through effective_config)
  const SecretsKey* secret_key = nullptr;         // the agent's key in use, read at each use
  const EventBus* events = nullptr;               // none: nothing is published
  Locked<RelayAiStatus>* relay_status = nullptr;  // none: not kept
  std::shared_ptr<AiHooks> hooks;
  std::shared_ptr<JobCount> jobs;  // counts the spawned jobs (none: not counted)
  std::chrono::milliseconds llm_timeout{120000};

  LlmEnv llm() const { return LlmEnv{*pool, relay_status, llm_timeout}; }
  void publish(SseKind kind, std::string data) const;
};

// The context of the running agent (its hooks are state.ai_hooks).
AiContext ai_context(AppState& state);

// The configuration in effect now (the relay's credentials in use
// included), its model calls' credit rows kept in ctx.db_path.
Config effective_config(const AiContext& ctx);

}  // namespace vantorel::ai
