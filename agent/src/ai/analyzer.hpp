#pragma once
// The live analyzer. While a stream is current and the clip engine is live,
// one task ticks every check_interval_s seconds (at least 5): it scores the
// chat's emotes and samples its velocity (ai/analyzer_chat.hpp), acts on
// voice commands in the recent speech, and runs one model cycle over the
// recent window of speech, chat and open events. The cycle asks the model
// for up to six small jobs in one call (catch phrases, notes, shout-outs,
// vocal spikes, toxic chat, chat mood) and turns the answer into clips,
// notes, marked events, live events and sentiment samples.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/analyzer_inputs.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/enums.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::ai {

// The highest ids the last successful model call covered.
struct AnalyzerCursor {
  std::int64_t transcription_id = 0;
  std::int64_t chat_message_id = 0;
  std::int64_t event_id = 0;
};

// Wall-clock ms of the last catch-phrase match, the last non-empty notes
// answer and the last vocal spike acted on; 0 for never.
struct AnalyzerCooldowns {
  std::int64_t last_catch_phrase_ms = 0;
  std::int64_t last_notes_ms = 0;
  std::int64_t last_vocal_spike_ms = 0;
};
inline constexpr std::int64_t kCatchPhraseSpacingMs = 60000;
inline constexpr std::int64_t kNotesSpacingMs = 30000;
inline constexpr std::int64_t kVocalSpikeSpacingMs = 60000;

// When a voice command last fired, and the newest transcription it had
// seen then: an utterance fires once, however long the look-back.
struct VoiceCommandMemory {
  std::int64_t last_fired_ms = 0;
  std::int64_t last_transcription_id = 0;
};
inline constexpr std::int64_t kVoiceCommandPauseMs = 30000;

// Everything the analyzer keeps between ticks (in memory only; one analyzer
// task runs per agent).
struct AnalyzerMemory {
  AnalyzerCursor cursor;
  AnalyzerCooldowns cooldowns;
  VoiceCommandMemory voice;
};

using AnalyzerWindow = AnalyzerInputs;

// The jobs of one cycle; vocal spikes are always asked for.
struct AnalyzerTasks {
  bool catch_phrases = false;
  bool shoutouts = false;
  bool notes = false;
  bool toxic_chat = false;
  bool sentiment = false;
};

// At most this many open events (the newest) go into one prompt.
inline constexpr std::size_t kMaxPromptEvents = kMaxAnalyzerEvents;

// The usable messages of `chat` (is_usable_chat), in order.
std::vector<model::ChatMessage> usable_chat(const std::vector<model::ChatMessage>& chat);

extern const std::string_view kAnalyzerSystem;
std::string analyzer_transcription_line(const model::Transcription& t);
std::string analyzer_event_line(std::size_t number, const model::PlatformEvent& e);
// The user text of one cycle; `chat` is the usable chat.
std::string build_analyzer_prompt(const AnalyzerWindow& window, const std::vector<model::ChatMessage>& chat,
                                  const AnalyzerTasks& tasks, std::int64_t lookback_s);

// The reply cleaned of code fences and parsed as one JSON value (nesting at
// most 128 deep, nothing after it but white space); an empty object when it
// does not parse.
nlohmann::json read_analyzer_answer(std::string_view reply);

// The category and the remainder of a note label, split at its first ":"
// and trimmed.
struct NoteLabel {
  std::string category;
  std::string remainder;
};
NoteLabel split_note_label(std::string_view label);
// Whether a new note (already split) repeats one of the recent ones.
bool is_similar_note(const NoteLabel& note, const std::vector<NoteLabel>& recent);

// What the actions of one answer act on.
struct AnalyzerActionInput {
  std::int64_t stream_id = 0;
  std::int64_t cycle_ms = 0;
  const AnalyzerWindow* window = nullptr;
  std::size_t usable_chat_count = 0;
};

// The actions in their order, each when its job was asked (vocal spikes
// always). Only database failures end it, with that error.
awaitable<Status> act_on_analyzer_answer(const std::shared_ptr<AppState>& state, const nlohmann::json& answer,
                                         const AnalyzerTasks& tasks, const AnalyzerActionInput& input,
                                         AnalyzerCooldowns& cooldowns);

// One look at the recent window: load, new-data test, jobs, prompt, model
// call, answer. Only a successful model call moves the cursor.
awaitable<Status> run_analyzer_cycle(const std::shared_ptr<AppState>& state, const model::AnalyzerConfig& config,
                                     std::int64_t stream_id, AnalyzerMemory& memory);

// The first enabled command (in the given order) whose lower-cased phrase
// occurs in the lower-cased texts of `window` joined with spaces. An empty
// (or blank) phrase never matches.
std::optional<std::size_t> match_voice_command(const std::vector<model::VoiceCommand>& commands,
                                               const std::vector<model::Transcription>& window);

// The voice-command step of a tick: a "clip" command cuts a clip, a "note"
// command adds a "voice_command" note and publishes "new-note".
awaitable<Status> detect_voice_commands(const std::shared_ptr<AppState>& state, std::int64_t stream_id,
                                        const model::AnalyzerConfig& config, VoiceCommandMemory& memory);

// One tick; the seconds to sleep before the next one.
awaitable<std::int64_t> run_analyzer_tick(const std::shared_ptr<AppState>& state, AnalyzerMemory& memory);

// The length of one "second" of the analyzer's sleeps (shortened by tests).
struct AnalyzerTiming {
  std::chrono::milliseconds second{1000};
};

// Ticks until the shutdown flag changes.
awaitable<void> run_analyzer(std::shared_ptr<AppState> state, AnalyzerTiming timing = {});

// Cuts a clip of `trigger` around now and stores it through the clip job
// hook (not awaited); a refusal or failure of the cut is logged as
// `failure_text`.
void spawn_analyzer_clip(const std::shared_ptr<AppState>& state, TriggerType trigger, nlohmann::json metadata,
                         std::string failure_text);

}  // namespace vantorel::ai
