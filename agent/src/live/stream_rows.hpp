#pragma once
// The `streams` rows of the live periods: opened by the recording and
// streaming anchors, ended when the period ends, and the rows an earlier run
// left open ended after start-up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_spawner.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

// Opens a new `streams` row of `mode` ("recording" or "streaming") and makes
// it the current stream. `current` is locked only to publish the new id.
Result<std::int64_t> insert_current_stream(db::Db& conn, Locked<std::optional<std::int64_t>>& current,
                                           std::string_view mode);

// Ends every open `streams` row an earlier run left: those with an id up to
// `last_id_at_start` (db::newest_stream_id when this run started), except
// `current`. Rows this run opens are never touched, whenever they are
// opened. The number of rows it ended.
Result<std::int64_t> end_earlier_run_streams(db::Db& conn, std::int64_t last_id_at_start,
                                             std::optional<std::int64_t> current);

// Stream rows by anchors. The recording anchor is on unless the setting
// "stream_anchor" holds another value than "recording".
awaitable<bool> recording_anchor_enabled(AppState& state);
// Opens (or, while resuming is allowed, reopens) a row of `mode` and makes the engine live.
awaitable<void> open_stream_row(std::string_view mode, bool resume_allowed, AppState& state, ClipEngine& engine);
// Ends the open row when the engine is live in `mode`; the id of the row it
// ended (also when the update itself failed), none when there was none.
awaitable<std::optional<std::int64_t>> end_stream_row(std::string_view mode, AppState& state, ClipEngine& engine);
// Ends every open row but the current one.
awaitable<void> end_other_open_streams(AppState& state);

// The row of the live period that runs, as the database holds it now.
struct RunningStreamRow {
  std::int64_t id = 0;
  std::string mode;
  std::string started_at;
};
// None when no period runs or its row is not open.
awaitable<std::optional<RunningStreamRow>> running_stream_row(AppState& state, ClipEngine& engine);

// After the database content was replaced under the running agent (a
// restore), with the running row read before (running_stream_row): the live
// period keeps that row when the new content holds it unchanged (a backup
// made during the period: the same id, open, of the same mode and start),
// else goes on in a new row of its mode, the current stream from now on (the
// old id may be missing from the new content, or name another stream there);
// every other open row of the new content is ended. The engine keeps its
// live state and the recording it knows.
awaitable<void> carry_live_period_over(AppState& state, ClipEngine& engine,
                                       const std::optional<RunningStreamRow>& before);

// Once, after `delay`: ends the stream rows an earlier run left open (see
// end_earlier_run_streams), then returns. The database wait holds no lock of the
// state: the current stream id is only copied.
awaitable<void> close_orphan_streams(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                     std::chrono::milliseconds delay = std::chrono::seconds(30));

}  // namespace vantorel
