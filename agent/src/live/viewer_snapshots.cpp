#include "live/viewer_snapshots.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/analyzer.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/clock.hpp"
#include "infra/log.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace {

constexpr std::uint64_t kMilestones[] = {100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};

// A config value that must be a plain unsigned number; anything else is 0.
std::uint64_t plain_unsigned(const std::optional<std::string>& v) {
  if (!v) return 0;
  return text::parse_decimal<std::uint32_t>(*v).value_or(0);
}

// Inserts a system note at `at_s` on the current stream into `notes`, to be
// published once stored.
void add_system_note(db::Db& conn, std::vector<model::StreamNote>& notes, std::optional<std::int64_t> stream_id,
                     double at_s, const std::string& text) {
  auto note = db::insert_stream_note(conn, stream_id, at_s, text, "system");
  if (!note) {
    log::warn("failed to add viewer note", {{"error", note.error().message}});
    return;
  }
  note->timestamp = utc_seconds_text(std::chrono::system_clock::now());
  notes.push_back(std::move(*note));
}

// The announced milestones: a JSON array of unsigned 32-bit numbers; anything
// else counts as none announced.
std::vector<std::uint64_t> read_milestones(const std::optional<std::string>& text) {
  std::vector<std::uint64_t> hit;
  if (!text) return hit;
  auto j = model::parse_json(*text);
  if (!j || !j->is_array()) return hit;
  for (const auto& v : *j) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return {};
    hit.push_back(v.get<std::uint64_t>());
  }
  return hit;
}

}  // namespace

std::string format_viewer_count(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (n < 1000) return digits;
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  return {out.rbegin(), out.rend()};
}

void record_viewer_snapshots(const std::string& db_path, AppState& state, double session_uptime_s, std::uint32_t twitch,
                             std::uint32_t youtube, std::uint32_t kick, std::uint32_t tiktok, std::uint64_t total) {
  std::vector<model::StreamNote> notes;
  auto stored = db::run_in_job_db(db_path, [&](db::Db& conn) -> Status {
    // Jobs of successive status ticks may overlap. Each one's writes are one
    // transaction, begun for writing: a job reads the record and the
    // milestones only once the one before it stored its own, so a record or
    // a milestone is announced once.
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    auto stream_id = state.current_stream_id.get();
    const std::pair<const char*, std::uint32_t> counts[] = {
        {"twitch", twitch}, {"youtube", youtube}, {"kick", kick}, {"tiktok", tiktok}};
    for (auto [platform, n] : counts) {
      if (n == 0) continue;
      (void)db::insert_viewer_snapshot(conn, stream_id, platform, static_cast<std::int64_t>(n));
    }
    auto peak = plain_unsigned(db::peak_viewers(conn).value_or(std::nullopt));
    if (total > peak) {
      (void)db::set_peak_viewers(conn, total);
      // The first peak ever seen is no record to announce.
      if (peak > 0)
        add_system_note(conn, notes, stream_id, session_uptime_s,
                        "🎉 New viewer record: " + format_viewer_count(total) + "!");
    }
    // The milestones already announced, over all streams.
    std::vector<std::uint64_t> hit = read_milestones(db::viewer_milestones_hit(conn).value_or(std::nullopt));
    bool changed = false;
    for (auto m : kMilestones) {
      if (total < m || std::find(hit.begin(), hit.end(), m) != hit.end()) continue;
      add_system_note(conn, notes, stream_id, session_uptime_s, "🎉 Hit " + format_viewer_count(m) + " viewers!");
      hit.push_back(m);
      changed = true;
    }
    if (changed) (void)db::set_viewer_milestones_hit(conn, nlohmann::json(hit).dump());
    return tx->commit();
  });
  if (!stored) {
    log::warn("failed to record viewer snapshots", {{"error", stored.error().message}});
    return;
  }
  for (const auto& note : notes) publish_note_event(state, note);
}

}  // namespace vantorel
