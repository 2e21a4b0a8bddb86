#include "align.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantorel::align {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Back-pointer codes: how far the best path into a cell moved since the
// previous frame (0 stays, 1 advances, 2 skips a blank).
constexpr std::uint8_t kStay = 0, kAdvance = 1, kSkip = 2;

// One frame of the recursion. `prev` and `cur` hold the scores of the states
// with two leading cells of -inf, so state s is at index s + 2 and its two
// predecessors always exist. `skip[s]` is -1 where state s may be entered
// from state s - 2. Ties keep the state, then prefer advancing to skipping:
// each candidate must be strictly greater to win, so a NaN never wins.
inline void viterbi_cell(const float* prev, float* cur, const float* emit, const std::int32_t* skip, std::uint8_t* bp,
                         std::size_t s) {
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

#if defined(__SSE2__)
// Four states at once; gives their back-pointer codes as 32-bit lanes.
inline __m128i viterbi_quad(const float* prev, float* cur, const float* emit, const std::int32_t* skip, std::size_t s) {
  const __m128 neg_inf = _mm_set1_ps(kNegInf);
  const __m128 q = _mm_loadu_ps(prev + s + 2);
  const __m128 p = _mm_loadu_ps(prev + s + 1);
  const __m128 w = _mm_loadu_ps(prev + s);
  const __m128 may_skip = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(skip + s)));
  const __m128 adv = _mm_cmpgt_ps(p, q);
  __m128 best = _mm_or_ps(_mm_and_ps(adv, p), _mm_andnot_ps(adv, q));
  const __m128 wk = _mm_or_ps(_mm_and_ps(may_skip, w), _mm_andnot_ps(may_skip, neg_inf));
  const __m128 jump = _mm_cmpgt_ps(wk, best);
  best = _mm_or_ps(_mm_and_ps(jump, wk), _mm_andnot_ps(jump, best));
  _mm_storeu_ps(cur + s + 2, _mm_add_ps(best, _mm_loadu_ps(emit + s)));
  const __m128i j = _mm_castps_si128(jump), a = _mm_castps_si128(adv);
  return _mm_or_si128(_mm_and_si128(j, _mm_set1_epi32(kSkip)),
                      _mm_andnot_si128(j, _mm_and_si128(a, _mm_set1_epi32(kAdvance))));
}
#endif

#if defined(__x86_64__)
// Eight states at once with AVX2, the same rules as viterbi_cell.
__attribute__((target("avx2"))) inline __m256i viterbi_oct(const float* prev, float* cur, const float* emit,
                                                           const std::int32_t* skip, std::size_t s) {
  const __m256 q = _mm256_loadu_ps(prev + s + 2);
  const __m256 p = _mm256_loadu_ps(prev + s + 1);
  const __m256 w = _mm256_loadu_ps(prev + s);
  const __m256 may_skip = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(skip + s)));
  const __m256 adv = _mm256_cmp_ps(p, q, _CMP_GT_OQ);
  __m256 best = _mm256_blendv_ps(q, p, adv);
  const __m256 wk = _mm256_blendv_ps(_mm256_set1_ps(kNegInf), w, may_skip);
  const __m256 jump = _mm256_cmp_ps(wk, best, _CMP_GT_OQ);
  best = _mm256_blendv_ps(best, wk, jump);
  _mm256_storeu_ps(cur + s + 2, _mm256_add_ps(best, _mm256_loadu_ps(emit + s)));
  const __m256i j = _mm256_castps_si256(jump), a = _mm256_castps_si256(adv);
  return _mm256_or_si256(_mm256_and_si256(j, _mm256_set1_epi32(kSkip)),
                         _mm256_andnot_si256(j, _mm256_and_si256(a, _mm256_set1_epi32(kAdvance))));
}

__attribute__((target("avx2"))) void viterbi_step_avx2(const float* prev, float* cur, const float* emit,
                                                       const std::int32_t* skip, std::uint8_t* bp, std::size_t begin,
                                                       std::size_t end) {
  std::size_t s = begin;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; s + 32 <= end; s += 32) {
    const __m256i c0 = viterbi_oct(prev, cur, emit, skip, s);
    const __m256i c1 = viterbi_oct(prev, cur, emit, skip, s + 8);
    const __m256i c2 = viterbi_oct(prev, cur, emit, skip, s + 16);
    const __m256i c3 = viterbi_oct(prev, cur, emit, skip, s + 24);
    // The packs work within 128-bit halves; the permutation restores order.
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bp + s), _mm256_permutevar8x32_epi32(packed, order));
  }
  for (; s < end; ++s) viterbi_cell(prev, cur, emit, skip, bp, s);
}

const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

ViterbiKernel g_kernel = ViterbiKernel::automatic;

// States [begin, end) of one frame.
void viterbi_step(const float* prev, float* cur, const float* emit, const std::int32_t* skip, std::uint8_t* bp,
                  std::size_t begin, std::size_t end) {
  std::size_t s = begin;
#if defined(__x86_64__)
  if (g_kernel == ViterbiKernel::automatic && kHaveAvx2)
    return viterbi_step_avx2(prev, cur, emit, skip, bp, begin, end);
#endif
#if defined(__SSE2__)
  for (; g_kernel != ViterbiKernel::scalar && s + 16 <= end; s += 16) {
    const __m128i c0 = viterbi_quad(prev, cur, emit, skip, s);
    const __m128i c1 = viterbi_quad(prev, cur, emit, skip, s + 4);
    const __m128i c2 = viterbi_quad(prev, cur, emit, skip, s + 8);
    const __m128i c3 = viterbi_quad(prev, cur, emit, skip, s + 12);
    const __m128i codes = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bp + s), codes);
  }
#endif
  for (; s < end; ++s) viterbi_cell(prev, cur, emit, skip, bp, s);
}

}  // namespace

void set_viterbi_kernel(ViterbiKernel kernel) { g_kernel = kernel; }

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

  // Only the band of states that can matter is computed. Above state 2t + 1
  // nothing is reachable yet: those cells stay -inf with a back-pointer that
  // keeps the state, exactly what the recursion would give them, unless a
  // NaN score turns -inf into NaN, so with NaNs the band has no upper edge.
  // Below state S - 2 - 2 (T - 1 - t) no path can still reach the last
  // token or the trailing blank, and those cells only feed cells below the
  // band of later frames, so they are never read.
  const bool has_nan = std::any_of(log_probs.begin(), log_probs.end(), [](float x) { return std::isnan(x); });
  for (std::size_t t = 1; t < T; ++t) {
    const std::size_t remaining = T - 1 - t;
    const std::size_t begin = S - 1 > 2 * remaining + 1 ? S - 2 - 2 * remaining : 0;
    const std::size_t end = has_nan ? S : std::min(S, 2 * t + 2);
    const float* row = log_probs.data() + t * V;
    for (std::size_t s = begin; s < end; ++s) emit[s] = row[labels[s]];
    viterbi_step(prev.data(), cur.data(), emit.data(), skip.data(), bp.data() + (t - 1) * S, begin, end);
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
      times.emplace_back(static_cast<double>(lo) / FRAMES_PER_SECOND, static_cast<double>(hi + 1) / FRAMES_PER_SECOND);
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
