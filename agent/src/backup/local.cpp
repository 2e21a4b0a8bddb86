#include "backup/local.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "backup/gzip.hpp"
#include "common/text.hpp"
#include "db/backups.hpp"
#include "db/schema.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/utc_time.hpp"

namespace vantorel::backup {

namespace fs = std::filesystem;

namespace {

// The name of the last run of this process: its stamp and its number
// within that second.
BackupStamp g_last_run;

// A stamp no earlier run of this process used and whose file does not
// exist: the time of now, from the second run within a second on followed
// by that run's number ("<stamp>-2").
std::string fresh_stamp(const fs::path& dir) {
  BackupStamp next{backup_stamp(std::chrono::system_clock::now()), 1};
  if (next.stamp == g_last_run.stamp) next.run = g_last_run.run + 1;
  for (;; ++next.run) {
    std::string stamp = next.run == 1 ? next.stamp : next.stamp + "-" + std::to_string(next.run);
    std::error_code ec;
    if (!fs::exists(dir / (std::string(kBackupPrefix) + stamp + std::string(kBackupSuffix)), ec)) {
      g_last_run = next;
      return stamp;
    }
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The temporary copy and its SQLite companion files.
void remove_database_files(const fs::path& p) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) remove_quietly(p.string() + suffix);
}

struct BackupHandle {
  sqlite3_backup* b;
  ~BackupHandle() {
    if (b) sqlite3_backup_finish(b);
  }
  int finish() { return sqlite3_backup_finish(std::exchange(b, nullptr)); }
};

// Copies `src` into `dst` step by step (see BackupPacing).
Status online_copy(db::Db& src, db::Db& dst, const BackupPacing& pacing, LocalBackup& out) {
  BackupHandle h{sqlite3_backup_init(dst.handle(), "main", src.handle(), "main")};
  if (!h.b) return fail(backup_failure("failed to initialize backup", dst.last_error_message()));
  int previous_remaining = -1;
  bool one_step = false;
  auto slice_start = std::chrono::steady_clock::now();
  for (;;) {
    const int rc = sqlite3_backup_step(h.b, one_step ? -1 : pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
      return fail(backup_failure("backup failed", sqlite3_errstr(rc)));
    if (rc == SQLITE_OK && !one_step) {
      // A restart copies from the first page again: no progress since the
      // step before.
      const int remaining = sqlite3_backup_remaining(h.b);
      if (previous_remaining >= 0 && remaining >= previous_remaining) ++out.restarts;
      previous_remaining = remaining;
      if (out.restarts >= pacing.restarts_before_one_step) {
        one_step = true;
        out.one_step = true;
        log::info("writes keep restarting the backup copy, copying the rest in one step", {{"restarts", out.restarts}});
        continue;
      }
    }
    if (rc == SQLITE_OK && std::chrono::steady_clock::now() - slice_start < pacing.slice) continue;
    std::this_thread::sleep_for(pacing.pause);
    slice_start = std::chrono::steady_clock::now();
  }
  if (int rc = h.finish(); rc != SQLITE_OK) return fail(backup_failure("backup failed", sqlite3_errstr(rc)));
  return {};
}

// "ok", or the first line of the integrity report on the copy at
// `path`, through a connection of its own that is closed again on return.
Result<std::string> check_copy(const fs::path& path) {
  auto conn = db::open_db(path);
  if (!conn) return fail(backup_failure("failed to open backup for integrity check", conn.error().message));
  auto v = db::check_integrity(*conn);
  if (!v) return fail(backup_failure("integrity check query failed", v.error().message));
  return std::move(*v);
}

}  // namespace

fs::path backups_dir(const fs::path& data_dir) { return data_dir / "backups"; }

// The work files a run leaves only when it is killed: the dot-prefixed
// copies and gzip streams of the runs (".vantorel-<stamp>.db.tmp",
// ".vantorel-<stamp>.db.gz.tmp") and the copies' SQLite companions. Only
// runs, one at a time, write such names, so none of them is in use.
std::size_t remove_backup_work_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".vantorel-")) continue;
    if (!name.ends_with(".tmp") && !name.ends_with(".tmp-wal") && !name.ends_with(".tmp-shm") &&
        !name.ends_with(".tmp-journal"))
      continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      ++removed;
      log::info("removed an unfinished backup work file", {{"path", it->path().string()}});
    }
  }
  return removed;
}

