#pragma once
// Engagement suggestions: while a stream is live a monitor watches the chat
// hype figures, the newest chat sentiment and the recent speech; when chat
// slows, the mood dips, the stream falls silent or hype goes uncaptured (or
// the user asks through POST /api/suggestions/generate) it asks the model
// for talking points and engagement prompts and publishes them as
// "ai-suggestions". Nothing is stored. The analyzer settings' switch
// suggestions_enabled turns the whole feature off (no model call at all).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::ai {

// The chat velocity factor seen by the recent runs, oldest first.
struct VelocityHistory {
  struct Sample {
    std::int64_t time_ms = 0;
    float velocity = 0;
  };
  std::vector<Sample> samples;
  // Appends one sample, drops those older than now − 120000 ms, and answers
  // the mean of what is left.
  float update(std::int64_t now_ms, float velocity);
};

struct SuggestionTrigger {
  std::string kind;
  std::string reason;
};

// The figures an automatic run decides on.
struct SuggestionFigures {
  std::int64_t now_ms = 0;
  float velocity = 0;  // the hype analyzer's velocity_factor
  float average = 0;   // of VelocityHistory, this run's sample included
  float hype = 0;
  std::int64_t last_clip_ms = 0;  // 0: no clip cut yet
};

SuggestionTrigger manual_trigger();
std::optional<SuggestionTrigger> velocity_drop_trigger(const SuggestionFigures& f);
std::optional<SuggestionTrigger> sentiment_dip_trigger(std::optional<double> newest_score);
std::optional<SuggestionTrigger> dead_air_trigger(bool speech_in_last_30s, float velocity);
std::optional<SuggestionTrigger> hype_uncaptured_trigger(const SuggestionFigures& f);

extern const std::string_view kSuggestionsSystem;

// `sentiment` newest first (at most 5 used), `transcriptions` oldest first,
// `chat` newest first.
std::string build_suggestions_prompt(const SuggestionTrigger& trigger, const SuggestionFigures& f,
                                     const std::vector<model::ChatSentiment>& sentiment,
                                     const std::vector<model::Transcription>& transcriptions,
                                     const std::vector<model::ChatMessage>& chat);

struct SuggestionLists {
  std::vector<std::string> talking_points;
  std::vector<std::string> engagement_prompts;
};
// The string items of both arrays of a reply (after code fences); empty
// lists for anything that is not such an object.
SuggestionLists read_suggestions(std::string_view reply);

// What the monitor keeps between runs.
struct SuggestionsMemory {
  VelocityHistory history;
  std::int64_t last_suggestion_ms = 0;
};
inline constexpr std::int64_t kSuggestionCooldownMs = 120000;

// One run: quiet unless live with a current stream, suggestions switched on
// and (for an automatic run) outside the cooldown with a trigger holding.
awaitable<Status> generate_suggestions(const std::shared_ptr<AppState>& state, SuggestionsMemory& memory, bool manual);

struct SuggestionsTiming {
  std::chrono::milliseconds period{5000};
};

// Runs on every tick (the first at once; overdue ticks catch up) and on
// every raise of suggestions_trigger, until the shutdown flag changes.
awaitable<void> run_suggestions_monitor(std::shared_ptr<AppState> state, SuggestionsTiming timing = {});

}  // namespace vantorel::ai
