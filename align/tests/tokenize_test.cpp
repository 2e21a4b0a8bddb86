/*
 * Checks how tokenize_words turns words into a label sequence and a range of label positions for
 * each word. A table of cases goes through one parameterized test that compares both results
 * exactly. Separate tests cover letter case, non-ASCII input and the step that pulls the texts out
 * of InputWord records.
 */
#include "tokenize.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace vantorel::align {
namespace {

using Labels = std::vector<std::uint32_t>;
using Ranges = std::vector<LabelRange>;

struct TokenCase {
  const char* name;
  std::vector<std::string> words;
  Labels labels;
  Ranges ranges;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenizeTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTable, LabelsAndRanges) {
  const auto& c = GetParam();
  const Tokenization t = tokenize_words(c.words);
  EXPECT_EQ(t.labels, c.labels);
  EXPECT_EQ(t.word_ranges, c.ranges);
}

// Label 0 stands before, between and after the others, so n letters and separators give 2n + 1
// labels. Ranges are inclusive positions in that list: "hi" then "there" puts h and i at 1 and 3,
// the separator 4 at 5, and t to e at 7 to 15. A word with no usable letters gets {0, 0} but keeps
// its separators, which is why "a", "", "b" has two.
INSTANTIATE_TEST_SUITE_P(
    Words, TokenizeTable,
    ::testing::Values(
        TokenCase{"hello", {"Hello"}, {0, 11, 0, 5, 0, 15, 0, 15, 0, 8, 0}, {{1, 9}}},
        TokenCase{
            "two_words", {"hi", "there"}, {0, 11, 0, 10, 0, 4, 0, 6, 0, 11, 0, 5, 0, 13, 0, 5, 0}, {{1, 3}, {7, 15}}},
        TokenCase{"ascii_apostrophe", {"don't"}, {0, 14, 0, 8, 0, 9, 0, 27, 0, 6, 0}, {{1, 9}}},
        TokenCase{"typographic_apostrophe", {"don\u2019t"}, {0, 14, 0, 8, 0, 9, 0, 6, 0}, {{1, 7}}},
        TokenCase{"number_first", {"42", "go"}, {0, 4, 0, 21, 0, 8, 0}, {{0, 0}, {3, 5}}},
        TokenCase{"empty_between", {"a", "", "b"}, {0, 7, 0, 4, 0, 4, 0, 24, 0}, {{1, 1}, {0, 0}, {7, 7}}},
        TokenCase{"accent_dropped", {"caf\u00e9"}, {0, 19, 0, 7, 0, 20, 0}, {{1, 5}}},
        TokenCase{"space_inside_word", {"new york"}, {0, 9, 0, 5, 0, 18, 0, 22, 0, 8, 0, 13, 0, 26, 0}, {{1, 13}}},
        TokenCase{"no_words", {}, {0}, {}}, TokenCase{"only_punctuation", {"-", "..."}, {0, 4, 0}, {{0, 0}, {0, 0}}},
        TokenCase{"whole_alphabet",
                  {"abcdefghijklmnopqrstuvwxyz'"},
                  {0, 7, 0, 24, 0, 19, 0, 14, 0, 5,  0, 20, 0, 21, 0, 11, 0, 10, 0, 29, 0, 26, 0, 15, 0, 17, 0, 9,
                   0, 8, 0, 23, 0, 30, 0, 13, 0, 12, 0, 6,  0, 16, 0, 25, 0, 18, 0, 28, 0, 22, 0, 31, 0, 27, 0},
                  {{1, 53}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenize, CaseDoesNotMatter) { EXPECT_EQ(tokenize_words({"Hello", "WORLD"}), tokenize_words({"hello", "world"})); }

// The Kelvin sign U+212A lowercases to k under Unicode rules, so this also fails if case folding
// goes beyond ASCII.
TEST(Tokenize, OnlyAsciiLettersAreKept) {
  // Characters just outside the letters and every byte of a non-ASCII text.
  const Tokenization t = tokenize_words({"@[`{\u00c4\u00df\u0131\u212a0"});
  EXPECT_EQ(t.labels, Labels{0});
  EXPECT_EQ(t.word_ranges, (Ranges{{0, 0}}));
}

TEST(Tokenize, CollectsTextsInOrder) {
  std::vector<InputWord> words{{"so", 1, 2, std::nullopt}, {"what", 3, 4, "A"}};
  EXPECT_EQ(collect_word_texts(words), (std::vector<std::string>{"so", "what"}));
}

}  // namespace
}  // namespace vantorel::align