bool is_backup_file_name(std::string_view name) {
  return name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix) && text::is_valid_utf8(name);
}

std::optional<BackupStamp> parse_backup_name(std::string_view name) {
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) return std::nullopt;
  std::string_view middle =
      name.substr(kBackupPrefix.size(), name.size() - kBackupPrefix.size() - kBackupSuffix.size());
  // "%Y-%m-%dT%H-%M-%S": digits everywhere but the five separators.
  constexpr std::string_view kShape = "0000-00-00T00-00-00";
  if (middle.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (kShape[i] == '0' ? !digit : middle[i] != kShape[i]) return std::nullopt;
  }
  auto field = [&](std::size_t pos, std::size_t n) { return *text::parse_decimal<unsigned>(middle.substr(pos, n)); };
  const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(field(0, 4))),
                                        std::chrono::month(field(5, 2)), std::chrono::day(field(8, 2))};
  if (!day.ok() || field(11, 2) > 23 || field(14, 2) > 59 || field(17, 2) > 59) return std::nullopt;
  BackupStamp out{std::string(middle.substr(0, kShape.size())), 1};
  const std::string_view rest = middle.substr(kShape.size());
  if (rest.empty()) return out;
  // "-<n>": n from 2, digits only, no leading zero.
  if (rest.size() < 2 || rest[0] != '-' || rest[1] < '1' || rest[1] > '9') return std::nullopt;
  auto run = text::parse_decimal<std::uint64_t>(rest.substr(1));
  if (!run || *run < 2) return std::nullopt;
  out.run = *run;
  return out;
}

std::optional<std::uint64_t> parse_backup_retention(std::string_view text) {
  auto v = text::parse_decimal<std::uint64_t>(text);
  return v ? std::optional(*v) : std::nullopt;
}

bool is_valid_backup_name(std::string_view name) {
  // A control character could not be carried by the download's headers.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  return is_backup_file_name(name) && name.find("..") == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos && !control;
}

std::string backup_stamp(std::chrono::system_clock::time_point t) {
  return utc_strftime(std::chrono::system_clock::to_time_t(t), "%Y-%m-%dT%H-%M-%S");
}

Error backup_failure(std::string_view message, std::string_view cause) {
  log::warn(message, {{"cause", cause}});
  return Error{std::string(message)};
}

