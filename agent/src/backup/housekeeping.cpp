#include "backup/housekeeping.hpp"

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/housekeeping.hpp"
#include "db/settings.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel::backup {

awaitable<void> run_housekeeping_pass(AppState& state) {
  auto config = co_await with_shared_db(state, [](db::Db& conn) { return db::get_all_config(conn); });
  const db::ConfigMap settings = config ? std::move(*config) : db::ConfigMap{};
  auto on = settings.find("housekeeping_enabled");
  if (on == settings.end() || on->second != "true") co_return;

  co_await with_shared_db(state, [&](db::Db& conn) {
    for (const db::PurgeTable& t : db::purge_tables()) {
      std::int64_t days = t.default_days;
      if (auto it = settings.find(std::string(t.config_key)); it != settings.end())
        days = text::parse_decimal<std::int64_t>(it->second).value_or(t.default_days);
      if (days <= 0) continue;
      auto deleted = db::purge_table(conn, t, days);
      if (!deleted) {
        log::warn("auto-purge failed", {{"table", t.table}, {"error", deleted.error().message}});
        continue;
      }
      if (*deleted > 0) log::info("auto-purge", {{"table", t.table}, {"days", days}, {"deleted", *deleted}});
    }
    db::optimize_database(conn);
  });
}

awaitable<void> run_housekeeping_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                      HousekeepingTiming timing) {
  if (co_await wait_or_shutdown(shutdown, timing.first_delay)) co_return;
  // A fixed rate: each pass starts one period after the one before it started.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await run_housekeeping_pass(*state);
    next += timing.period;
    const auto left = next - std::chrono::steady_clock::now();
    if (co_await wait_or_shutdown(shutdown, std::max<std::chrono::steady_clock::duration>(left, {}))) co_return;
  }
}

}  // namespace vantorel::backup
