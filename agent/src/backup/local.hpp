#pragma once
// Local backups of vantorel.db: a copy made with SQLite's online backup
// while the agent keeps writing, checked with PRAGMA integrity_check and
// gzip-compressed into `<data dir>/backups/vantorel-<UTC stamp>.db.gz`
// (stamp "%Y-%m-%dT%H-%M-%S"). The work files of a run carry dot-prefixed
// names (".vantorel-<stamp>.db.tmp", ".vantorel-<stamp>.db.gz.tmp") and only
// the final rename makes a backup visible, so a run that dies half-way
// leaves nothing that counts as a backup.
//
// Every function here blocks: callers run them on the blocking pool, one
// backup, prune or restore (backup/restore.hpp) at a time, as the agent's
// jobs do (backup/jobs.hpp); so two runs never share a file name: a run that
// falls in the second of a file already there is "vantorel-<stamp>-2.db.gz",
// then "-3" and so on.
//
// Retention counts only the files this agent named so (parse_backup_name)
// and orders them by their stamp: anything else in the folder (a copy the
// user put there, a cloud download under the relay's name) is listed but
// never counted or deleted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.hpp"

namespace vantorel::backup {

inline constexpr std::string_view kBackupPrefix = "vantorel-";
inline constexpr std::string_view kBackupSuffix = ".db.gz";

// `<data dir>/backups`.
std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// A backup file of the folder: begins with "vantorel-" and ends with ".db.gz".
bool is_backup_file_name(std::string_view name);

// Where a file of this agent's own naming falls in time: its stamp, then the
// number of the run within that second (1 for the name without a number).
struct BackupStamp {
  std::string stamp;  // "%Y-%m-%dT%H-%M-%S"
  std::uint64_t run = 1;
  auto operator<=>(const BackupStamp&) const = default;
};

// The stamp of a name "vantorel-<stamp>.db.gz" or "vantorel-<stamp>-<n>.db.gz"
// (n from 2, no leading zero) with a real date and time; none for any other name.
std::optional<BackupStamp> parse_backup_name(std::string_view name);

// backup_local_retention: an unsigned decimal (an optional "+", no blank,
// no overflow); none for any other text.
std::optional<std::uint64_t> parse_backup_retention(std::string_view text);
// The name rule of the download and restore routes (local and cloud): a
// backup file name without "..", "/", "\" or a control character.
bool is_valid_backup_name(std::string_view name);

// How the online copy paces itself. A write through another connection
// makes SQLite start a step-wise copy over, so under a steady write load it
// might never end: after `restarts_before_one_step` restarts the rest is
// copied in one step (one read snapshot; in WAL mode writers go on meanwhile).
// Steps run back to back for up to `slice`, then the copy pauses for
// `pause`: a pause after every step of 100 pages would spend most of a large
// database's copy asleep, and in WAL mode the pauses spare no writer.
struct BackupPacing {
  int pages_per_step = 100;
  std::chrono::milliseconds pause{50};
  std::chrono::milliseconds slice{250};
  int restarts_before_one_step = 3;
};

struct LocalBackup {
  std::filesystem::path path;  // the new backup file
  std::uint64_t size_bytes = 0;
  int restarts = 0;       // how often writes started the copy over
  bool one_step = false;  // whether the copy ended in one step because of them
};

// One backup of `db_path` into the backups folder of `data_dir`.
Result<LocalBackup> create_local_backup(const std::filesystem::path& db_path, const std::filesystem::path& data_dir,
                                        const BackupPacing& pacing = {});

// Deletes the files of this agent's own naming but the `keep` newest by
// their stamps; `keep` 0 keeps the newest alone. The file named `made` (the
// one a run has just written) is kept whatever its stamp and counts as one
// of the `keep`. Other names are never touched. A missing folder is not an
// error; one that cannot be listed is.
Status prune_local_backups(const std::filesystem::path& data_dir, std::uint64_t keep, std::string_view made = {});

// The work files a killed run left (the dot-prefixed copies with their
// SQLite companions and gzip streams); how many were removed. Only while no
// run is going on.
std::size_t remove_backup_work_files(const std::filesystem::path& dir);

// create_local_backup, then prune_local_backups (keeping the new file) when
// it succeeded.
Result<LocalBackup> backup_and_prune(const std::filesystem::path& db_path, const std::filesystem::path& data_dir,
                                     std::uint64_t keep, const BackupPacing& pacing = {});

struct LocalBackupFile {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::chrono::system_clock::time_point created_at;  // the file's modification time
  bool cloud_synced = false;
  bool manual = false;
};

// The backup files of the folder, in directory order. A missing folder
// gives none; one that cannot be listed fails with "failed to read backups
// directory". Entries that cannot be read are left out.
Result<std::vector<LocalBackupFile>> list_local_backups(const std::filesystem::path& dir);

// The UTC stamp of the file names.
std::string backup_stamp(std::chrono::system_clock::time_point t);

// An error with `message` whose cause is logged (never shown to a caller).
Error backup_failure(std::string_view message, std::string_view cause);

}  // namespace vantorel::backup