Result<LocalBackup> create_local_backup(const fs::path& db_path, const fs::path& data_dir, const BackupPacing& pacing) {
  const fs::path dir = backups_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(backup_failure("failed to create backups directory", ec.message()));
  remove_backup_work_files(dir);

  const std::string stamp = fresh_stamp(dir);
  const fs::path final_path = dir / (std::string(kBackupPrefix) + stamp + std::string(kBackupSuffix));
  const fs::path temp_db = dir / (".vantorel-" + stamp + ".db.tmp");
  const fs::path temp_gz = dir / (".vantorel-" + stamp + ".db.gz.tmp");
  log::info("starting SQLite online backup", {{"src", db_path.string()}, {"dst", temp_db.string()}});

  LocalBackup out;
  {
    auto src = db::open_db(db_path);
    if (!src) return fail(backup_failure("failed to open source database", src.error().message));
    remove_database_files(temp_db);
    auto dst = db::open_db(temp_db);
    if (!dst) return fail(backup_failure("failed to open destination database", dst.error().message));
    // The copy is a work file: checked, compressed and removed. Unsynced, it
    // mostly never reaches the disk, and no sync of a whole database image
    // holds up the syncs of the agent's writers.
    (void)db::set_work_copy_pragmas(*dst);
    if (auto copied = online_copy(*src, *dst, pacing, out); !copied) {
      remove_database_files(temp_db);
      return fail(copied.error());
    }
  }

  // The check and the compression read the finished copy side by side: the
  // check on a thread of its own, the compression on this one (and on its
  // own threads). The copy is not written any more, so the compressed bytes
  // are the checked ones, and only both succeeding lets the file count.
  log::info("verifying backup integrity", {{"path", temp_db.string()}});
  Result<std::string> verdict = fail("not checked");
  std::thread checker;
  try {
    checker = std::thread([&] { verdict = check_copy(temp_db); });
  } catch (const std::system_error& e) {
    log::warn("backup integrity check runs after the compression", {{"cause", e.what()}});
  }
  log::info("compressing backup");
  auto zipped = gzip_file(temp_db.string(), temp_gz.string(), 6);
  if (checker.joinable())
    checker.join();
  else
    verdict = check_copy(temp_db);
  // The check's connection left the copy whole: no companion file remains
  // once the last connection closed.

  if (!verdict || *verdict != "ok") {
    remove_database_files(temp_db);
    remove_quietly(temp_gz);
    if (!verdict) return fail(verdict.error());
    return fail("backup integrity check failed: " + *verdict);
  }
  if (!zipped) {
    using Step = GzipFailure::Step;
    const char* msg = "failed to compress backup";
    switch (zipped.error().step) {
      case Step::open_input: msg = "failed to open temp backup"; break;
      case Step::create_output: msg = "failed to create temp gz file"; break;
      case Step::compress: msg = "failed to compress backup"; break;
      case Step::finish: msg = "failed to finalize gzip"; break;
    }
    remove_database_files(temp_db);
    remove_quietly(temp_gz);
    return fail(backup_failure(msg, zipped.error().cause));
  }
  remove_database_files(temp_db);

  // Synced, then renamed: the name appears only for a whole file.
  if (auto committed = commit_file(temp_gz.string(), final_path.string()); !committed)
    return fail(backup_failure("failed to rename backup to final path", committed.error().message));
  struct stat st {};
  if (::stat(final_path.c_str(), &st) != 0)
    return fail(Error{std::error_code(errno, std::generic_category()).message()});
  out.path = final_path;
  out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  log::info("backup created successfully", {{"path", final_path.string()}, {"size_bytes", out.size_bytes}});
  return out;
}

Status prune_local_backups(const fs::path& data_dir, std::uint64_t keep, std::string_view made) {
  const fs::path dir = backups_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(backup_failure("failed to read backups directory", ec.message()));
  std::vector<std::pair<BackupStamp, std::string>> own;
  bool made_here = false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!made.empty() && name == made) {
      made_here = true;
      continue;
    }
    if (auto stamp = parse_backup_name(name)) own.emplace_back(std::move(*stamp), std::move(name));
  }
  std::sort(own.begin(), own.end(), std::greater<>());
  // The newest stays whatever the count says; the new file is one of them.
  std::uint64_t room = std::max<std::uint64_t>(keep, 1);
  if (made_here) --room;
  for (std::size_t i = std::min<std::uint64_t>(room, own.size()); i < own.size(); ++i) {
    const fs::path p = dir / own[i].second;
    log::info("removing old backup", {{"path", p.string()}});
    std::error_code rm;
    if (!fs::remove(p, rm) || rm)
      log::warn("failed to remove old backup, skipping",
                {{"path", p.string()}, {"error", rm ? rm.message() : std::string("not removed")}});
  }
  return {};
}

Result<LocalBackup> backup_and_prune(const fs::path& db_path, const fs::path& data_dir, std::uint64_t keep,
                                     const BackupPacing& pacing) {
  auto made = create_local_backup(db_path, data_dir, pacing);
  if (!made) return made;
  const std::string name = made->path.filename().string();
  if (auto pruned = prune_local_backups(data_dir, keep, name); !pruned) return fail(pruned.error());
  return made;
}

Result<std::vector<LocalBackupFile>> list_local_backups(const fs::path& dir) {
  std::vector<LocalBackupFile> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(backup_failure("failed to read backups directory", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_backup_file_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) continue;
    LocalBackupFile f;
    f.filename = name;
    f.size_bytes = static_cast<std::uint64_t>(st.st_size);
    f.created_at =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vantorel::backup
