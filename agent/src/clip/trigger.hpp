#pragma once
// Clip triggering: from "something worth clipping happened just now" to a
// clip file cut from the running recording (live check, global cooldown,
// recording offset, window, post-roll wait, file name, cut), and the cut of
// an explicit range of the active recording.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clip/engine.hpp"
#include "clip/extract.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/enums.hpp"

namespace vantorel {

inline constexpr std::string_view kNotLive = "not live \xE2\x80\x94 waiting for OBS recording/streaming to start";

struct ClipRequest {
  TriggerType trigger = TriggerType::Manual;
  std::optional<std::string> label{};
  std::optional<std::uint32_t> seconds_back{};
  std::optional<nlohmann::json> metadata{};
};

// `pool` runs the read of the trigger's window. A refusal comes back with its
// own kind (NotLive, Cooldown, NoRecording, NoTimestampMapping); a failed cut
// is an Outside error. The cut is left under its partial name
// (ExtractedClip::partial_path): clip creation moves it to the stored clip's
// name once the row exists, and a run killed before that leaves only a
// partial file, which the next start removes.
awaitable<Result<ExtractedClip>> trigger_clip(asio::thread_pool& pool, std::shared_ptr<ClipEngine> engine,
                                              ClipRequest request);

// The cut of [start, end] seconds of the active recording; no cooldown. A
// range that cannot be cut (negative start, start not before end) is refused
// as BadInput before anything else; then NotLive or NoRecording. The cut is
// left under its partial name, as above.
awaitable<Result<ExtractedClip>> trigger_clip_range(std::shared_ptr<ClipEngine> engine, TriggerType trigger,
                                                    std::optional<std::string> label, double start, double end,
                                                    std::optional<nlohmann::json> metadata);

// (pre, post) seconds of the trigger's stored window, each side below 1
// replaced by the engine default. Opens the database read-only for the call.
std::pair<double, double> clip_window_for_trigger(const ClipEngine& engine, TriggerType trigger);

// Integer "clip_pre_s" and "clip_post_s" of a metadata object, at least one above 0.
std::optional<std::pair<std::int64_t, std::int64_t>> read_clip_window_override(const nlohmann::json& metadata);

// A label made safe as the first part of a file name: no path separator,
// NUL or control character, no leading dot, at most 64 bytes of valid UTF-8.
std::string safe_label(std::string_view label);

// "{clips_dir}/{label|clip}_{trigger}_{unix}_{n}.{ext}"; takes the next clip number.
std::string clip_output_path(ClipEngine& engine, TriggerType trigger, const std::optional<std::string>& label,
                             const std::string& recording_path);

}  // namespace vantorel
