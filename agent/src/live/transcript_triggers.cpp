/*
 * Turns one transcribed segment into at most two clip jobs. The keyword rules see the text and its
 * end time, the threshold test sees the loudness. Each check returns JSON metadata on a hit and
 * nothing otherwise, and that metadata moves into the job. Neither result affects the other, so
 * one segment can start both.
 */
#include "live/transcript_triggers.hpp"

#include <fmt/format.h>

#include <cmath>

#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/log.hpp"
#include "live/chat_detection.hpp"
#include "live/clip_jobs.hpp"
#include "model/json.hpp"

namespace vantorel {

std::optional<nlohmann::json> voice_keyword_check(ClipEngine& engine, std::string_view text, std::int64_t end_ms) {
  std::lock_guard lk(engine.keywords_mutex);
  auto match = match_keywords(engine.keywords, text, end_ms, KeywordSource::Voice);
  // The rules run first, so a match without a recording over `end_ms` is dropped here, unlogged.
  if (!match || !recording_covering(engine, end_ms)) return std::nullopt;
  log::info(
      fmt::format("voice keyword triggered: \"{}\" ({}x in {}s)", match->pattern, match->count, match->window_seconds));
  return keyword_metadata(*match);
}

std::optional<nlohmann::json> vocal_spike_check(std::string_view text, const std::optional<SegmentLoudness>& loudness) {
  // Negated comparisons make NaN fail too. A crest of 6.0 passes at -19.5 dB but not at exactly
  // -20.0.
  if (!loudness || !(loudness->crest_factor >= 6.0f) || !(loudness->rms_db > -20.0f)) return std::nullopt;
  nlohmann::json meta = nlohmann::json::object();
  meta["excerpt"] = text::utf8_lossy(text::utf8_prefix(text, 100));
  meta["rms_db"] = std::isfinite(loudness->rms_db) ? nlohmann::json(model::float_json_value(loudness->rms_db))
                                                   : nlohmann::json(nullptr);
  // An infinite crest passes the threshold above, but JSON has no number for it, hence null.
  meta["crest_factor"] = std::isinf(loudness->crest_factor)
                             ? nlohmann::json(nullptr)
                             : nlohmann::json(model::float_json_value(loudness->crest_factor));
  meta["source"] = "local_threshold";
  return meta;
}

void run_transcript_triggers(const std::shared_ptr<AppState>& state, std::string_view text, std::int64_t,
                             std::int64_t end_ms, const std::optional<SegmentLoudness>& loudness) {
  const auto& engine = state->clip_engine;
  if (auto keyword = voice_keyword_check(*engine, text, end_ms))
    spawn_clip_job(engine, state, TriggerType::VoiceKeyword, std::nullopt, std::move(*keyword));
  if (auto spike = vocal_spike_check(text, loudness))
    spawn_clip_job(engine, state, TriggerType::VocalSpike, std::nullopt, std::move(*spike));
}

}  // namespace vantorel
