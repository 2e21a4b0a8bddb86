/*
 * Cuts and compares texts as lists of blank-separated words, so the results are rejoined with
 * single spaces, while a text without a repeat is returned unchanged.
 */
#include "audio/overlap.hpp"

#include "common/text.hpp"
#include "infra/unicode.hpp"

namespace vantorel {

std::string tail_words(std::string_view text, std::size_t n) {
  auto words = text::split_blanks(text);
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than n words.
  const std::size_t from = words.size() > n ? words.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

std::string remove_overlap(const std::optional<std::string>& previous_tail, const std::string& text) {
  if (!previous_tail || previous_tail->empty()) return text;
  auto p = text::split_blanks(*previous_tail);
  auto n = text::split_blanks(text);
  // Tries the longest repeat first, so the most words are removed. With the tail "we will meet"
  // and the text "Will meet at noon", k = 3 fails and k = 2 matches, leaving "at noon". A text
  // that is wholly a repeat gives an empty string.
  for (std::size_t k = p.size(); k >= 2; --k) {
    if (n.size() < k) continue;
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i)
      same = unicode::to_lower(p[p.size() - k + i]) == unicode::to_lower(n[i]);
    if (!same) continue;
    std::string out;
    for (std::size_t i = k; i < n.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += n[i];
    }
    return out;
  }
  return text;
}

}  // namespace vantorel
