/*
 * Periodically combines the hub's statistics with the shared supporter totals, caches and
 * publishes the result, and starts a job that records viewer numbers. The totals are locked in
 * short scopes, as other tasks count into them. The loop's own state is the start of the current
 * offline spell, which decides when the totals are cleared.
 */
#include "live/status_broadcast.hpp"

#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/task_spawner.hpp"
#include "infra/async_race.hpp"
#include "live/viewer_snapshots.hpp"
#include "model/json.hpp"
#include "model/live.hpp"

namespace vantorel {

namespace {

// Drives both the supporter lists and the live check; the viewer sum further down names its
// platforms separately, so a new platform must be added there too.
constexpr Platform kPlatforms[] = {Platform::Twitch, Platform::YouTube, Platform::Kick, Platform::TikTok};

}  // namespace

void fill_top_supporters(StreamStats& stats, const SupporterTotals& totals) {
  for (auto p : kPlatforms) stats_for(stats, p).top_supporters = lookup_by_platform(totals, p);
}

awaitable<void> run_status_broadcast_task(ShutdownReceiver shutdown, std::shared_ptr<ChatHub> hub,
                                          SharedSupporterTotals supporters, std::shared_ptr<AppState> state,
                                          StatusBroadcastTiming timing) {
  std::optional<std::chrono::steady_clock::time_point> offline_since;
  for (;;) {
    // The wait comes first, so the first broadcast goes out one period after the start.
    const bool stop = co_await wait_or_shutdown(shutdown, timing.period);
    if (stop) co_return;
    StreamStats snapshot = co_await hub->snapshot_stream_stats();
    {
      // The block ends the lock before the offline reset below locks the same totals again.
      auto totals = co_await supporters->lock();
      fill_top_supporters(snapshot, *totals);
    }
    bool any_live = false;
    for (auto p : kPlatforms) any_live = any_live || stats_for(snapshot, p).is_live;
    if (!any_live) {
      auto now = std::chrono::steady_clock::now();
      if (!offline_since) offline_since = now;
      // With the default timing the totals are cleared about ten ticks after the first offline
      // one. This tick's snapshot was filled before, so the emptied lists show from the next tick.
      if (now - *offline_since > timing.offline_reset) {
        auto totals = co_await supporters->lock();
        totals->clear();
        offline_since.reset();
      }
    } else {
      offline_since.reset();
    }
    state->last_stream_stats.set(std::make_shared<const StreamStats>(snapshot));
    publish_event(*state, SseEvent{SseKind::StreamStats, stream_stats_json(snapshot)}, "stream stats");
    if (is_live(*state->clip_engine)) {
      std::uint32_t tw = snapshot.twitch.viewers, yt = snapshot.youtube.viewers, ki = snapshot.kick.viewers,
                    tt = snapshot.tiktok.viewers;
      // The first operand is widened so that the whole sum runs in 64 bits; four 32-bit counts
      // could wrap.
      std::uint64_t total = std::uint64_t(tw) + yt + ki + tt;
      if (total > 0) {
        // Read now, so that the uptime belongs to this snapshot even if the job starts late.
        double uptime = clip_engine_status(*state->clip_engine).session_uptime_s;
        spawn_job(*state, "viewer snapshots",
                  [](std::shared_ptr<AppState> state, double uptime, std::uint32_t tw, std::uint32_t yt,
                     std::uint32_t ki, std::uint32_t tt, std::uint64_t total) -> awaitable<void> {
                    co_await blocking(state->pool, [&] {
                      record_viewer_snapshots(state->db_path, *state, uptime, tw, yt, ki, tt, total);
                    });
                  }(state, uptime, tw, yt, ki, tt, total));
      }
    }
  }
}

}  // namespace vantorel
