/*
 * Flattens the word list in a reel's subtitle JSON into one string in a single pass; input it
 * cannot use gives an empty string, not an error.
 */
#include "social/transcript_text.hpp"

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/json_members.hpp"

namespace vantorel::social {

std::string transcript_from_aligned_words(const std::optional<std::string>& subtitle_edits_json) {
  if (!subtitle_edits_json) return {};
  auto data = model::parse_json(*subtitle_edits_json);
  if (!data) return {};
  const nlohmann::json* words = model::member(*data, "aligned_words");
  if (!words || !words->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& word : *words) {
    const std::string* text = model::string_ref_member(word, "text");
    if (!text) continue;
    // The flag decides, not out.empty(): the texts "" and "a" must give " a".
    if (!first) out += ' ';
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace vantorel::social
