#pragma once
// Reads and the partial update of social reels. Soft-deleted reels are
// invisible to every read; the update can still change them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// The reel, or none for an id without a row or a soft-deleted reel.
Result<std::optional<model::SocialReel>> get_social_reel(Db& db, std::int64_t id);

// Every live reel joined with its clip's title and duration, last edited first.
Result<std::vector<model::SocialReelListItem>> list_social_reels(Db& db);

// The live reels of a clip, newest first.
Result<std::vector<model::SocialReel>> list_clip_social_reels(Db& db, std::int64_t clip_id);

// The partial update: every recognised key of `edit` (a JSON object) sets its
// column, in the fixed column order, and updated_at becomes now; an edit with
// no recognised key changes nothing. Values of the wrong JSON kind refuse the
// whole edit before any statement runs ("invalid type for `crop_x`: expected
// a number"), and so does null for split_ratio, output_resolution or
// render_status (the reel would no longer read). All 33 keys are accepted,
// including the render state and output path: for the render job, the
// duplication route and the reel routes' own follow-up writes.
Status update_social_reel(Db& db, std::int64_t id, const nlohmann::json& edit);

// The same update for an edit that comes from a client (the reel edit route):
// the keys the server owns (output_path, cloud_url, render_status,
// render_error, render_started_at, render_completed_at) are refused with
// "`output_path` is set by the agent and cannot be edited".
Status update_social_reel_user_edit(Db& db, std::int64_t id, const nlohmann::json& edit);

// The checks of update_social_reel_user_edit alone (kinds, nulls, the keys
// the server owns), without touching the database.
Status check_social_reel_user_edit(const nlohmann::json& edit);

// The keys update_social_reel_user_edit refuses.
bool is_server_owned_reel_key(std::string_view key);

// Inserts a reel for a clip (every other column at its default) and, when
// `censor_words_json` is given, sets it with censor_enabled on; both in one
// transaction. The new id.
Result<std::int64_t> insert_social_reel(Db& db, std::int64_t clip_id, const std::optional<std::string>& title,
                                        const std::optional<std::string>& description,
                                        const std::optional<std::string>& censor_words_json);

// A new reel for the source's clip titled "{title} (copy)" ("Untitled (copy)"
// without one), with the source's look (layout, crops, subtitles, censoring,
// trims, cuts) and nothing of its render state; in one transaction. The new
// id, or none when the source is missing or soft-deleted.
Result<std::optional<std::int64_t>> duplicate_social_reel(Db& db, std::int64_t source_id);

// Sets deleted_at of a live reel; false when there was none.
Result<bool> soft_delete_social_reel(Db& db, std::int64_t id);

// The number of live reels per clip id.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> count_social_reels_by_clip(Db& db);

// The cloud copy's address (none clears it); the number of changed rows.
Result<std::int64_t> set_social_reel_cloud_url(Db& db, std::int64_t id, const std::optional<std::string>& url);

// A live reel's rendered file as its row names it.
struct ReelOutput {
  std::int64_t id = 0;
  std::string output_path;
  std::string render_status;
};

// Every live reel that names a rendered file.
Result<std::vector<ReelOutput>> list_reel_outputs(Db& db);

// Forgets the rendered file of a reel that still names `output_path`: a
// "done" reel becomes "error" with `error`, any other keeps its state. The
// number of changed rows (0 when the reel moved on meanwhile).
Result<std::int64_t> forget_reel_output(Db& db, std::int64_t id, const std::string& output_path,
                                        const std::string& error);

// The transcriptions of a stream overlapping (from_ms, to_ms), by start time
// (rows with the same start in the order they were stored).
Result<std::vector<model::Transcription>> list_reel_transcriptions(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                                   std::int64_t to_ms);

// JSON texts of one reel and of a reel with its words.

}  // namespace vantorel::db
