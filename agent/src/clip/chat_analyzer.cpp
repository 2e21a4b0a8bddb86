#include "clip/chat_analyzer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "chat/hub.hpp"
#include "db/records.hpp"
#include "infra/log.hpp"

namespace vantorel {

const std::array<std::string_view, kHypeEmoteCount> HYPE_EMOTES = {
    "LUL",
    "LULW",
    "OMEGALUL",
    "KEKW",
    "PogChamp",
    "Pog",
    "PogU",
    "POGGERS",
    "Kreygasm",
    "PepeHands",
    "Sadge",
    "monkaS",
    "monkaW",
    "KAPPA",
    "Kappa",
    "ResidentSleeper",
    "BibleThump",
    "FeelsBadMan",
    "FeelsGoodMan",
    "catJAM",
    "EZ",
    "ICANT",
    "LETSGO",
    "Clap",
    "PepeLaugh",
    "COPIUM",
    "HOPIUM",
    "Clueless",
    "Aware",
    "zarvelCD",
    "qyvL",
    "HYPERS",
    "widepeepoHappy",
    "widepeepoSad",
    "peepoClap",
    "GIGACHAD",
    "Pepega",
    "5Head",
    "pepeMeltdown",
    "WAYTOODANK",
    "D:",
    "BOOBA",
    "modCheck",
    "Chatting",
    "BASED",
    "PauseChamp",
    "pepeJAM",
    "haHAA",
    "TriHard",
    "CoolStoryBob",
    "NotLikeThis",
    "CLIP",
    "CLIP IT",
    "POGCRAZY",
    "WutFace",
    "HypeEmote",
    ":skull:",
    ":fire:",
    ":100:",
    ":joy:",
    ":clap:",
    "LOL",
    "LMAO",
    "ROFL",
};

std::uint32_t text_hash32(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {

bool boundary(char c) { return c == ' ' || c == ':'; }

bool contains_emote(std::string_view text, std::string_view emote) {
  std::size_t pos = 0;
  while ((pos = text.find(emote, pos)) != std::string_view::npos) {
    const std::size_t end = pos + emote.size();
    const bool before = pos == 0 || boundary(text[pos - 1]);
    const bool after = end == text.size() || boundary(text[end]);
    if (before && after) return true;
    pos = end;  // non-overlapping occurrences
  }
  return false;
}

// A set of at most 256 hashes in fixed space (open addressing over 512
// slots): the distinct users and texts of one walk.
class HashSet256 {
public:
  static constexpr std::size_t kMax = 256;
  std::size_t size() const { return n_; }
  bool full() const { return n_ >= kMax; }
  // True when `h` was there already; otherwise adds it (room permitting).
  bool seen_or_add(std::uint32_t h) {
    std::size_t i = (h * 2654435761u) >> 23;  // 9 bits: 0..511
    for (;; i = (i + 1) & 511) {
      if (!used_[i]) break;
      if (slots_[i] == h) return true;
    }
    if (n_ < kMax) {
      used_[i] = true;
      slots_[i] = h;
      ++n_;
    }
    return false;
  }

private:
  std::array<std::uint32_t, 512> slots_{};
  std::array<bool, 512> used_{};
  std::size_t n_ = 0;
};

}  // namespace

std::uint64_t emote_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kHypeEmoteCount; ++i)
    if (contains_emote(text, HYPE_EMOTES[i])) mask |= std::uint64_t{1} << i;
  return mask;
}

nlohmann::json rounded_number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

