#pragma once
// Reads and the partial update of social reels. Soft-deleted reels are
// invisible to every read; the update can still change them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/records.hpp"

namespace vantorel::db {

// The reel, or none for an id without a row or a soft-deleted reel.
Result<std::optional<SocialReel>> get_social_reel(Db& db, std::int64_t id);

// Every live reel joined with its clip's title and duration, last edited first.
Result<std::vector<SocialReelListItem>> list_social_reels(Db& db);

// The live reels of a clip, newest first.
Result<std::vector<SocialReel>> list_clip_social_reels(Db& db, std::int64_t clip_id);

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

// The keys update_social_reel_user_edit refuses.
bool is_server_owned_reel_key(std::string_view key);

// JSON texts of one reel and of a reel with its words.
std::string serialize_social_reel(const SocialReel& reel);
std::string serialize_reel_words(const SocialReelWithWords& reel);

}  // namespace vantorel::db
