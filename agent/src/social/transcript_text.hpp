#pragma once
// What is said in a reel as one line of plain text, for the prompts that
// write its titles and descriptions.
#include <optional>
#include <string>

namespace vantorel::social {

// The texts of the word objects under "aligned_words" of a reel's stored
// subtitle data (its subtitle_edits_json), in order, joined with single
// spaces and kept exactly as stored (an empty text adds an empty piece).
// Elements that are no object or whose "text" is no text are skipped. No
// data, data that is not JSON, or no array under "aligned_words" give the
// empty text.
std::string transcript_from_aligned_words(const std::optional<std::string>& subtitle_edits_json);

}  // namespace vantorel::social
