// Housekeeping: how big the growing tables, the database file and the clip
// files are, and the purge of one table on request.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "backup/housekeeping.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/housekeeping.hpp"
#include "infra/log.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

struct StatsRows {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::vector<std::string> clip_paths;
};

awaitable<Reply> get_housekeeping_stats(RequestContext& ctx) {
  AppState& state = ctx.state();
  // Counting whole tables is a scan: the read side, stopped if the client leaves.
  auto rows =
      co_await with_read_db(state, db::ReadLane::scans, ctx.client_gone(), [](db::Db& conn) -> Result<StatsRows> {
        StatsRows r;
        r.counts = VTRY(db::housekeeping_row_counts(conn));
        r.clip_paths = VTRY(db::live_clip_paths(conn));
        return r;
      });
  if (!rows) co_return ApiError::database(rows.error());

  // The files are looked at after the lock is released.
  struct Disk {
    std::uint64_t db_size = 0;
    std::uint64_t clip_count = 0;
    std::uint64_t clip_bytes = 0;
  };
  const std::string db_path = state.db_path;
  Disk disk = co_await blocking(state.pool, [&] {
    Disk d;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) == 0) d.db_size = static_cast<std::uint64_t>(st.st_size);
    for (const auto& p : rows->clip_paths) {
      if (::stat(p.c_str(), &st) != 0) continue;
      ++d.clip_count;
      d.clip_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return d;
  });

  nlohmann::ordered_json tables = nlohmann::ordered_json::array();
  for (const auto& [table, n] : rows->counts) tables.push_back({{"table", table}, {"row_count", n}});
  nlohmann::ordered_json out;
  out["tables"] = std::move(tables);
  out["file_size_bytes"] = disk.db_size;
  out["clip_disk"] = {{"clip_count", disk.clip_count}, {"total_bytes", disk.clip_bytes}};
  co_return json_reply(out.dump());
}

awaitable<Reply> purge_housekeeping_table(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::PurgeBody>(t); });
  if (!body) co_return std::move(body.error());
  // Bad input is the caller's: 400, before anything is touched.
  if (body->days <= 0) co_return ApiError::bad_request("days must be >= 1");
  auto table = db::find_purge_table(body->table);
  if (!table) co_return ApiError::bad_request("unknown table: " + body->table);
  const std::int64_t days = body->days;
  // In batches, each its own hold of the shared connection: the other
  // handlers go on while a large purge runs.
  auto purged = co_await backup::purge_in_batches(ctx.state(), *table, days);
  if (!purged) co_return ApiError::database(purged.error());
  co_await with_shared_db(ctx.state(), [](db::Db& conn) { db::optimize_database(conn); });
  log::info("housekeeping purge", {{"table", table->table},
                                   {"days", days},
                                   {"deleted", purged->deleted},
                                   {"batches", purged->batches},
                                   {"files_removed", purged->files_removed}});
  co_return json_reply(nlohmann::ordered_json{{"deleted", purged->deleted}, {"ok", true}}.dump());
}

}  // namespace

RouteGroup housekeeping_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/housekeeping/stats", get_housekeeping_stats},
      {"POST", "/api/housekeeping/purge", purge_housekeeping_table},
  };
  return {RouteOwner::backup_housekeeping, rows};
}

}  // namespace vantorel::server
