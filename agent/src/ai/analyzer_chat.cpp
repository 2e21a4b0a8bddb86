/*
 * Turns the recorded chat messages of one time window into a mood score and a velocity reading,
 * and tells wordless chat apart from chat that says something. Both readings go through
 * walk_window over the analyzer's ring of samples, which the caller must keep locked. The two tick
 * steps take that lock themselves, compute under it, release it, then store a row and publish an
 * event, in that order. One clock value per step serves as window end, row time and event time, so
 * the three agree.
 */
#include "ai/analyzer_chat.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "ai/text.hpp"
#include "clip/chat_analyzer.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "db/analytics.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "infra/log.hpp"

namespace vantorel::ai {

namespace {

// Positive weights lift the mood and negative ones lower it. An entry works only if its spelling
// matches a HYPE_EMOTES entry exactly, because weight_bits looks it up by name.
constexpr EmoteWeight kEmoteWeights[] = {
    {"PogChamp", 0.8f},
    {"Pog", 0.7f},
    {"POGGERS", 0.8f},
    {"PogU", 0.7f},
    {"LUL", 0.4f},
    {"KEKW", 0.4f},
    {"OMEGALUL", 0.5f},
    {"Kreygasm", 0.6f},
    {"catJAM", 0.5f},
    {"FeelsGoodMan", 0.5f},
    {"widepeepoHappy", 0.5f},
    {"peepoClap", 0.4f},
    {"HYPERS", 0.7f},
    {"LETSGO", 0.6f},
    {"Clap", 0.4f},
    {"EZ", 0.3f},
    {"GIGACHAD", 0.4f},
    {"BASED", 0.3f},
    {"pepeJAM", 0.4f},
    {"PauseChamp", 0.3f},
    {"BibleThump", -0.3f},
    {"Sadge", -0.4f},
    {"PepeHands", -0.5f},
    {"widepeepoSad", -0.5f},
    {"monkaS", -0.2f},
    {"monkaW", -0.3f},
    {"NotLikeThis", -0.4f},
    {"FeelsBadMan", -0.4f},
    {"ResidentSleeper", -0.5f},
    {"haHAA", -0.2f},
    {"pepeMeltdown", -0.4f},
    {"WutFace", -0.3f},
    {"D:", -0.3f},
    {"Pepega", -0.2f},
    {"COPIUM", -0.1f},
    {"Clueless", -0.1f},
};

struct WeightBit {
  std::uint64_t bit;
  float weight;
};

// Each weighted emote as its bit in the hype analyzer's emote masks.
const std::vector<WeightBit>& weight_bits() {
  // Built once, on the first call, and shared by later ones. The position in HYPE_EMOTES is the
  // bit number, so position 3 gives mask 8; positions must stay below 64 for the shift to be
  // valid.
  static const std::vector<WeightBit> bits = [] {
    std::vector<WeightBit> out;
    for (const auto& w : kEmoteWeights) {
      auto it = std::find(HYPE_EMOTES.begin(), HYPE_EMOTES.end(), w.emote);
      if (it != HYPE_EMOTES.end())
        out.push_back({std::uint64_t{1} << static_cast<unsigned>(it - HYPE_EMOTES.begin()), w.weight});
    }
    return out;
  }();
  return bits;
}

// Calls `f` on every recorded sample from the newest back to the first one
// older than now − window.
template <class F>
void walk_window(const ChatHypeAnalyzer& a, std::int64_t now_ms, F f) {
  // A sample exactly at `from` still counts. Stopping at the first older one relies on samples
  // being recorded in time order.
  const std::int64_t from = now_ms - a.window_ms;
  for (std::size_t i = 0; i < a.count; ++i) {
    // `head` is the slot after the newest sample. Adding kRing before subtracting keeps the
    // unsigned index from wrapping: with head 0 and i 0 it gives kRing - 1, the last slot.
    const auto& s = a.samples[(a.head + ChatHypeAnalyzer::kRing - 1 - i) % ChatHypeAnalyzer::kRing];
    if (s.time_ms < from) break;
    f(s);
  }
}

bool is_emoji_or_joiner(UChar32 c) {
  return c == 0xFE0E || c == 0xFE0F || c == 0x200D || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B50 && c <= 0x2B55) ||
         (c >= 0x1F1E0 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F9FF) || (c >= 0x1FA00 && c <= 0x1FAFF) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

std::span<const EmoteWeight> emote_weights() { return kEmoteWeights; }

std::optional<EmoteSentiment> emote_sentiment(const ChatHypeAnalyzer& a, std::int64_t now_ms) {
  const auto& bits = weight_bits();
  float total = 0;
  std::int64_t n = 0;
  walk_window(a, now_ms, [&](const HypeSample& s) {
    float sum = 0;
    int m = 0;
    for (const auto& w : bits)
      if (s.emote_mask & w.bit) {
        sum += w.weight;
        ++m;
      }
    // Averaging per message first keeps an emote-heavy message from outweighing others: one with
    // PogChamp (0.8) and LUL (0.4) adds 0.6 and counts once.
    if (m > 0) {
      total += sum / static_cast<float>(m);
      ++n;
    }
  });
  if (n < 5) return std::nullopt;
  const float score = std::clamp(total / static_cast<float>(n), -1.0f, 1.0f);
  return EmoteSentiment{static_cast<double>(score), n};
}

ChatVelocityReading chat_velocity_at(const ChatHypeAnalyzer& a, std::int64_t now_ms) {
  std::uint32_t messages = 0;
  std::array<std::uint32_t, 256> users{};
  std::size_t distinct = 0;
  walk_window(a, now_ms, [&](const HypeSample& s) {
    ++messages;
    // Leaves only this sample's callback; the message was counted above, so the rate stays exact
    // when the user table is full.
    if (distinct == users.size()) return;
    if (std::find(users.begin(), users.begin() + static_cast<std::ptrdiff_t>(distinct), s.user_hash) ==
        users.begin() + static_cast<std::ptrdiff_t>(distinct))
      users[distinct++] = s.user_hash;
  });
  const float window_s = static_cast<float>(a.window_ms) / 1000.0f;
  ChatVelocityReading r;
  // 45 messages in a 30000 ms window give 1.5 per second.
  r.messages_per_sec = window_s > 0 ? static_cast<double>(static_cast<float>(messages) / window_s) : 0.0;
  r.unique_chatters = static_cast<std::int64_t>(distinct);
  return r;
}

bool is_usable_chat(std::string_view text) {
  const std::string_view t = text::trim_unicode(text);
  if (t.empty()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
  const auto len = static_cast<std::int32_t>(t.size());
  std::int32_t i = 0;
  UChar32 first = -1;
  bool all_same = true;
  bool all_noise = true;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // "gg" is unusable because each character equals the first, while "lol" is usable. Comparison
    // is by code point, so case matters.
    if (first < 0) first = c;
    all_same = all_same && c == first;
    // U8_NEXT gives a negative value for malformed UTF-8, which counts as not noise and is kept
    // away from the property lookup.
    all_noise = all_noise && c >= 0 && (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || is_emoji_or_joiner(c));
  }
  return !all_same && !all_noise;
}

awaitable<Status> score_emote_sentiment(AppState& state, std::int64_t stream_id) {
  const std::int64_t now = now_unix_ms();
  std::optional<EmoteSentiment> s;
  {
    // The scope ends the lock before the first co_await, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lk(state.chat_analyzer->mutex);
    s = emote_sentiment(*state.chat_analyzer, now);
  }
  // Too few emote messages is a normal outcome: success, with no row and no event.
  if (!s) co_return Status{};
  auto stored = co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) -> Result<std::int64_t> {
    return db::insert_chat_sentiment(conn, stream_id, now, s->score, s->sample_size, "emote", std::nullopt);
  });
  if (!stored) co_return fail(stored.error());
  publish_event(state, chat_sentiment_event(stream_id, now, s->score, s->sample_size, "emote", std::nullopt));
  log::debug("emote sentiment computed", {{"score", s->score}, {"sample_size", s->sample_size}});
  co_return Status{};
}

awaitable<Status> snapshot_chat_velocity(AppState& state, std::int64_t stream_id) {
  const std::int64_t now = now_unix_ms();
  ChatVelocityReading v;
  {
    std::lock_guard lk(state.chat_analyzer->mutex);
    v = chat_velocity_at(*state.chat_analyzer, now);
  }
  auto stored = co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) -> Result<std::int64_t> {
    return db::insert_chat_velocity(conn, stream_id, now, v.messages_per_sec, v.unique_chatters);
  });
  // Publishing comes after this check, so listeners hear only of readings that were stored. Unlike
  // the mood step, a quiet chat still stores a row, with zeros.
  if (!stored) co_return fail(stored.error());
  publish_event(state, chat_velocity_event(stream_id, now, v.messages_per_sec, v.unique_chatters));
  co_return Status{};
}

}  // namespace vantorel::ai
