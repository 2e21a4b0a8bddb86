#include "align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vantorel::align {
namespace {

using Path = std::vector<std::uint32_t>;
using Labels = std::vector<std::uint32_t>;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Log-probabilities where frame t strongly favours winners[t] (-1: all equal).
std::vector<float> favouring(const std::vector<int>& winners, std::size_t V = 32) {
  std::vector<float> lp(winners.size() * V, -10.0f);
  for (std::size_t t = 0; t < winners.size(); ++t) {
    if (winners[t] < 0)
      std::fill_n(lp.begin() + static_cast<std::ptrdiff_t>(t * V), V, -1.0f);
    else
      lp[t * V + static_cast<std::size_t>(winners[t])] = -0.01f;
  }
  return lp;
}

// The recursion exactly as written out for one cell at a time, with the
// full score and back-pointer tables; the optimised one must agree with it.
Path reference_viterbi(const std::vector<float>& lp, const Labels& labels, std::size_t T, std::size_t V) {
  const std::size_t S = labels.size();
  std::vector<std::vector<float>> tr(T, std::vector<float>(S, kNegInf));
  std::vector<std::vector<std::size_t>> bp(T, std::vector<std::size_t>(S, 0));
  tr[0][0] = lp[labels[0]];
  if (S > 1) tr[0][1] = lp[labels[1]];
  for (std::size_t t = 1; t < T; ++t) {
    auto e = [&](std::size_t s) { return lp[t * V + labels[s]]; };
    tr[t][0] = tr[t - 1][0] + e(0);
    if (S > 1) {
      const float a = tr[t - 1][0], b = tr[t - 1][1];
      if (a > b) {
        tr[t][1] = a + e(1);
        bp[t][1] = 0;
      } else {
        tr[t][1] = b + e(1);
        bp[t][1] = 1;
      }
    }
    for (std::size_t s = 2; s < S; ++s) {
      const float p = tr[t - 1][s - 1], q = tr[t - 1][s];
      float best;
      std::size_t from;
      if (p > q) {
        best = p;
        from = s - 1;
      } else {
        best = q;
        from = s;
      }
      if (labels[s] != labels[s - 2]) {
        const float w = tr[t - 1][s - 2];
        if (w > best) {
          best = w;
          from = s - 2;
        }
      }
      tr[t][s] = best + e(s);
      bp[t][s] = from;
    }
  }
  std::size_t state = 0;
  if (S > 1) state = tr[T - 1][S - 2] > tr[T - 1][S - 1] ? S - 2 : S - 1;
  Path path(T);
  path[T - 1] = static_cast<std::uint32_t>(state);
  for (std::size_t t = T - 1; t >= 1; --t) {
    state = bp[t][state];
    path[t - 1] = static_cast<std::uint32_t>(state);
  }
  return path;
}

constexpr std::uint32_t A = 7, B = 24;

TEST(Viterbi, FollowsTheFavouredLabels) {
  const Labels labels{0, A, 0, B, 0};
  auto path = ctc_viterbi_align(favouring({0, A, A, 0, B, 0}), labels, 6, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{0, 1, 1, 2, 3, 4}));
  const auto spans = token_frame_spans(*path, labels.size());
  EXPECT_EQ(spans, (std::vector<FrameSpan>{{0, 0}, {1, 2}, {3, 3}, {4, 4}, {5, 5}}));
  const std::vector<LabelRange> ranges{{1, 1}, {3, 3}};
  const auto times = word_time_spans(spans, ranges, labels);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_DOUBLE_EQ(times[0].first, 0.02);
  EXPECT_DOUBLE_EQ(times[0].second, 0.06);
  EXPECT_DOUBLE_EQ(times[1].first, 0.08);
  EXPECT_DOUBLE_EQ(times[1].second, 0.1);
}

TEST(Viterbi, TiesStayThenAdvanceRatherThanSkip) {
  // All scores equal: every state is entered as early as it can be.
  auto path = ctc_viterbi_align(std::vector<float>(3 * 32, -1.0f), Labels{0, A, 0, B, 0}, 3, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{1, 3, 4}));
}

TEST(Viterbi, FinalTieEndsOnTheTrailingBlank) {
  // Last token and trailing blank score the same at the last frame.
  auto path = ctc_viterbi_align(std::vector<float>(2 * 32, -1.0f), Labels{0, A, 0}, 2, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{1, 2}));
}

