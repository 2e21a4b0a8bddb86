#pragma once
// Queries of clips, transcriptions and merge suggestions. Soft-deleted clips
// (deleted_at set) are left out of every clip read except the verdict lookup
// of list_merge_suggestions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/housekeeping.hpp"
#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::model {
struct ClipSearchQuery;
}

namespace vantorel::db {

// Inserts a clip; status "approved" when trigger_type is exactly "manual",
// else "pending". The new row id.
Result<std::int64_t> insert_clip(Db& db, std::optional<std::int64_t> stream_id, std::string_view recording_path,
                                 std::string_view clip_path, double start_seconds, double end_seconds,
                                 std::string_view trigger_type, const std::optional<std::string>& label,
                                 const std::optional<std::string>& metadata);

// The clip, or none for an id without a row or a soft-deleted clip.
Result<std::optional<model::Clip>> get_clip(Db& db, std::int64_t id);

// Clips newest first; a negative limit lists all. The `*_statement`
// functions give a list's bound statement alone, for a caller that steps it
// itself.
Result<Statement> clips_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                  std::optional<std::int64_t> stream_id);
Result<std::vector<model::Clip>> list_clips(Db& db, std::int64_t limit, std::int64_t offset,
                                            std::optional<std::int64_t> stream_id);

// The clips of a stream by start_seconds ascending.
Result<std::vector<model::Clip>> list_clips_for_stream(Db& db, std::int64_t stream_id);

Status set_clip_subtitle_path(Db& db, std::int64_t id, std::string_view path);
Status clear_clip_subtitle_path(Db& db, std::int64_t id);

// Deletes the rows of clips soft-deleted more than `days` days ago, at most
// `limit` of them (negative: all), in one transaction; clips that a reel
// still names are kept (the reference would refuse the delete). The number
// of deleted rows, and the clip and subtitle paths of those rows that no
// other row names (PurgedRows). `days` must be at least 1.
Result<PurgedRows> purge_deleted_clips(Db& db, std::int64_t days, std::int64_t limit = -1);

// Approved clips with a file and no cloud copy that are not soft-deleted,
// leaving out those the user took from the cloud since their approval.
Result<std::vector<model::PendingClipUpload>> collect_pending_clip_uploads(Db& db);

// Transcriptions of the stream whose start lies in [from_ms, to_ms], insertion order.
Result<std::vector<model::Transcription>> list_transcriptions_in_range(Db& db, std::int64_t stream_id,
                                                                       std::int64_t from_ms, std::int64_t to_ms);

// Chunks with subtitle text overlapping (from_ms, to_ms), by start time.
Result<std::vector<model::SubtitleChunk>> list_subtitle_chunks(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                               std::int64_t to_ms);

// Deletes transcriptions starting before now minus `days` days (whole ms),
// at most `limit` of them (negative: all); the number of deleted rows.
// `days` must be at least 1; a count reaching before the representable range
// deletes nothing older than that range.
Result<std::int64_t> purge_transcriptions_before(Db& db, std::int64_t days, std::int64_t limit = -1);

// The ids of a suggestion's clip_ids text (a JSON array of 64-bit
// integers), none when the text is not one.
std::optional<std::vector<std::int64_t>> parse_clip_ids(std::string_view text);

// Pending suggestions of the stream, newest first, whose clips are all
// approved by the AI review (or whose id list does not parse).
Result<std::vector<model::ClipMergeSuggestion>> list_merge_suggestions(Db& db, std::int64_t stream_id);

// Forgets the cloud copy of the clip.
Status clear_clip_cloud_url(Db& db, std::int64_t clip_id);

// The clip search: fixed conditions joined with AND, every value bound, ids
// descending (ascending for sort_order "oldest"), page from 1.
Result<Statement> clip_search_statement(Db& db, const model::ClipSearchQuery& q);
Result<std::vector<model::Clip>> search_clips(Db& db, const model::ClipSearchQuery& q);

// Transcriptions newest first, of one stream or of all; a negative limit lists all.
Result<Statement> transcriptions_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                           std::optional<std::int64_t> stream_id);
Result<std::vector<model::Transcription>> list_transcriptions(Db& db, std::int64_t limit, std::int64_t offset,
                                                              std::optional<std::int64_t> stream_id);
// Transcriptions whose text is LIKE "%query%", newest first.
Result<Statement> transcription_search_statement(Db& db, std::string_view query, std::int64_t limit,
                                                 std::optional<std::int64_t> stream_id);
Result<std::vector<model::Transcription>> search_transcriptions(Db& db, std::string_view query, std::int64_t limit,
                                                                std::optional<std::int64_t> stream_id);

// Single-column edits of a clip (no row is no error).
Status set_clip_starred(Db& db, std::int64_t id, bool starred);
Status set_clip_label(Db& db, std::int64_t id, std::string_view label);
Status soft_delete_clip(Db& db, std::int64_t id);
// A trimmed clip: its new file and span; the cloud copy of the old span
// is no longer its copy
Status set_clip_span(Db& db, std::int64_t id, std::string_view clip_path, double start_seconds, double end_seconds);

// Merge suggestions.
Result<std::optional<model::ClipMergeSuggestion>> get_merge_suggestion(Db& db, std::int64_t id);
Result<std::int64_t> insert_merge_suggestion(Db& db, std::int64_t stream_id, std::string_view clip_ids,
                                             double suggested_start, double suggested_end, std::string_view title,
                                             std::string_view reasoning);
Status set_merge_suggestion_status(Db& db, std::int64_t id, std::string_view status);
// Moves a pending suggestion to `status`; false when it was not pending.
Result<bool> claim_merge_suggestion(Db& db, std::int64_t id, std::string_view status);
// The clip_ids texts of every suggestion of the stream that was accepted.
Result<std::vector<std::string>> accepted_merge_clip_ids(Db& db, std::int64_t stream_id);
Status delete_clip_row(Db& db, std::int64_t id);
// The merged clip's review: approved, with the suggestion's title and reasoning.
Status set_merged_clip_review(Db& db, std::int64_t id, const std::optional<std::string>& title,
                              const std::optional<std::string>& reasoning);
Status set_clip_path(Db& db, std::int64_t id, std::string_view clip_path);
// The cloud copy: its key and encoding, its subtitle key, and forgetting all three.
Status set_clip_cloud_copy(Db& db, std::int64_t id, std::string_view cloud_url, std::string_view encoding);
Status set_clip_cloud_subtitle_url(Db& db, std::int64_t id, std::string_view url);
Status forget_clip_cloud_copy(Db& db, std::int64_t id);
// Whether the clip's row names a cloud copy of the clip or of its subtitles.
Result<bool> clip_has_cloud_copy(Db& db, std::int64_t id);

// JSON texts: one clip ("new-clip", "clip-verdict-update"), a clip list, a
// transcription list, a merge-suggestion list.

}  // namespace vantorel::db
