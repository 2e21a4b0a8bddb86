#pragma once
// The chat steps of every live analyzer tick: a mood score from weighted
// emotes ("chat_sentiment" rows of source "emote") and a chat velocity
// sample ("chat_velocity" rows), both read from the chat hype analyzer's
// recorded messages at the tick's own time, and the rule that tells usable
// chat from noise (emoji, repeated characters) for the analyzer cycle.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {
class AppState;
struct ChatHypeAnalyzer;
}  // namespace vantorel

namespace vantorel::ai {

struct EmoteWeight {
  std::string_view emote;
  float weight;
};
// The 36 weighted emotes; one that is not among the hype analyzer's
// recorded emotes never counts.
std::span<const EmoteWeight> emote_weights();

struct EmoteSentiment {
  double score = 0;              // -1 .. 1
  std::int64_t sample_size = 0;  // messages with at least one weighted emote
};

// Over the recorded messages not older than now − window (the caller holds
// the analyzer's mutex): each message with weighted emotes adds the mean of
// its weights (each emote once per message); the score is the mean over
// those messages. None below 5 such messages.
std::optional<EmoteSentiment> emote_sentiment(const ChatHypeAnalyzer& a, std::int64_t now_ms);

struct ChatVelocityReading {
  double messages_per_sec = 0;
  std::int64_t unique_chatters = 0;  // distinct chatters, counting stops at 256
};

// The recorded messages not older than now − window, per second of the
// window (0 for a window of 0), and their distinct chatters. A chat that has
// gone quiet reads 0 once its messages age out.
ChatVelocityReading chat_velocity_at(const ChatHypeAnalyzer& a, std::int64_t now_ms);

// Whether a chat text says something: not empty after trimming Unicode white
// space, not one character (or one character repeated), and not only emoji,
// variation selectors, zero-width joiners and white space.
bool is_usable_chat(std::string_view text);

// The two tick steps: compute, store on a connection of their own and
// publish "chat-sentiment" / "chat-velocity".
awaitable<Status> score_emote_sentiment(AppState& state, std::int64_t stream_id);
awaitable<Status> snapshot_chat_velocity(AppState& state, std::int64_t stream_id);

}  // namespace vantorel::ai
