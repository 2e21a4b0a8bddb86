/*
 * Turns words into the label sequence for CTC alignment. Letters are upper-cased and mapped
 * through CHAR_IDS, a delimiter goes between neighbouring words, and a blank surrounds every
 * token. The word index kept beside each token then yields the label range of each word.
 */
#include "tokenize.hpp"

namespace vantorel::align {

std::vector<std::string> collect_word_texts(const std::vector<InputWord>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const auto& w : words) texts.push_back(w.text);
  return texts;
}

Tokenization tokenize_words(const std::vector<std::string>& texts) {
  constexpr std::size_t kNoWord = static_cast<std::size_t>(-1);
  struct Token {
    std::uint32_t id;
    std::size_t word;
  };
  std::vector<Token> tokens;
  for (std::size_t j = 0; j < texts.size(); ++j) {
    if (j > 0) tokens.push_back({WORD_DELIMITER_ID, kNoWord});
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so looking
    // at single bytes drops every non-ASCII character, as intended.
    for (unsigned char c : texts[j]) {
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
      if (c == '\'' || (c >= 'A' && c <= 'Z')) tokens.push_back({CHAR_IDS[c - 39], j});
    }
  }

  Tokenization out;
  out.labels.reserve(2 * tokens.size() + 1);
  out.labels.push_back(BLANK_ID);
  for (const Token& t : tokens) {
    out.labels.push_back(t.id);
    out.labels.push_back(BLANK_ID);
  }

  out.word_ranges.assign(texts.size(), LabelRange{0, 0});
  std::vector<bool> seen(texts.size(), false);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::size_t j = tokens[k].word;
    if (j == kNoWord) continue;
    // The leading blank puts token k at label 2k + 1. For "hi" and "x" the tokens H, I, delimiter,
    // X sit at labels 1, 3, 5, 7, so the ranges are (1, 3) and (7, 7).
    const std::size_t p = 2 * k + 1;
    if (!seen[j]) {
      seen[j] = true;
      out.word_ranges[j].first = p;
    }
    out.word_ranges[j].second = p;
  }
  return out;
}

}  // namespace vantorel::align
