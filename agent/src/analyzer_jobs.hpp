#pragma once
// Blocking jobs run on the pool, each on a connection of its own: the inputs
// of the chat and voice-command analyzers, and the viewer snapshots with
// their record and milestone notes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.hpp"
#include "model/records.hpp"

namespace vantorel {

struct AppState;

struct AnalyzerInputs {
  std::vector<model::Transcription> transcriptions;
  std::vector<model::CatchPhrase> catch_phrases;
  std::vector<model::PlatformEvent> events;
  std::vector<model::ChatMessage> chat;
};

struct VoiceCommandInputs {
  std::optional<model::VoiceCommandConfig> config;
  std::vector<model::VoiceCommand> commands;
  std::vector<model::Transcription> transcriptions;
};

Result<AnalyzerInputs> load_analyzer_inputs_job(const std::string& db_path, std::int64_t stream_id,
                                                std::int64_t lookback_s, bool load_catch_phrases, bool load_events,
                                                bool load_chat);
Result<VoiceCommandInputs> load_voice_commands_job(const std::string& db_path, std::int64_t stream_id,
                                                   std::int64_t lookback_s);
void clear_clip_cloud_url_job(const std::string& db_path, std::int64_t clip_id);

// Writes one viewer_snapshots row per platform with viewers for the open
// stream, keeps the stored viewer record and milestones, and adds (and
// publishes) a note for each new record (not for the first peak ever seen)
// and each milestone reached. Jobs run one at a time, so overlapping jobs
// announce a record or a milestone once.
void record_viewer_snapshots(const std::string& db_path, AppState& state, double session_uptime_s, std::uint32_t twitch,
                             std::uint32_t youtube, std::uint32_t kick, std::uint32_t tiktok, std::uint64_t total);

// "1,500" for 1500; plain below 1000.
std::string format_viewer_count(std::uint64_t n);

}  // namespace vantorel
