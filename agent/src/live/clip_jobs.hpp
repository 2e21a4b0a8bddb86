#pragma once
// Clip jobs: trigger -> cut -> store, written once for everyone who asks for
// a clip (the detectors, the manual routes, the AI features through their
// hooks). Every
// detector hit becomes one detached job; detectors never wait for a job.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clip/extract.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "library/create.hpp"
#include "model/enums.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

// An explicit span of the active recording, in seconds from its start.
struct ClipSpan {
  double start = 0;
  double end = 0;
};

// One clip to cut and store.
struct ClipJob {
  TriggerType trigger = TriggerType::Manual;
  std::optional<std::string> label{};  // the file name's first part and the row's label
  std::optional<nlohmann::json> metadata{};
  std::optional<ClipSpan> span{};               // none: the trigger's window around now, under the cooldown
  std::optional<std::uint32_t> seconds_back{};  // without a span: the window's start, seconds before now
};

// A cut and what clip storage made of it.
struct StoredCut {
  ExtractedClip cut;
  Result<library::CreatedClip> created;  // fails when the row could not be inserted
};

// The cut (trigger_clip, or trigger_clip_range for a span), then clip
// creation. Fails only when there is no cut, with the trigger's kind (the
// refusals have their own); logs nothing of its own.
awaitable<Result<StoredCut>> cut_and_store_clip(std::shared_ptr<ClipEngine> engine, AppState& state, ClipJob job);

// Starts run_clip_job detached on the state's executor and returns at once.
void spawn_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state, TriggerType trigger,
                    std::optional<std::string> label, nlohmann::json metadata);

// cut_and_store_clip on the trigger's window; a refused or failed clip is
// logged with its trigger. The new clip row's id, or the error.
awaitable<Result<std::int64_t>> run_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state,
                                             TriggerType trigger, std::optional<std::string> label,
                                             nlohmann::json metadata);

}  // namespace vantorel
