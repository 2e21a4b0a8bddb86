#pragma once
// The viewer snapshots of a live stream, with their record and milestone
// notes; a blocking job run on the pool, on a connection of its own.
#include <cstdint>
#include <string>

namespace vantorel {

struct AppState;

// Writes one viewer_snapshots row per platform with viewers for the open
// stream, keeps the stored viewer record and milestones, and adds (and
// publishes) a note for each new record (not for the first peak ever seen)
// and each milestone reached, once its rows are stored. The writes of a job
// are one transaction, so overlapping jobs announce a record or a milestone
// once.
void record_viewer_snapshots(const std::string& db_path, AppState& state, double session_uptime_s, std::uint32_t twitch,
                             std::uint32_t youtube, std::uint32_t kick, std::uint32_t tiktok, std::uint64_t total);

// "1,500" for 1500; plain below 1000.
std::string format_viewer_count(std::uint64_t n);

}  // namespace vantorel
