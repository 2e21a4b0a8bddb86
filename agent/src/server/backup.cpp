// Backup and restore: the state of the local backups, a backup on demand,
// the download of a backup file, and the restore from a local or a cloud
// backup. A restore takes effect at once: the running agent adopts the
// restored content without a restart (adopt_restored_database).
//
// Backups and restores run on the blocking pool on connections of their own
// (backup/jobs.hpp); the shared connection is taken only around the short
// reads and writes of the records, never across a backup, a restore or a
// relay call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backup/cloud.hpp"
#include "backup/jobs.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/backups.hpp"
#include "db/settings.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/utc_time.hpp"
#include "live/rule_handover.hpp"
#include "live/stream_rows.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"
#include "server/static_files.hpp"
#include "settings/room.hpp"

namespace vantorel::server {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidName = "invalid backup filename";

// The file time as the listing writes it: UTC, the fraction only when not
// zero (3, 6 or 9 digits), then "Z".
std::string listing_time(std::chrono::system_clock::time_point t) {
  std::string s = rfc3339_utc(t);
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

awaitable<Reply> get_backup_status(RequestContext& ctx) {
  AppState& state = ctx.state();
  const fs::path dir = backup::backups_dir(backup::data_dir_of(state));
  auto listed = co_await blocking(state.pool, [&] { return backup::list_local_backups(dir); });
  if (!listed) co_return ApiError::internal(listed.error());
  std::stable_sort(listed->begin(), listed->end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });

  struct Records {
    std::optional<std::string> last_backup_at;
    std::map<std::string, db::BackupFlags> flags;
  };
  auto records = co_await with_shared_db(state, [](db::Db& conn) -> Result<Records> {
    Records r;
    r.last_backup_at = VTRY(db::last_backup_at(conn));
    // Without the log every file shows as neither synced nor manual.
    r.flags = db::backup_log_flags(conn).value_or(std::map<std::string, db::BackupFlags>{});
    return r;
  });
  if (!records) co_return ApiError::database(records.error());

  nlohmann::json backups = nlohmann::json::array();
  std::uint64_t total = 0, synced = 0;
  for (auto& f : *listed) {
    if (auto it = records->flags.find(f.filename); it != records->flags.end()) {
      f.cloud_synced = it->second.cloud_synced;
      f.manual = it->second.manual;
    }
    total += f.size_bytes;
    if (f.cloud_synced) synced += f.size_bytes;
    backups.push_back({{"filename", f.filename},
                       {"size_bytes", f.size_bytes},
                       {"created_at", listing_time(f.created_at)},
                       {"cloud_synced", f.cloud_synced},
                       {"manual", f.manual}});
  }
  const std::shared_ptr<const Config> in_effect = current_config(state);
  const Config& config = *in_effect;
  const backup::CloudBackupSettings cloud = backup::cloud_backup_settings(config);
  nlohmann::json out = {
      {"backups", std::move(backups)},
      {"last_backup_at", records->last_backup_at ? nlohmann::json(*records->last_backup_at) : nlohmann::json()},
      // On without a row; any text but "true" turns it off.
      {"backup_enabled", setting_text(config, "backup_enabled").value_or("true") == "true"},
      {"cloud_enabled", cloud.enabled},
      {"cloud_destination", cloud.destination},
      {"local_retention", backup::local_retention(config)},
      {"local_total_bytes", total},
      {"cloud_synced_bytes", synced},
  };
  co_return json_reply(out.dump());
}

awaitable<Reply> create_manual_backup(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto made = co_await backup::run_backup_job(state);
  if (!made) co_return ApiError::internal(made.error());
  const std::string when = rfc3339_utc(std::chrono::system_clock::now());
  std::string name = made->path.filename().string();
  if (!text::is_valid_utf8(name)) name.clear();

  auto recorded = co_await with_shared_db(state, [&](db::Db& conn) -> Status {
    VTRY(db::set_backup_time(conn, "last_backup_at", when));
    (void)db::log_backup_file(conn, name, true);
    return {};
  });
  if (!recorded) co_return ApiError::database(recorded.error());

  // The cloud switch as it is once the backup is made.
  const backup::CloudBackupSettings cloud = backup::cloud_backup_settings(*current_config(state));
  bool uploaded = false;
  if (cloud.enabled) {
    const RelayCredentials creds = get_relay_credentials(state);
    auto sent = co_await backup::upload_backup_to_relay(state.pool, creds.url.value_or(""), creds.code.value_or(""),
                                                        creds.token.value_or(""), made->path);
    if (!sent) {
      log::error("cloud backup upload failed (manual trigger)",
                 {{"dest", cloud.destination}, {"error", sent.error().message}});
    } else {
      log::info("cloud backup upload completed (manual trigger)", {{"dest", cloud.destination}});
      uploaded = true;
      (void)co_await with_shared_db(state, [&](db::Db& conn) { return db::mark_backup_synced(conn, name); });
    }
  }
  nlohmann::json out = {{"ok", true}, {"path", text::utf8_lossy(made->path.string())}, {"cloud_uploaded", uploaded}};
  co_return json_reply(out.dump());
}

// The content-disposition value of a name; none when a header cannot carry it.
std::optional<std::string> attachment_header(std::string_view name) {
  std::string v = "attachment; filename=\"";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"') v.push_back('\\');
    v.push_back(c);
  }
  v.push_back('"');
  return v;
}