TEST(Viterbi, EqualNeighboursNeedABlankBetween) {
  // "LL": the two tokens share an id, so the blank between them cannot be
  // skipped even when every frame favours L.
  auto path = ctc_viterbi_align(favouring({15, 15, 15, 15}), Labels{0, 15, 0, 15, 0}, 4, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{1, 2, 3, 3}));
}

TEST(Viterbi, TooFewFramesStaysOnTheTrailingBlank) {
  const Labels labels{0, A, 0, B, 0};
  auto path = ctc_viterbi_align(std::vector<float>(32, -1.0f), labels, 1, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{4}));
  const auto times = word_time_spans(token_frame_spans(*path, 5), std::vector<LabelRange>{{1, 1}, {3, 3}}, labels);
  EXPECT_EQ(times, (std::vector<WordTime>{{0.0, 0.02}, {0.0, 0.02}}));
}

TEST(Viterbi, SingleBlankLabel) {
  auto path = ctc_viterbi_align(favouring({A, B, A}), Labels{0}, 3, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (Path{0, 0, 0}));
  const auto times = word_time_spans(token_frame_spans(*path, 1), std::vector<LabelRange>{{0, 0}, {0, 0}}, Labels{0});
  EXPECT_EQ(times, (std::vector<WordTime>{{0.0, 0.0}, {0.0, 0.0}}));
}

TEST(Viterbi, NanNeverWins) {
  // A NaN frame score poisons the states it touches; comparisons with it are
  // false, so it behaves like the written rules say, cell for cell.
  auto lp = favouring({0, A, A, 0, B, 0});
  lp[2 * 32 + A] = std::numeric_limits<float>::quiet_NaN();
  const Labels labels{0, A, 0, B, 0};
  auto path = ctc_viterbi_align(lp, labels, 6, 32);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, reference_viterbi(lp, labels, 6, 32));
}

class ViterbiKernels : public ::testing::TestWithParam<ViterbiKernel> {
protected:
  void TearDown() override { set_viterbi_kernel(ViterbiKernel::automatic); }
};

TEST_P(ViterbiKernels, AgreeWithTheCellByCellRecursion) {
  // Random scores over label sequences long enough for the vector loops and
  // their remainders, with repeated ids, ties (coarse values), -inf cells,
  // NaN cells in some rounds, and frame counts from too few to plenty.
  set_viterbi_kernel(GetParam());
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    const std::size_t K = 1 + rng() % 60, T = 1 + rng() % 150, V = 32;
    Labels labels{0};
    for (std::size_t k = 0; k < K; ++k) {
      labels.push_back(rng() % 3 == 0 ? labels.size() > 1 ? labels[labels.size() - 2] : 5 : 4 + rng() % 28);
      labels.push_back(0);
    }
    const bool with_nan = round % 5 == 4;
    std::vector<float> lp(T * V);
    for (auto& x : lp) {
      const unsigned r = rng() % 200;
      x = r == 0                 ? kNegInf
          : (with_nan && r == 1) ? std::numeric_limits<float>::quiet_NaN()
                                 : -static_cast<float>(r % 7);
    }
    auto path = ctc_viterbi_align(lp, labels, T, V);
    ASSERT_TRUE(path) << path.error();
    ASSERT_EQ(*path, reference_viterbi(lp, labels, T, V)) << "round " << round << " T " << T << " S " << labels.size();
  }
}

INSTANTIATE_TEST_SUITE_P(All, ViterbiKernels,
                         ::testing::Values(ViterbiKernel::automatic, ViterbiKernel::baseline, ViterbiKernel::scalar),
                         [](const auto& info) {
                           switch (info.param) {
                             case ViterbiKernel::automatic: return std::string("automatic");
                             case ViterbiKernel::baseline: return std::string("baseline");
                             default: return std::string("scalar");
                           }
                         });

TEST(Viterbi, RefusalsInOrder) {
  const std::vector<float> lp(6 * 32, -1.0f);
  EXPECT_EQ(ctc_viterbi_align(lp, Labels{}, 0, 32).error(), "empty token sequence");
  EXPECT_EQ(ctc_viterbi_align(std::vector<float>{}, Labels{0, A, 0}, 0, 32).error(), "no frames");
  EXPECT_EQ(ctc_viterbi_align(lp, Labels{0, A, 0}, 5, 32).error(), "log_probs length 192 != T*V 5*32");
  EXPECT_EQ(ctc_viterbi_align(lp, Labels{0, A, 0}, std::numeric_limits<std::size_t>::max(), 32).error(),
            "log_probs length 192 != T*V 18446744073709551615*32");
}

