#pragma once
// Queries of clips, transcriptions and merge suggestions. Soft-deleted clips
// (deleted_at set) are left out of every clip read except the verdict lookup
// of list_merge_suggestions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace vantorel::db {

// Inserts a clip; status "approved" when trigger_type is exactly "manual",
// else "pending". The new row id.
Result<std::int64_t> insert_clip(Db& db, std::optional<std::int64_t> stream_id, std::string_view recording_path,
                                 std::string_view clip_path, double start_seconds, double end_seconds,
                                 std::string_view trigger_type, const std::optional<std::string>& label,
                                 const std::optional<std::string>& metadata);

// The clip, or none for an id without a row or a soft-deleted clip.
Result<std::optional<Clip>> get_clip(Db& db, std::int64_t id);

// Clips newest first; a negative limit lists all.
Result<std::vector<Clip>> list_clips(Db& db, std::int64_t limit, std::int64_t offset,
                                     std::optional<std::int64_t> stream_id);

// The clips of a stream by start_seconds ascending.
Result<std::vector<Clip>> list_clips_for_stream(Db& db, std::int64_t stream_id);

Status set_clip_subtitle_path(Db& db, std::int64_t id, std::string_view path);

// Deletes the rows of clips soft-deleted more than `days` days ago; clips that
// a reel still names are kept (the reference would refuse the delete). The
// number of deleted rows. `days` must be at least 1.
Result<std::int64_t> purge_deleted_clips(Db& db, std::int64_t days);

// Approved clips with a file and no cloud copy that are not soft-deleted.
Result<std::vector<PendingClipUpload>> collect_pending_clip_uploads(Db& db);

// Transcriptions of the stream whose start lies in [from_ms, to_ms], insertion order.
Result<std::vector<Transcription>> list_transcriptions_in_range(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                                std::int64_t to_ms);

// Chunks with subtitle text overlapping (from_ms, to_ms), by start time.
Result<std::vector<SubtitleChunk>> list_subtitle_chunks(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                        std::int64_t to_ms);

// Deletes transcriptions starting before now minus `days` days (whole ms);
// the number of deleted rows. `days` must be at least 1; a count reaching
// before the representable range deletes nothing older than that range.
Result<std::int64_t> purge_transcriptions_before(Db& db, std::int64_t days);

// Pending suggestions of the stream, newest first, whose clips are all
// approved by the AI review (or whose id list does not parse).
Result<std::vector<ClipMergeSuggestion>> list_merge_suggestions(Db& db, std::int64_t stream_id);

// Forgets the cloud copy of the clip.
Status clear_clip_cloud_url(Db& db, std::int64_t clip_id);

// JSON texts: one clip ("new-clip", "clip-verdict-update"), a clip list, a
// transcription list, a merge-suggestion list.
std::string serialize_clip(const Clip& clip);
std::string serialize_clips(const std::vector<Clip>& clips);
std::string serialize_transcriptions(const std::vector<Transcription>& rows);
std::string serialize_merge_suggestions(const std::vector<ClipMergeSuggestion>& rows);

}  // namespace vantorel::db
