#pragma once
// Clip jobs: every detector hit becomes one detached job that triggers the
// clip and hands the cut to clip storage. Detectors never wait for a job.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clip/extract.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/enums.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

// Starts run_clip_job detached on the state's executor and returns at once.
void spawn_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state, TriggerType trigger,
                    std::optional<std::string> label, nlohmann::json metadata);

// trigger_clip, then the cut goes to clip creation; a refused or failed clip
// is logged with its trigger. The new clip row's id, or the error.
awaitable<Result<std::int64_t>> run_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state,
                                             TriggerType trigger, std::optional<std::string> label,
                                             nlohmann::json metadata);

}  // namespace vantorel