struct OpenedBackup {
  int fd = -1;
  std::uint64_t size = 0;
};

awaitable<Reply> download_backup(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::string name(ctx.param("filename"));
  if (!backup::is_valid_backup_name(name)) co_return ApiError::bad_request(kInvalidName);
  auto disposition = attachment_header(name);
  if (!disposition) co_return ApiError::bad_request(kInvalidName);
  const fs::path path = backup::backups_dir(backup::data_dir_of(state)) / name;
  auto opened = co_await blocking(state.pool, [&]() -> std::expected<OpenedBackup, ApiError> {
    // A backup is a regular file of the folder: a link at the name is not
    // followed, and a FIFO or a device is never waited for.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP)
        return std::unexpected(ApiError::not_found("backup not found: " + name));
      return std::unexpected(ApiError::internal(std::string("failed to open backup file: ") + std::strerror(err)));
    }
    // The type and length of the file that was opened, not of the name.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(ApiError::not_found("backup not found: " + name));
    }
    return OpenedBackup{fd, static_cast<std::uint64_t>(st.st_size)};
  });
  if (!opened) co_return std::move(opened.error());
  Reply r(200);
  r.set_header("content-type", "application/gzip");
  r.set_header("content-disposition", std::move(*disposition));
  r.set_stream(file_range_body(opened->fd, 0, opened->size, &state.pool), opened->size);
  co_return r;
}

// The restored database becomes the running agent's own, as if it had been
// there at the start. First a live period that runs goes on in a stream row
// of the restored content (the rows written meanwhile name a stream the
// restored content may lack); then its rules and detector settings reach
// the running detectors, and its settings take effect (the connectors and
// the broadcaster client follow a changed setting of theirs).
// `running` is the live period's row as it was before the restore.
awaitable<void> adopt_restored_database(AppState& state, const std::optional<RunningStreamRow>& running) {
  co_await carry_live_period_over(state, *state.clip_engine, running);
  const AllRulesHandover rules =
      co_await with_shared_db(state, [&](db::Db& conn) { return read_all_rules_handover(conn, *state.clip_engine); });
  hand_over(state, rules);
  if (auto reloaded = co_await settings::reload_settings(state); !reloaded)
    log::warn("failed to read the restored settings", {{"error", reloaded.error().message}});
}

// A failed restore: a backup refused for what it holds is the request's
// fault (400); anything else answers 500 with the restore's message.
ApiError restore_failure(const Error& e) { return e.kind == ErrorKind::BadInput ? ApiError(e) : ApiError::internal(e); }

awaitable<Reply> restore_backup(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::RestoreBody>(t); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::string name = body->filename;
  if (!backup::is_valid_backup_name(name)) co_return ApiError::bad_request(kInvalidName);
  const fs::path path = backup::backups_dir(backup::data_dir_of(state)) / name;
  // Only a regular file of that name is a backup; the restore opens it the
  // same way (without following a link), whatever happens to the name
  // meanwhile.
  const bool present = co_await blocking(state.pool, [&] {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
  });
  if (!present) co_return ApiError::not_found("backup not found: " + name);
  const auto running = co_await running_stream_row(state, *state.clip_engine);
  auto restored = co_await backup::run_restore_job(state, path);
  if (!restored) co_return restore_failure(restored.error());
  co_await adopt_restored_database(state, running);
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> cloud_restore_backup(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::RestoreBody>(t); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::string name = body->filename;
  if (!backup::is_valid_backup_name(name)) co_return ApiError::bad_request(kInvalidName);
  auto relay = relay::access(state);
  if (!relay) co_return ApiError::bad_request("relay not configured — pair first");

  const fs::path dir = backup::backups_dir(backup::data_dir_of(state));
  auto made_dir = co_await blocking(state.pool, [&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
  if (made_dir) co_return ApiError::internal("failed to create backups dir: " + made_dir.message());

  // The download goes to a hidden name of its own: the local backup of the
  // same name, if any, is replaced only once the download passed the
  // restore's checks.
  const fs::path target = dir / name;
  const fs::path temp = partial_output_path(target.string());
  auto fetched = co_await backup::download_backup_from_relay(state.pool, *relay, name, temp);
  if (!fetched) co_return ApiError::internal(fetched.error());

  backup::AfterChecks keep = [&]() -> Status {
    if (auto saved = commit_file(temp.string(), target.string()); !saved)
      return fail("failed to save backup file: " + saved.error().message);
    return {};
  };
  const auto running = co_await running_stream_row(state, *state.clip_engine);
  auto restored = co_await backup::run_restore_job(state, temp, keep);
  co_await blocking(state.pool, [&] {
    std::error_code ec;
    fs::remove(temp, ec);  // still there only when the checks refused it
  });
  if (!restored) co_return restore_failure(restored.error());
  co_await adopt_restored_database(state, running);
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

RouteGroup backup_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/backup", get_backup_status},
      // Any body is ignored.
      {"POST", "/api/backup", create_manual_backup, BodyUse::none},
      {"GET", "/api/backup/download/{filename}", download_backup},
      {"POST", "/api/backup/restore", restore_backup},
      {"POST", "/api/backup/cloud-restore", cloud_restore_backup},
  };
  return {RouteOwner::backup_housekeeping, rows};
}

}  // namespace vantorel::server
