#pragma once
// The prompts of the clip reviews and of the stream summary: the fixed system
// texts and the builders of the user texts from the database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::ai {

// The system text of the single and the batch clip review.
extern const std::string_view kClipReviewSystem;
// The system text of the stream summary.
extern const std::string_view kStreamContextSystem;

// Where a clip lies in wall-clock time, and everything the update step needs.
struct ReviewWindow {
  std::int64_t clip_id = 0;
  std::int64_t stream_id = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  std::int64_t clip_start_ms = 0;  // the recording's start plus the whole seconds of start_seconds
  std::int64_t clip_end_ms = 0;
};

struct ClipReviewPrompt {
  std::string system;
  std::string user;
  ReviewWindow window;
};

// The recording the clip engine cuts from now, and its anchor (the time in
// its name, or when it was first seen).
struct RecordingAnchor {
  std::string path;
  std::int64_t start_ms = 0;
};

// The review prompt of one clip; reads on `conn`. Errors: "Clip not found",
// "Clip has no stream_id", "Stream not found", "Failed to parse stream
// started_at", or the database error.
// `active`: the recording being cut now, whose anchor counts for its clips.
Result<ClipReviewPrompt> build_clip_review_prompt(db::Db& conn, std::int64_t clip_id,
                                                  const std::optional<RecordingAnchor>& active = std::nullopt);

struct BatchReviewPrompt {
  std::string system;
  std::string user;
  std::vector<ReviewWindow> windows;  // one per id, in order
};

// One prompt for every id in order ("Clip N not found" for a missing one).
Result<BatchReviewPrompt> build_batch_review_prompt(db::Db& conn, const std::vector<std::int64_t>& clip_ids,
                                                    const std::optional<RecordingAnchor>& active = std::nullopt);

// The wall-clock origin of a clip's offsets: the time in its recording's
// file name, else the anchor of that recording while it is the active one,
// else the stream row's start.
std::int64_t recording_origin_ms(const model::Clip& clip, std::int64_t stream_started_ms,
                                 const std::optional<RecordingAnchor>& active = std::nullopt);

// ---------------------------------------------------------------------------
// Stream context

struct StreamContext {
  std::string system_text;
  std::string user_text;
};

Result<StreamContext> build_stream_context(db::Db& conn, std::int64_t stream_id, bool include_raid_suggestions);

// "{}h {:02}m" from an hour on, else "{}m".
std::string format_stream_duration(std::int64_t seconds);
// Ended minus started in whole seconds; none when either does not parse.
std::optional<std::int64_t> stream_duration_seconds(std::string_view started_at, std::string_view ended_at);

}  // namespace vantorel::ai