TEST(Viterbi, RefusesLabelsOutsideTheVocabulary) {
  // Sixteen entries per frame: the id 24 would read past the frame's row.
  const std::vector<float> lp(6 * 16, -1.0f);
  auto r = ctc_viterbi_align(lp, Labels{0, B, 0}, 6, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "label id 24 is outside the model's vocabulary of 16 entries");
}

TEST(Viterbi, RefusesTablesTooLargeToHold) {
  // The length check passes with V = 1 only if the buffer is that long, so
  // check the size refusal through a label sequence instead.
  const std::size_t T = (kMaxAlignmentCells >> 20) + 1;
  const std::vector<float> lp(T, -1.0f);
  const Labels labels((std::size_t{1} << 20) + 1, 0);
  auto r = ctc_viterbi_align(lp, labels, T, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("alignment too large: ", 0), 0u) << r.error();
}

TEST(Spans, UnvisitedPositionsAndOutOfRangeStates) {
  const auto spans = token_frame_spans(Path{1, 1, 9, 3}, 5);
  EXPECT_EQ(spans, (std::vector<FrameSpan>{{0, 0}, {0, 1}, {0, 0}, {3, 3}, {0, 0}}));
}

TEST(WordTimes, CountOnlyCharacterPositions) {
  // Word of labels 1..3 (A blank B): the blank frames between do not count,
  // but the span runs from the first character's first frame to the last
  // character's last frame, end exclusive.
  const Labels labels{0, A, 0, B, 0};
  const std::vector<FrameSpan> spans{{0, 6}, {7, 7}, {8, 20}, {21, 49}, {0, 0}};
  const auto t = word_time_spans(spans, std::vector<LabelRange>{{1, 3}, {0, 0}, {3, 1}, {3, 99}}, labels);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0].first, 0.14);
  EXPECT_DOUBLE_EQ(t[0].second, 1.0);
  EXPECT_EQ(t[1], (WordTime{0.0, 0.0}));  // no characters
  EXPECT_EQ(t[2], (WordTime{0.0, 0.0}));  // first after last
  EXPECT_DOUBLE_EQ(t[3].first, 0.42);     // range past the labels is cut
}

TEST(OutputWords, RoundToTwoDecimalsHalfAwayFromZero) {
  std::vector<InputWord> in{{"a", 9, 9, std::nullopt}, {"b", 9, 9, "S"}, {"c", 0, 0, std::nullopt}};
  const std::vector<WordTime> times{{0.125, 0.3049}, {0.06, 1.0}, {-0.005, 0.0}};
  const auto out = build_output_words(in, times);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].start, std::round(0.125 * 100.0) / 100.0);
  EXPECT_DOUBLE_EQ(out[0].end, 0.3);
  EXPECT_EQ(out[1], (InputWord{"b", 0.06, 1.0, "S"}));
  EXPECT_DOUBLE_EQ(out[2].start, -0.01);
  EXPECT_EQ(words_to_json(out),
            R"([{"text":"a","start":0.13,"end":0.3},{"text":"b","start":0.06,"end":1.0,"speaker_id":"S"},)"
            R"({"text":"c","start":-0.01,"end":0.0}])");
}

TEST(LogSoftmax, NormalisesEachFrame) {
  const std::vector<float> x{0.0f, 0.0f, 1.0f, 2.0f, 1000.0f, -1000.0f};
  const auto lp = log_softmax(x.data(), 3, 2);
  EXPECT_FLOAT_EQ(lp[0], std::log(0.5f));
  EXPECT_FLOAT_EQ(lp[1], std::log(0.5f));
  EXPECT_FLOAT_EQ(std::exp(lp[2]) + std::exp(lp[3]), 1.0f);
  EXPECT_GT(lp[3], lp[2]);
  EXPECT_EQ(lp[4], 0.0f);  // large values do not overflow
  EXPECT_EQ(lp[5], -2000.0f);
}

TEST(LogSoftmax, NanSkippedByTheMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x{nan, 3.0f, 1.0f};
  const auto lp = log_softmax(x.data(), 1, 3);
  // The maximum is 3, but the sum includes exp(NaN), so every value is NaN.
  EXPECT_TRUE(std::isnan(lp[1]));
  EXPECT_TRUE(std::isnan(lp[0]));
}

}  // namespace
}  // namespace vantorel::align
