#pragma once
// Readers of what the transcriber's programs print: ffmpeg's loudness
// statistics on standard error, faster-whisper's progress lines and its JSON
// result. Pure text in, values out.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/cloud_stt.hpp"

namespace vantorel {

// The number after `key` on the first line of ffmpeg's astats output that holds it.
std::optional<float> parse_astats_value(std::string_view stderr_text, std::string_view key);
// The value of the first "mean_volume:" line of ffmpeg's volumedetect output, if it parses.
std::optional<float> parse_mean_volume(std::string_view stderr_text);
// Whether a line of faster-whisper's standard output is progress noise.
bool skip_progress_line(std::string_view line);
// Text and words of faster-whisper's JSON result.
struct FasterWhisperResult {
  std::string text;
  std::vector<SttWord> words;
};
FasterWhisperResult parse_faster_whisper_json(const nlohmann::json& root);
// faster-whisper's standard output as text: the lines that are not progress
// noise joined with single spaces, trimmed.
std::string faster_whisper_plain_text(std::string_view out);

}  // namespace vantorel
