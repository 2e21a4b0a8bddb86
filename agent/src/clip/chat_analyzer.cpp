#include "clip/chat_analyzer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>

#include "chat/hub.hpp"
#include "clip/rule_values.hpp"
#include "infra/log.hpp"
#include "model/records.hpp"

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

namespace {

// Per 32-bit hash: how many samples of the window carry it and, when
// `kNewest`, the ring index of the newest of them. Open addressing over 2048
// slots with linear probing and backward-shift deletion: at most 1024 keys,
// no allocation.
template <bool kNewest>
class HashCounts {
  struct NoIndex {};
  struct Slot {
    std::uint32_t key = 0;
    std::uint16_t count = 0;
    [[no_unique_address]] std::conditional_t<kNewest, std::uint16_t, NoIndex> newest{};
    bool used = false;
  };

public:
  std::size_t size() const { return n_; }
  void clear() {
    slots_.fill(Slot{});
    n_ = 0;
  }
  // Counts one more sample of `key`.
  void add(std::uint32_t key) requires(!kNewest) { ++slot_of(key).count; }
  // Counts one more sample of `key`, the one at ring index `index`; the index
  // of the previous newest one when the key was there.
  std::optional<std::uint16_t> add(std::uint32_t key, std::uint16_t index) requires kNewest {
    Slot& s = slot_of(key);
    const std::uint16_t before = std::exchange(s.newest, index);
    if (s.count++ == 0) return std::nullopt;
    return before;
  }
  // Counts one sample of `key` less (the key is there).
  void remove(std::uint32_t key) {
    std::size_t i = home(key);
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & kMask;
    if (!slots_[i].used) return;
    if (--slots_[i].count > 0) return;
    --n_;
    // Backward shift: pull later members of the probe run into the hole.
    for (std::size_t j = i;;) {
      j = (j + 1) & kMask;
      if (!slots_[j].used) break;
      const std::size_t k = home(slots_[j].key);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
  }

private:
  static constexpr std::size_t kSlots = 2048, kMask = kSlots - 1;
  static std::size_t home(std::uint32_t key) { return (key * 2654435761u) >> 21; }  // 11 bits
  // The slot of `key`; a new one with no samples when the key was not there.
  Slot& slot_of(std::uint32_t key) {
    std::size_t i = home(key);
    for (; slots_[i].used; i = (i + 1) & kMask)
      if (slots_[i].key == key) return slots_[i];
    slots_[i] = Slot{};
    slots_[i].key = key;
    slots_[i].used = true;
    ++n_;
    return slots_[i];
  }
  std::array<Slot, kSlots> slots_{};
  std::size_t n_ = 0;
};

// The figures of one evaluation of the window.
struct WindowCounts {
  std::uint32_t total = 0;
  std::uint32_t unique_users = 0;
  std::uint32_t duplicates = 0;
  std::array<std::uint32_t, kHypeEmoteCount> emotes{};
};

constexpr std::size_t kDistinctCap = 256;

}  // namespace

// Running totals over the window: the newest `size` samples of the ring. They
// equal the walk as long as the ring's times never go backwards, so that the
// window is exactly the samples at or after its start.
struct HypeTotals {
  static constexpr std::size_t kRing = ChatHypeAnalyzer::kRing;
  bool valid = false;
  std::int64_t window_ms = 0;
  std::int64_t newest_ms = 0;
  std::size_t unordered_left = 0;  // adds until an out-of-order time has left the ring
  std::size_t size = 0;
  std::array<std::uint32_t, kHypeEmoteCount> emotes{};
  HashCounts<false> users;
  HashCounts<true> texts;
  // Bit i: sample i is the newest of its text in the window (the first the
  // walk meets).
  std::array<std::uint64_t, kRing / 64> first_text{};

