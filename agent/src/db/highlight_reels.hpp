#pragma once
// Highlight-reel plans: the running orders of a stream's approved clips that
// a language model proposed, one row per plan, never changed once written.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// Stores a plan; the new id.
Result<std::int64_t> insert_highlight_reel(Db& db, std::int64_t stream_id, const std::string& clip_order,
                                           std::optional<double> total_duration, const std::string& raw_response);

// The stream's newest plan (highest id), or none.
Result<std::optional<model::HighlightReelPlan>> latest_highlight_reel(Db& db, std::int64_t stream_id);

}  // namespace vantorel::db
