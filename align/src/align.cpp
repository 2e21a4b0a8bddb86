#include "align.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace vantorel::align {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Back-pointer codes: how far the best path into a cell moved since the
// previous frame (0 stays, 1 advances, 2 skips a blank).
constexpr std::uint8_t kStay = 0, kAdvance = 1, kSkip = 2;

using f32x8 = float __attribute__((vector_size(32)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));
using u8x8 = std::uint8_t __attribute__((vector_size(8)));

// One frame of the recursion. `prev` and `cur` hold the scores of the states
// with two leading cells of -inf, so state s is at index s + 2 and its two
// predecessors always exist. `skip[s]` is -1 where state s may be entered
// from state s - 2. Ties keep the state, then prefer advancing to skipping:
// each candidate must be strictly greater to win, so a NaN never wins.
void viterbi_step(const float* prev, float* cur, const float* emit, const std::int32_t* skip, std::uint8_t* bp,
                  std::size_t S) {
  std::size_t s = 0;
  const f32x8 neg_inf = {kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf};
  for (; s + 8 <= S; s += 8) {
    f32x8 q, p, w, e;
    i32x8 sk;
    std::memcpy(&q, prev + s + 2, sizeof q);
    std::memcpy(&p, prev + s + 1, sizeof p);
    std::memcpy(&w, prev + s, sizeof w);
    std::memcpy(&e, emit + s, sizeof e);
    std::memcpy(&sk, skip + s, sizeof sk);
    f32x8 best = q;
    const i32x8 adv = p > best;
    best = adv ? p : best;
    const f32x8 wk = sk ? w : neg_inf;
    const i32x8 jump = wk > best;
    best = jump ? wk : best;
    const i32x8 code = (jump & kSkip) | (~jump & adv & kAdvance);
    const f32x8 out = best + e;
    std::memcpy(cur + s + 2, &out, sizeof out);
    const u8x8 narrow = __builtin_convertvector(code, u8x8);
    std::memcpy(bp + s, &narrow, sizeof narrow);
  }
  for (; s < S; ++s) {
    float best = prev[s + 2];
    std::uint8_t code = kStay;
    if (prev[s + 1] > best) {
      best = prev[s + 1];
      code = kAdvance;
    }
    if (skip[s] && prev[s] > best) {
      best = prev[s];
      code = kSkip;
    }
    cur[s + 2] = best + emit[s];
    bp[s] = code;
  }
}

}  // namespace

std::vector<float> log_softmax(const float* logits, std::size_t T, std::size_t V) {
  std::vector<float> out(T * V);
  for (std::size_t t = 0; t < T; ++t) {
    const float* x = logits + t * V;
    float* y = out.data() + t * V;
    float m = kNegInf;
    for (std::size_t v = 0; v < V; ++v)
      if (x[v] > m) m = x[v];  // a NaN leaves the maximum as it is
    float sum = 0.0f;
    for (std::size_t v = 0; v < V; ++v) sum += std::exp(x[v] - m);
    const float l = std::log(sum) + m;
    for (std::size_t v = 0; v < V; ++v) y[v] = x[v] - l;
  }
  return out;
}

Result<std::vector<std::uint32_t>> ctc_viterbi_align(std::span<const float> log_probs,
                                                     std::span<const std::uint32_t> labels, std::size_t T,
                                                     std::size_t V) {
  const std::size_t S = labels.size();
  if (S == 0) return fail("empty token sequence");
  if (T == 0) return fail("no frames");
  if (V == 0 || T > std::numeric_limits<std::size_t>::max() / V || log_probs.size() != T * V)
    return fail("log_probs length " + std::to_string(log_probs.size()) + " != T*V " + std::to_string(T) + "*" +
                std::to_string(V));
  for (std::uint32_t id : labels)
    if (id >= V)
      return fail("label id " + std::to_string(id) + " is outside the model's vocabulary of " + std::to_string(V) +
                  " entries");
  if (S > kMaxAlignmentCells / T)
    return fail("alignment too large: " + std::to_string(T) + " frames by " + std::to_string(S) + " labels");

  std::vector<std::uint8_t> bp;
  std::vector<float> prev, cur, emit;
  std::vector<std::int32_t> skip;
  try {
    bp.resize((T - 1) * S);
    prev.assign(S + 2, kNegInf);
    cur.assign(S + 2, kNegInf);
    emit.resize(S);
    skip.assign(S, 0);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to align " + std::to_string(T) + " frames by " + std::to_string(S) + " labels");
  }
  for (std::size_t s = 2; s < S; ++s) skip[s] = labels[s] != labels[s - 2] ? -1 : 0;

  // Frame 0: a path begins on the leading blank or on the first token.
  prev[2] = log_probs[labels[0]];
  if (S > 1) prev[3] = log_probs[labels[1]];

  for (std::size_t t = 1; t < T; ++t) {
    const float* row = log_probs.data() + t * V;
    for (std::size_t s = 0; s < S; ++s) emit[s] = row[labels[s]];
    viterbi_step(prev.data(), cur.data(), emit.data(), skip.data(), bp.data() + (t - 1) * S, S);
    prev.swap(cur);
  }

  std::vector<std::uint32_t> path(T);
  std::size_t state = 0;
  if (S > 1) state = prev[S - 2 + 2] > prev[S - 1 + 2] ? S - 2 : S - 1;
  path[T - 1] = static_cast<std::uint32_t>(state);
  for (std::size_t t = T - 1; t >= 1; --t) {
    state -= bp[(t - 1) * S + state];
    path[t - 1] = static_cast<std::uint32_t>(state);
  }
  return path;
}

std::vector<FrameSpan> token_frame_spans(std::span<const std::uint32_t> path, std::size_t S) {
  constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
  std::vector<FrameSpan> spans(S, FrameSpan{kUnset, 0});
  for (std::size_t t = 0; t < path.size(); ++t) {
    const std::size_t s = path[t];
    if (s >= S) continue;
    if (t < spans[s].first) spans[s].first = t;
    if (t > spans[s].second) spans[s].second = t;
  }
  for (auto& span : spans)
    if (span.first == kUnset) span = {0, 0};
  return spans;
}

std::vector<WordTime> word_time_spans(std::span<const FrameSpan> spans, std::span<const LabelRange> word_ranges,
                                      std::span<const std::uint32_t> labels) {
  std::vector<WordTime> times;
  times.reserve(word_ranges.size());
  const std::size_t bound = std::min(labels.size(), spans.size());
  for (const auto& [first, last] : word_ranges) {
    if (first > last || first >= bound) {
      times.emplace_back(0.0, 0.0);
      continue;
    }
    std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0;
    bool any = false;
    const std::size_t stop = std::min(last, bound - 1);
    for (std::size_t p = first; p <= stop; ++p) {
      if (labels[p] == BLANK_ID) continue;
      any = true;
      lo = std::min(lo, spans[p].first);
      hi = std::max(hi, spans[p].second);
    }
    if (!any)
      times.emplace_back(0.0, 0.0);
    else
      times.emplace_back(static_cast<double>(lo) / FRAMES_PER_SECOND,
                         static_cast<double>(hi + 1) / FRAMES_PER_SECOND);
  }
  return times;
}

std::vector<InputWord> build_output_words(const std::vector<InputWord>& words, std::span<const WordTime> times) {
  auto round2 = [](double x) { return std::round(x * 100.0) / 100.0; };
  std::vector<InputWord> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    InputWord w = words[i];
    const WordTime t = i < times.size() ? times[i] : WordTime{0.0, 0.0};
    w.start = round2(t.first);
    w.end = round2(t.second);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace vantorel::align
