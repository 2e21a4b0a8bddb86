#pragma once
// CTC forced alignment: per-frame log-probabilities, the Viterbi path of the
// label sequence through the frames, and the start and end time of each word.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "result.hpp"
#include "tokenize.hpp"
#include "words.hpp"

namespace vantorel::align {

inline constexpr double FRAMES_PER_SECOND = 50.0;  // 20 ms frames

// Above this many frame-by-label cells the alignment is refused rather than
// tried (one byte of back-pointer per cell).
inline constexpr std::size_t kMaxAlignmentCells = std::size_t{1} << 31;

using FrameSpan = std::pair<std::size_t, std::size_t>;  // (first frame, last frame)
using WordTime = std::pair<double, double>;             // (start, end) in seconds

// The log-softmax of every frame of a T x V row-major matrix, in 32-bit floats.
std::vector<float> log_softmax(const float* logits, std::size_t T, std::size_t V);

// The most probable state (label position) of every frame. Refuses an empty
// label sequence, zero frames, a matrix that is not T x V, label ids outside
// the vocabulary and tables too large to hold.
Result<std::vector<std::uint32_t>> ctc_viterbi_align(std::span<const float> log_probs,
                                                     std::span<const std::uint32_t> labels, std::size_t T,
                                                     std::size_t V);

// Which vector instructions the recursion uses: the best the processor has
// (the default), the x86-64 baseline, or none. The results are the same.
enum class ViterbiKernel { automatic, baseline, scalar };
void set_viterbi_kernel(ViterbiKernel kernel);

// First and last frame of every label position; (0, 0) for one never visited.
std::vector<FrameSpan> token_frame_spans(std::span<const std::uint32_t> path, std::size_t S);

// Start and end seconds of every word range; (0, 0) for a word without frames.
std::vector<WordTime> word_time_spans(std::span<const FrameSpan> spans, std::span<const LabelRange> word_ranges,
                                      std::span<const std::uint32_t> labels);

// The input words with their aligned times, rounded to two decimals.
std::vector<InputWord> build_output_words(const std::vector<InputWord>& words, std::span<const WordTime> times);

}  // namespace vantorel::align
