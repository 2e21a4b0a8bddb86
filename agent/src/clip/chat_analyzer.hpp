#pragma once
// The chat hype analyzer: over a sliding window of recent chat it combines
// the message rate, the dominance of the most used emote and the spread of
// users, damps the score for repeated texts, and reports a hit when the
// score reaches its threshold. It allocates nothing per message: while
// message times do not go backwards it keeps running totals of its window
// and does not walk it.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

namespace model {
struct ChatAnalysisConfig;
}
struct LiveChatMessage;

inline constexpr std::size_t kHypeEmoteCount = 64;
extern const std::array<std::string_view, kHypeEmoteCount> HYPE_EMOTES;

struct HypeSample {
  std::int64_t time_ms = 0;
  std::uint64_t emote_mask = 0;
  std::uint32_t user_hash = 0;
  std::uint32_t text_hash = 0;
};

// The analyzer's latest reading ("chat-analysis").
struct HypeMetrics {
  float hype_score = 0;
  float velocity_factor = 0;
  float emote_factor = 0;
  float diversity_factor = 0;
  float similarity_ratio = 0;
  std::uint32_t unique_users = 0;
  std::uint32_t total_messages = 0;
  std::string top_emote;
};

struct HypeTotals;

struct ChatHypeAnalyzer {
  ChatHypeAnalyzer();
  ~ChatHypeAnalyzer();

  static constexpr std::size_t kRing = 1024;
  std::mutex mutex;  // guards everything below
  std::array<HypeSample, kRing> samples{};
  std::size_t head = 0;
  std::size_t count = 0;
  std::int64_t window_ms = 30000;
  std::int64_t cooldown_ms = 30000;
  std::int64_t last_fire_ms = 0;
  std::size_t top_emote_index = 0;
  std::uint32_t emote_threshold = 10;
  float hype_trigger_threshold = 0.7f;
  float spam_similarity_threshold = 0.6f;
  float hype_score = 0, velocity_factor = 0, emote_factor = 0, diversity_factor = 0, similarity_ratio = 0;
  std::uint32_t unique_users = 0, total_messages = 0;
  bool enabled = true;
  // The ticket of the settings applied last (see clip/engine.hpp).
  std::uint64_t applied_ticket = 0;
  // Off: every evaluation walks the window (the reference the running totals match).
  bool running_totals = true;
  std::unique_ptr<HypeTotals> totals;
};

// A fixed 32-bit hash of the bytes (FNV-1a).
std::uint32_t text_hash32(std::string_view text);

// Bit i set when HYPE_EMOTES[i] stands in `text` between the text's edges,
// spaces or colons.
std::uint64_t emote_mask(std::string_view text);

// Adds one message (the caller holds the mutex and checked `enabled`) and
// evaluates the window; the hype metadata object on a hit.
std::optional<nlohmann::json> add_and_evaluate(ChatHypeAnalyzer& a, const LiveChatMessage& m);

// A copy of the last computed metrics (the caller holds the mutex).
HypeMetrics hype_metrics(const ChatHypeAnalyzer& a);

// The stored settings row's window, thresholds, cooldown and enabled flag:
// a window of at least 1 s, an emote threshold of at least 1, a cooldown of
// at least 1 s (clip/rule_values.hpp). The samples and the last firing stay.
void apply_chat_analysis_config(ChatHypeAnalyzer& a, const model::ChatAnalysisConfig& c);

// `v` rounded to `decimals` places, halves away from zero; null when not finite.
nlohmann::json rounded_number(double v, int decimals);

}  // namespace vantorel
