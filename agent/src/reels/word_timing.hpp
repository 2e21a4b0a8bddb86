#pragma once
// Automatic word timing of a reel: its clip's audio is transcribed again,
// either by the local faster-whisper command (then refined by the forced
// aligner) or by the cloud speech-to-text behind the relay, and the words go
// into the reel's subtitle edits under "aligned_words". Runs inside the
// request; scratch files live in a private directory of their own that is
// removed when the run ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/json_read.hpp"
#include "model/records.hpp"

namespace vantorel {

class AppState;

namespace reels {

// The body of POST /api/social-reels/{id}/auto-align; absent fields take the
// transcriber settings ("backend" absent means local).
struct AutoAlignRequest {
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> language;
  static constexpr std::string_view json_name = "AutoAlignRequest";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("backend", &AutoAlignRequest::backend),
                            model::field("model", &AutoAlignRequest::model),
                            model::field("language", &AutoAlignRequest::language)};
  }
};

// Time limits of the child processes of one run.
struct WordTimingLimits {
  std::chrono::milliseconds extract{600000};       // ffmpeg audio extraction and Opus encoding
  std::chrono::milliseconds recognition{3600000};  // each faster-whisper run
};

// Re-times the reel's words and stores them; the reel as read back and its
// new words. Only "aligned_words" of the subtitle edits changes: the speaker
// settings, other keys, the censor list (to which the built-in words found
// among the new ones are added) and the censor flag stay. The new words keep
// the speakers of the words they replace (keep_word_speakers).
awaitable<Result<model::SocialReelWithWords>> auto_align_reel(std::shared_ptr<AppState> state, std::int64_t reel_id,
                                                              AutoAlignRequest request, WordTimingLimits limits = {});

// The words of a faster-whisper JSON document: every "words" entry of every
// "segments" object with its "word" trimmed of Unicode white space; blank
// words are left out. {"text","start","end"} objects.
nlohmann::ordered_json whisper_word_objects(const nlohmann::json& document);

// Whether a failed recognition's error output names a GPU failure.
bool is_gpu_failure(std::string_view error_output);

// The LD_LIBRARY_PATH for the recognition command: `current` with each of the
// system's CUDA library directories that exist appended once.
std::string recognition_library_path(std::string current, const std::vector<std::string>& candidates);

// Gives each word object without a speaker (none or "") one that the render
// draws: the speaker of the word in `before` (the reel's words until now)
// that overlaps it most, or the nearest within a second; beside a main
// speaker only a speaker of the settings in `edits_json` counts, and a word
// left without one takes the main speaker. Without a main speaker and
// without an earlier speaker the word stays as it is.
void keep_word_speakers(nlohmann::ordered_json& words, const std::vector<model::AlignedWord>& before,
                        const std::optional<std::string>& edits_json);

// The subtitle edits text with "aligned_words" replaced (other keys kept; a
// text that is not a JSON object is replaced by a new object).
std::string replace_aligned_words(const std::optional<std::string>& edits_json, const nlohmann::ordered_json& words);

}  // namespace reels
}  // namespace vantorel
