#pragma once
// The character tokenizer: word texts to the blank-interleaved label sequence
// of the CTC vocabulary, and the label range of every word.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "words.hpp"

namespace vantorel::align {

// The 32-entry character vocabulary of the acoustic model:
// 0 blank, 1 sentence start, 2 sentence end, 3 unknown, 4 word delimiter,
// then E T A O N I H S R D L U M W C F G Y P B V K ' X J Q Z.
inline constexpr std::uint32_t BLANK_ID = 0;
inline constexpr std::uint32_t WORD_DELIMITER_ID = 4;
inline constexpr std::size_t VOCAB_SIZE = 32;

// Ids of the characters from the apostrophe (code point 39) to Z (90),
// indexed by code point minus 39; the characters in between hold 0.
inline constexpr std::array<std::uint32_t, 52> CHAR_IDS = {
    27,                                                  // '
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // ( ) * + , - . / 0 1 2 3 4
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,       // 5 6 7 8 9 : ; < = > ? @
    7,  24, 19, 14, 5,  20, 21, 11, 10, 29, 26, 15, 17,  // A B C D E F G H I J K L M
    9,  8,  23, 30, 13, 12, 6,  16, 25, 18, 28, 22, 31,  // N O P Q R S T U V W X Y Z
};

using LabelRange = std::pair<std::size_t, std::size_t>;  // (first, last) label positions

struct Tokenization {
  std::vector<std::uint32_t> labels;    // blank, token, blank, token, ..., blank
  std::vector<LabelRange> word_ranges;  // one per word; (0, 0) without a character

  bool operator==(const Tokenization&) const = default;
};

std::vector<std::string> collect_word_texts(const std::vector<InputWord>& words);

Tokenization tokenize_words(const std::vector<std::string>& texts);

}  // namespace vantorel::align
