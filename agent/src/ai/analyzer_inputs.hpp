#pragma once
// The inputs of the live analyzer and of the voice commands, read on a
// connection of their own (the caller runs them on the blocking pool).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.hpp"
#include "model/records.hpp"

namespace vantorel {

// The open events the analyzer reads: the newest ones only, so that a long
// stream whose events nobody shouted out does not make each cycle read more.
inline constexpr std::size_t kMaxAnalyzerEvents = 50;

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
}  // namespace vantorel
