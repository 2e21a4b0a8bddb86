/*
 * Opens, resumes and ends the database rows of streams and keeps current_stream_id and the
 * engine's live state in step with them. Opening changes that state once a row exists, and ending
 * clears it after the update was tried. The remaining functions carry a running period into a
 * restored database and close rows left open by others. Database work runs in lambdas that capture
 * by reference, which holds because the calling coroutine awaits them.
 */
#include "live/stream_rows.hpp"

#include <fmt/format.h>

#include "ai/text.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/analytics.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel {

// The current id changes after a successful insert and stays as it was on failure. The engine's
// live state is not touched here, unlike in open_stream_row.
Result<std::int64_t> insert_current_stream(db::Db& conn, Locked<std::optional<std::int64_t>>& current,
                                           std::string_view mode) {
  auto r = db::insert_stream_row(conn, mode);
  if (!r) return fail(r.error());
  current.set(*r);
  return *r;
}

Result<std::int64_t> end_earlier_run_streams(db::Db& conn, std::int64_t last_id_at_start,
                                             std::optional<std::int64_t> current) {
  return db::end_open_stream_rows(conn, last_id_at_start, current);
}

// A missing setting counts as "recording", so this anchor is on until another value is stored.
awaitable<bool> recording_anchor_enabled(AppState& state) {
  co_return setting_text(*current_config(state), "stream_anchor").value_or("recording") == "recording";
}

awaitable<void> open_stream_row(std::string_view mode_view, bool resume_allowed, AppState& state, ClipEngine& engine) {
  const std::string mode(mode_view);
  const std::string anchor = fmt::format("({} anchor)", mode);
  struct Opened {
    std::int64_t id = 0;
    std::map<std::string, std::uint32_t> peaks;
  };
  // An empty result means that no row could be opened; the live state and the current id are then
  // unchanged.
  auto stored = co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) -> std::optional<Opened> {
    std::optional<std::int64_t> id;
    if (resume_allowed) {
      auto found = db::find_resumable_stream(conn, mode);
      if (found && *found) {
        // A resumed stream keeps its original start time, so the time needs to be readable. If it
        // is not, or if the lookup fails, `id` stays empty and a new row is inserted below.
        if (auto start = parse_sqlite_utc((*found)->started_at)) {
          resume_live_state(engine, mode, *start);
          state.current_stream_id.set((*found)->id);
          log::info("resumed stream " + anchor, {{"stream_id", (*found)->id}, {"started_at", (*found)->started_at}});
          id = (*found)->id;
        } else if (mode == "recording") {
          log::warn("failed to parse stream started_at \xE2\x80\x94 creating new stream",
                    {{"started_at", (*found)->started_at}});
        }
      }
    }
    // The insert comes before the state changes, so that the engine does not go live without a
    // row.
    if (!id) {
      auto inserted = db::insert_stream_row(conn, mode);
      if (!inserted) return std::nullopt;
      start_live_state(engine, mode);
      state.current_stream_id.set(*inserted);
      log::info("stream started " + anchor, {{"stream_id", *inserted}});
      id = *inserted;
    }
    Opened o{*id, {}};
    // A failed read leaves the peaks empty; the stream is open all the same.
    if (auto peaks = db::get_peak_viewers(conn, *id)) o.peaks = std::move(*peaks);
    return o;
  });
  // Folds a failed database job and a failed insert into one empty value. The peaks are raised out
  // here because the hub has to be awaited, which the plain lambda cannot do.
  const std::optional<Opened> opened = stored.value_or(std::nullopt);
  if (opened && !opened->peaks.empty()) co_await state.chat_hub->raise_peak_viewers(opened->peaks);
}

awaitable<std::optional<std::int64_t>> end_stream_row(std::string_view mode, AppState& state, ClipEngine& engine) {
  auto live_mode = current_live_mode(engine);
  // A caller can end just the period of its own mode: asking to end "recording" while another mode
  // is live does nothing.
  if (!live_mode || *live_mode != mode) co_return std::nullopt;
  auto id = state.current_stream_id.get();
  // Live without a row: there is nothing to update, but the live state must still go.
  if (!id) {
    clear_live_state(engine);
    co_return std::nullopt;
  }
  const std::int64_t row = *id;
  (void)co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) {
    if (auto st = db::end_stream_row(conn, row); !st)
      log::warn("failed to end stream", {{"error", st.error().message}});
  });
  // Runs even when the update failed, so the period ends for the program in either case, and the
  // caller still gets the row's id.
  state.current_stream_id.set(std::nullopt);
  clear_live_state(engine);
  co_return row;
}

awaitable<void> end_other_open_streams(AppState& state) {
  const auto current = state.current_stream_id.get();
  (void)co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) {
    auto changed = db::end_orphan_stream_rows(conn, current);
    if (!changed)
      log::warn("failed to close orphan streams", {{"error", changed.error().message}});
    else if (*changed > 0)
      log::info("closed orphaned streams", {{"count", *changed}});
  });
}

// The start time is returned with the id so that carry_live_period_over can later recognise the
// same row.
awaitable<std::optional<RunningStreamRow>> running_stream_row(AppState& state, ClipEngine& engine) {
  const auto mode = current_live_mode(engine);
  const auto id = state.current_stream_id.get();
  if (!mode || !id) co_return std::nullopt;
  auto started = co_await db::with_job_db(state.pool, state.db_path,
                                          [&](db::Db& conn) { return db::open_stream_started_at(conn, *id, *mode); });
  if (!started || !*started) co_return std::nullopt;
  co_return RunningStreamRow{*id, *mode, std::move(**started)};
}

// `before` must be read before the tables are replaced, as the comparison is between the old row
// and what the restored database holds.
awaitable<void> carry_live_period_over(AppState& state, ClipEngine& engine,
                                       const std::optional<RunningStreamRow>& before) {
  if (const auto mode = current_live_mode(engine)) {
    auto opened = co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) -> Status {
      if (before && before->mode == *mode) {
        auto started = db::open_stream_started_at(conn, before->id, *mode);
        // The id alone proves nothing after a restore: row 12 may exist there as a different
        // stream. It is kept when the mode and start time match as well; otherwise a new row is
        // inserted.
        if (started && *started && **started == before->started_at) return {};
      }
      auto inserted = db::insert_stream_row(conn, *mode);
      if (!inserted) return fail(inserted.error());
      // The engine's live state is not restarted, so the running period goes on under the new row.
      state.current_stream_id.set(*inserted);
      log::info("stream goes on in the restored database", {{"stream_id", *inserted}, {"mode", *mode}});
      return {};
    });
    if (!opened) log::warn("failed to open the stream row of the running period", {{"error", opened.error().message}});
  }
  // Comes last, so that the id set above is the one spared, and also runs when nothing is live.
  co_await end_other_open_streams(state);
}

awaitable<void> close_orphan_streams(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                     std::chrono::milliseconds delay) {
  const bool stop = co_await wait_or_shutdown(shutdown, delay);
  if (stop) co_return;
  // Read after the wait, so that a stream opened or resumed during the delay is the one spared.
  const auto current = state->current_stream_id.get();
  auto opened = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) {
    Result<std::int64_t> changed = end_earlier_run_streams(conn, state->last_stream_id_at_start, current);
    if (!changed)
      log::warn("failed to close orphan streams", {{"error", changed.error().message}});
    else if (*changed > 0)
      log::info("closed orphaned streams (timeout fallback)", {{"count", *changed}});
  });
  // Covers a database job that did not run; a failed update inside it was logged above.
  if (!opened) log::warn("failed to close orphan streams", {{"error", opened.error().message}});
}

}  // namespace vantorel
