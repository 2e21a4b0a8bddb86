#pragma once
// The AI review of stored clips: one clip (review_clip) or several in one
// request (review_clip_batch). A review stores the verdict, the reasoning,
// the title and the description, a trim suggestion measured from the speech
// inside the clip, and the status; it re-cuts a single clip to the
// suggestion when ai_auto_trim is on, announces "clip-verdict-update",
// schedules the clean-up of a rejected clip and starts the cloud copy of an
// approved one (when paired and cloud_upload_enabled is "true").
//
// A reply that carries no verdict ("approved" or "rejected", in any case)
// leaves the clip as it was: a failed or garbled answer never counts as an
// approval. The review loop asks again a few times; a review that will not
// be asked again stores kNoVerdictReasoning as the reasoning (status and
// verdict stay), logs a warning and announces the clip.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/prompt.hpp"
#include "ai/services.hpp"
#include "model/records.hpp"

namespace vantorel::ai {

enum class Verdict { approved, rejected };

struct ClipReviewAnswer {
  std::optional<std::string> verdict;  // stored as given; none when the answer holds no verdict text
  std::string reasoning;
  std::optional<std::string> title;
  std::optional<std::string> description;

  // The verdict word, compared without regard to case; none for any other text.
  std::optional<Verdict> decision() const;
};

// The answer of a single review: a JSON object (after the code fences are
// removed) gives its members; a reply that is not JSON gives no verdict and
// the whole reply as reasoning; any other JSON value gives no verdict.
ClipReviewAnswer read_clip_review_answer(std::string_view reply);

// The elements of a batch answer (an array, or any single value as a list of one).
std::vector<nlohmann::json> read_batch_results(std::string_view reply);
// The result of `window` among `results`: the first object whose "clip_id"
// is the window's id; else, for an id no element names, the element at the
// window's position when that element has no "clip_id" of its own.
const nlohmann::json* find_batch_result(const std::vector<nlohmann::json>& results,
                                        const std::vector<ReviewWindow>& windows, std::size_t index);
ClipReviewAnswer answer_from_value(const nlohmann::json& value);

// The update step (blocking, its own connection): verdict and reasoning,
// title, description, the trim suggestion (cleared, then set from the speech
// gaps of more than 2 s), the status unless the clip is hand-made ("manual"
// or "api") or the answer has no verdict. The clip as read afterwards.
Result<std::optional<model::Clip>> apply_clip_review(const std::string& db_path, const ClipReviewAnswer& answer,
                                                     const ReviewWindow& window);

// Re-cuts the clip to its suggestion when the pair is a span inside the
// clip; the clip to go on with (never fails; logs what went wrong).
awaitable<std::optional<model::Clip>> auto_trim_clip(const AiContext& ctx, const Config& config, model::Clip clip);

// The reasoning of a clip whose review gave no verdict on its last try.
inline constexpr std::string_view kNoVerdictReasoning = "AI review gave no verdict";

// What one review came to.
enum class ReviewOutcome {
  reviewed,    // the verdict is stored, with its follow-ups
  not_run,     // automatic, and ai_auto_review is not "true"
  no_verdict,  // the answer held no verdict; nothing changed (not the last try)
  gave_up,     // the answer held no verdict on the last try: kNoVerdictReasoning stored
};

// The review of one clip. `automatic`: only when ai_auto_review is "true".
// `last_try`: an answer without a verdict is final (else nothing is stored
// and the caller may ask again).
awaitable<Result<ReviewOutcome>> review_clip(AiContext ctx, std::int64_t clip_id, bool automatic, bool last_try = true);

// One request for every clip in order; no re-cut.
awaitable<Status> review_clip_batch(AiContext ctx, std::vector<std::int64_t> clip_ids);

bool is_hand_made(const model::Clip& clip);

}  // namespace vantorel::ai
