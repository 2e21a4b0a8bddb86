/*
 * Deletes expired rows table by table without holding the database for long, and cleans up the
 * clip files those rows leave behind. The task loop waits, runs a pass and waits again until
 * shutdown; a pass takes one config snapshot and hands each enabled table to the batch purge. That
 * purge alternates between a short delete under the shared database lock and file removal on the
 * blocking pool, and carries its row limit from batch to batch, tuned by how long the last delete
 * took.
 */
#include "backup/housekeeping.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/housekeeping.hpp"
#include "db/settings.hpp"
#include "infra/async_race.hpp"
#include "infra/file_within.hpp"
#include "infra/log.hpp"

namespace vantorel::backup {

namespace {

// The files that only purged rows named, once the rows are gone: off the
// event loop and outside the database lock, and only inside the clips
// folder (a path stored in a row may name anything). How many went.
awaitable<std::int64_t> remove_purged_files(AppState& state, const std::vector<std::string>& files) {
  // The lambda below borrows this vector and `files`; both outlive it because the coroutine stays
  // suspended until the pool work is done.
  const std::vector<std::string> roots = {current_config(state)->clips_dir};
  co_return co_await blocking(state.pool, [&] {
    std::int64_t removed = 0;
    for (const std::string& f : files) {
      if (remove_file_inside(roots, f))
        ++removed;
      else if (!path_inside(roots.front(), f))
        log::warn("purged clip file left alone: outside the clips folder", {{"path", f}});
    }
    return removed;
  });
}

}  // namespace

awaitable<Result<PurgeOutcome>> purge_in_batches(AppState& state, const db::PurgeTable& table, std::int64_t days,
                                                 PurgePacing pacing) {
  using Clock = std::chrono::steady_clock;
  PurgeOutcome out;
  // The upper bound is raised to at least 1 so the clamp's range is valid, and a first_rows of 0
  // or less still starts at one row.
  std::int64_t limit = std::clamp(pacing.first_rows, std::int64_t{1}, std::max<std::int64_t>(1, pacing.max_rows));
  for (;;) {
    Clock::duration took{};
    auto purged = co_await with_shared_db(state, [&](db::Db& conn) {
      // Timed inside the callback, so waiting for the lock does not count as a slow delete and
      // shrink the batches.
      const auto start = Clock::now();
      auto deleted = db::purge_table(conn, table, days, limit);
      took = Clock::now() - start;
      return deleted;
    });
    if (!purged) co_return fail(purged.error());
    const std::int64_t n = purged->deleted;
    out.deleted += n;
    ++out.batches;
    out.largest_batch = std::max(out.largest_batch, n);
    if (!purged->unnamed_files.empty()) out.files_removed += co_await remove_purged_files(state, purged->unnamed_files);
    // A full batch may have left rows behind, so it is followed by another: with exactly 1000
    // matching rows and a limit of 1000, a second batch deletes 0 and ends the purge. The file
    // removal comes first so the last batch's files go too.
    if (n < limit) co_return out;
    // With the default 50 ms target, a 60 ms batch of 1000 rows is followed by one of 500, a 20 ms
    // batch by one of 2000, and 25 to 50 ms leaves the limit alone.
    if (took > pacing.target)
      limit = std::max({std::int64_t{1}, pacing.min_rows, limit / 2});
    else if (took < pacing.target / 2)
      limit = std::min(std::max<std::int64_t>(1, pacing.max_rows), limit * 2);
    co_await sleep_for(pacing.pause);
  }
}

awaitable<void> run_housekeeping_pass(AppState& state, PurgePacing pacing) {
  const std::shared_ptr<const Config> config = current_config(state);
  if (!setting_on(*config, "housekeeping_enabled")) co_return;

  for (const db::PurgeTable& t : db::purge_tables()) {
    std::int64_t days = t.default_days;
    if (auto v = setting_text(*config, std::string(t.config_key)))
      days = text::parse_decimal<std::int64_t>(*v).value_or(t.default_days);
    // Text that does not parse falls back to the table's default, but a parsed 0 or negative
    // number switches the purge of this table off.
    if (days <= 0) continue;
    auto purged = co_await purge_in_batches(state, t, days, pacing);
    if (!purged) {
      log::warn("auto-purge failed", {{"table", t.table}, {"error", purged.error().message}});
      continue;
    }
    if (purged->deleted > 0)
      log::info("auto-purge", {{"table", t.table},
                               {"days", days},
                               {"deleted", purged->deleted},
                               {"batches", purged->batches},
                               {"files_removed", purged->files_removed}});
  }
  co_await with_shared_db(state, [](db::Db& conn) { db::optimize_database(conn); });
}

awaitable<void> run_housekeeping_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                      HousekeepingTiming timing) {
  if (co_await wait_or_shutdown(shutdown, timing.first_delay)) co_return;
  // A fixed rate: each pass starts one period after the one before it started.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await run_housekeeping_pass(*state, timing.pacing);
    next += timing.period;
    // Negative when a pass overran its period; the wait is then zero. After a 90 minute pass on a
    // one hour period, the next starts at once and the one after is due at minute 120.
    const auto left = next - std::chrono::steady_clock::now();
    if (co_await wait_or_shutdown(shutdown, std::max<std::chrono::steady_clock::duration>(left, {}))) co_return;
  }
}

}  // namespace vantorel::backup