  void clear() {
    size = 0;
    emotes.fill(0);
    users.clear();
    texts.clear();
    first_text.fill(0);
  }
  void add(const HypeSample& x, std::size_t index) {
    for (std::uint64_t bits = x.emote_mask; bits; bits &= bits - 1) ++emotes[std::countr_zero(bits)];
    users.add(x.user_hash);
    if (auto before = texts.add(x.text_hash, static_cast<std::uint16_t>(index)))
      first_text[*before / 64] &= ~(std::uint64_t{1} << (*before % 64));
    first_text[index / 64] |= std::uint64_t{1} << (index % 64);
    ++size;
  }
  void remove(const HypeSample& x, std::size_t index) {
    for (std::uint64_t bits = x.emote_mask; bits; bits &= bits - 1) --emotes[std::countr_zero(bits)];
    users.remove(x.user_hash);
    texts.remove(x.text_hash);
    first_text[index / 64] &= ~(std::uint64_t{1} << (index % 64));
    --size;
  }
  // The 1-based place, counted from the newest sample (at `newest`), of the
  // n-th sample flagged in first_text (there are at least n).
  std::size_t nth_first_text(std::size_t newest, std::size_t n) const {
    std::size_t place = 0;
    for (std::size_t idx = newest;;) {
      const std::size_t w = idx / 64, b = idx % 64;
      std::uint64_t m = first_text[w] & (b == 63 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (b + 1)) - 1));
      const std::size_t c = static_cast<std::size_t>(std::popcount(m));
      if (c >= n) {
        for (;;) {
          const std::size_t hi = 63 - static_cast<std::size_t>(std::countl_zero(m));
          if (--n == 0) return place + (b - hi) + 1;
          m &= ~(std::uint64_t{1} << hi);
        }
      }
      n -= c;
      place += b + 1;
      idx = w == 0 ? kRing - 1 : w * 64 - 1;
    }
  }
  WindowCounts counts(std::size_t newest) const {
    WindowCounts c;
    c.total = static_cast<std::uint32_t>(size);
    c.emotes = emotes;
    c.unique_users = static_cast<std::uint32_t>(std::min(users.size(), kDistinctCap));
    // Below the cap every repeat counts; at the cap the walk counts repeats
    // only up to the sample that brought the 256th distinct text.
    c.duplicates = texts.size() < kDistinctCap
                       ? static_cast<std::uint32_t>(size - texts.size())
                       : static_cast<std::uint32_t>(nth_first_text(newest, kDistinctCap) - kDistinctCap);
    return c;
  }
};

ChatHypeAnalyzer::ChatHypeAnalyzer() : totals(std::make_unique<HypeTotals>()) {}
ChatHypeAnalyzer::~ChatHypeAnalyzer() = default;

namespace {

// Whether the text holds the emote at `pos`, between edges, spaces or colons.
bool emote_at(std::string_view text, std::size_t pos, std::string_view emote) {
  if (text.size() - pos < emote.size() || text.compare(pos, emote.size(), emote) != 0) return false;
  const std::size_t end = pos + emote.size();
  return end == text.size() || boundary(text[end]);
}

// The emotes by their first byte.
struct EmotesByFirstByte {
  std::array<std::uint64_t, 256> masks{};
  EmotesByFirstByte() {
    for (std::size_t i = 0; i < kHypeEmoteCount; ++i)
      masks[static_cast<unsigned char>(HYPE_EMOTES[i][0])] |= std::uint64_t{1} << i;
  }
};

// The walk from the newest sample towards older ones, stopping at the first
// sample before the window.
WindowCounts walk_window(const ChatHypeAnalyzer& a, std::int64_t t) {
  WindowCounts c;
  HashSet256 users, texts;
  const std::int64_t window_start = t - a.window_ms;
  std::size_t idx = a.head;
  for (std::size_t k = 0; k < a.count; ++k) {
    idx = (idx + ChatHypeAnalyzer::kRing - 1) % ChatHypeAnalyzer::kRing;
    const HypeSample& x = a.samples[idx];
    if (x.time_ms < window_start) break;
    ++c.total;
    for (std::uint64_t bits = x.emote_mask; bits; bits &= bits - 1) ++c.emotes[std::countr_zero(bits)];
    if (!users.full()) users.seen_or_add(x.user_hash);
    if (!texts.full() && texts.seen_or_add(x.text_hash)) ++c.duplicates;
  }
  c.unique_users = static_cast<std::uint32_t>(users.size());
  return c;
}

constexpr std::size_t before_index(std::size_t idx, std::size_t back) {
  return (idx + ChatHypeAnalyzer::kRing - back % ChatHypeAnalyzer::kRing) % ChatHypeAnalyzer::kRing;
}

// Adds the sample at head and counts the window: from the running totals
// when they hold, else by the walk (and the totals are rebuilt from it once
// the ring's times are in order again).
WindowCounts add_sample(ChatHypeAnalyzer& a, const HypeSample& s) {
  HypeTotals& T = *a.totals;
  constexpr std::size_t kRing = ChatHypeAnalyzer::kRing;
  if (a.count > 0 && s.time_ms < T.newest_ms) {
    T.valid = false;
    T.unordered_left = kRing;
  } else if (T.unordered_left > 0) {
    --T.unordered_left;
  }
  T.newest_ms = s.time_ms;
  if (T.valid && (!a.running_totals || T.window_ms != a.window_ms)) T.valid = false;

  const std::size_t at = a.head;
  if (T.valid && T.size == kRing) T.remove(a.samples[at], at);  // the oldest is overwritten
  a.samples[at] = s;
  a.head = (a.head + 1) % kRing;
  a.count = std::min(a.count + 1, kRing);

  if (T.valid) {
    T.add(s, at);
    const std::int64_t window_start = s.time_ms - a.window_ms;
    while (T.size > 0) {
      const std::size_t oldest = before_index(a.head, T.size);
      if (a.samples[oldest].time_ms >= window_start) break;
      T.remove(a.samples[oldest], oldest);
    }
    return T.counts(at);
  }
  const WindowCounts walked = walk_window(a, s.time_ms);
  if (a.running_totals && T.unordered_left == 0) {
    T.clear();
    for (std::size_t k = walked.total; k > 0; --k) {
      const std::size_t idx = before_index(a.head, k);
      T.add(a.samples[idx], idx);
    }
    T.window_ms = a.window_ms;
    T.valid = true;
  }
  return walked;
}

}  // namespace