std::optional<nlohmann::json> add_and_evaluate(ChatHypeAnalyzer& a, const LiveChatMessage& m) {
  const std::int64_t t = m.timestamp;
  HypeSample s{t, emote_mask(m.message), text_hash32(m.username), text_hash32(m.message)};
  a.samples[a.head] = s;
  a.head = (a.head + 1) % ChatHypeAnalyzer::kRing;
  a.count = std::min(a.count + 1, ChatHypeAnalyzer::kRing);

  std::array<std::uint32_t, kHypeEmoteCount> emote_counts{};
  HashSet256 users, texts;
  std::uint32_t total = 0, duplicates = 0;
  const std::int64_t window_start = t - a.window_ms;
  std::size_t idx = a.head;
  for (std::size_t k = 0; k < a.count; ++k) {
    idx = (idx + ChatHypeAnalyzer::kRing - 1) % ChatHypeAnalyzer::kRing;
    const HypeSample& x = a.samples[idx];
    if (x.time_ms < window_start) break;
    ++total;
    for (std::uint64_t bits = x.emote_mask; bits; bits &= bits - 1) ++emote_counts[std::countr_zero(bits)];
    if (!users.full()) users.seen_or_add(x.user_hash);
    if (!texts.full() && texts.seen_or_add(x.text_hash)) ++duplicates;
  }
  a.total_messages = total;
  const std::size_t n_users = users.size();
  a.unique_users = static_cast<std::uint32_t>(n_users);
  if (total == 0) {
    a.hype_score = a.velocity_factor = a.emote_factor = a.diversity_factor = a.similarity_ratio = 0;
    return std::nullopt;
  }
  const float ftotal = static_cast<float>(total);
  a.velocity_factor = std::min(1.0f, ftotal / (static_cast<float>(a.window_ms) / 1000.0f) / 10.0f);
  std::size_t top = 0;
  for (std::size_t i = 0; i < kHypeEmoteCount; ++i)
    if (emote_counts[i] >= emote_counts[top]) top = i;
  a.top_emote_index = top;
  a.emote_factor = std::min(1.0f, static_cast<float>(emote_counts[top]) / static_cast<float>(a.emote_threshold));
  a.diversity_factor = static_cast<float>(n_users) / ftotal;
  a.similarity_ratio = static_cast<float>(duplicates) / ftotal;
  const float damping = a.similarity_ratio > a.spam_similarity_threshold ? 0.3f : 1.0f;
  a.hype_score = (0.4f * a.velocity_factor + 0.3f * a.emote_factor + 0.3f * a.diversity_factor) * damping;

  if (!(a.hype_score >= a.hype_trigger_threshold) || total < 10 || t - a.last_fire_ms < a.cooldown_ms)
    return std::nullopt;
  a.last_fire_ms = t;
  log::info(fmt::format("[chat-analysis] hype detected: score={:.2f} (vel={:.2f} emote={:.2f} div={:.2f}), users={}/{}",
                        a.hype_score, a.velocity_factor, a.emote_factor, a.diversity_factor, n_users, total));
  nlohmann::json meta = nlohmann::json::object();
  meta["hype_score"] = rounded_number(a.hype_score, 2);
  meta["velocity"] = rounded_number(a.velocity_factor, 2);
  meta["emote_factor"] = rounded_number(a.emote_factor, 2);
  meta["diversity"] = rounded_number(a.diversity_factor, 2);
  meta["top_emote"] = std::string(HYPE_EMOTES[top]);
  meta["unique_users"] = a.unique_users;
  meta["total_messages"] = a.total_messages;
  return meta;
}

HypeMetrics hype_metrics(const ChatHypeAnalyzer& a) {
  return HypeMetrics{
      a.hype_score,       a.velocity_factor, a.emote_factor,   a.diversity_factor,
      a.similarity_ratio, a.unique_users,    a.total_messages, std::string(HYPE_EMOTES[a.top_emote_index])};
}

void apply_chat_analysis_config(ChatHypeAnalyzer& a, const db::ChatAnalysisConfig& c) {
  a.window_ms = c.window_seconds * 1000;
  a.emote_threshold = static_cast<std::uint32_t>(c.emote_threshold);
  a.hype_trigger_threshold = static_cast<float>(c.hype_trigger_threshold);
  a.cooldown_ms = c.cooldown_s * 1000;
  a.spam_similarity_threshold = static_cast<float>(c.spam_similarity_threshold);
  a.enabled = c.enabled;
}

}  // namespace vantorel
