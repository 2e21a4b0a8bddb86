#pragma once
// The aligner's word list: the JSON array it reads from the command line and
// the JSON array it prints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vantorel::align {

// One word of the input and of the output (the agent's timed-word shape).
struct InputWord {
  std::string text;
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::optional<std::string> speaker_id;

  bool operator==(const InputWord&) const = default;
};

// Reads a JSON array of word objects. Keys other than "text", "start", "end"
// and "speaker_id" are skipped; a key given twice, a missing or mistyped
// field, anything but an array at the top and text after it are errors whose
// message ends with the line and column where the reader stopped.
Result<std::vector<InputWord>> parse_words_json(std::string_view json);

// One compact JSON array: per word "text", "start", "end" and, when the word
// has one, "speaker_id".
std::string words_to_json(const std::vector<InputWord>& words);

// The shortest text that reads back as `value`, with ".0" on whole numbers;
// "null" for a value that is not finite.
void append_json_number(std::string& out, double value);

}  // namespace vantorel::align