std::uint64_t emote_mask(std::string_view text) {
  // Every emote starts at the text's start or after a space or colon, so
  // only those places are tried, each with the emotes of its first byte.
  static const EmotesByFirstByte by_first;
  std::uint64_t mask = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (pos > 0 && !boundary(text[pos - 1])) continue;
    for (std::uint64_t bits = by_first.masks[static_cast<unsigned char>(text[pos])] & ~mask; bits; bits &= bits - 1) {
      const int i = std::countr_zero(bits);
      if (emote_at(text, pos, HYPE_EMOTES[static_cast<std::size_t>(i)])) mask |= std::uint64_t{1} << i;
    }
  }
  return mask;
}

nlohmann::json rounded_number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

std::optional<nlohmann::json> add_and_evaluate(ChatHypeAnalyzer& a, const LiveChatMessage& m) {
  const std::int64_t t = m.timestamp;
  const HypeSample s{t, emote_mask(m.message), text_hash32(m.username), text_hash32(m.message)};
  const WindowCounts c = add_sample(a, s);
  const std::uint32_t total = c.total;
  a.total_messages = total;
  a.unique_users = c.unique_users;
  if (total == 0) {
    a.hype_score = a.velocity_factor = a.emote_factor = a.diversity_factor = a.similarity_ratio = 0;
    return std::nullopt;
  }
  const float ftotal = static_cast<float>(total);
  a.velocity_factor = std::min(1.0f, ftotal / (static_cast<float>(a.window_ms) / 1000.0f) / 10.0f);
  std::size_t top = 0;
  for (std::size_t i = 0; i < kHypeEmoteCount; ++i)
    if (c.emotes[i] >= c.emotes[top]) top = i;
  a.top_emote_index = top;
  a.emote_factor = std::min(1.0f, static_cast<float>(c.emotes[top]) / static_cast<float>(a.emote_threshold));
  a.diversity_factor = static_cast<float>(c.unique_users) / ftotal;
  a.similarity_ratio = static_cast<float>(c.duplicates) / ftotal;
  const float damping = a.similarity_ratio > a.spam_similarity_threshold ? 0.3f : 1.0f;
  a.hype_score = (0.4f * a.velocity_factor + 0.3f * a.emote_factor + 0.3f * a.diversity_factor) * damping;

  if (!(a.hype_score >= a.hype_trigger_threshold) || total < 10 || t - a.last_fire_ms < a.cooldown_ms)
    return std::nullopt;
  a.last_fire_ms = t;
  log::info(fmt::format("[chat-analysis] hype detected: score={:.2f} (vel={:.2f} emote={:.2f} div={:.2f}), users={}/{}",
                        a.hype_score, a.velocity_factor, a.emote_factor, a.diversity_factor, c.unique_users, total));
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

void apply_chat_analysis_config(ChatHypeAnalyzer& a, const model::ChatAnalysisConfig& c) {
  a.window_ms = floored_ms(c.window_seconds, 1);
  a.emote_threshold = clamp_to_u32(c.emote_threshold, 1);
  a.hype_trigger_threshold = static_cast<float>(c.hype_trigger_threshold);
  a.cooldown_ms = floored_ms(c.cooldown_s, kMinCooldownSeconds);
  a.spam_similarity_threshold = static_cast<float>(c.spam_similarity_threshold);
  a.enabled = c.enabled;
}

}  // namespace vantorel
