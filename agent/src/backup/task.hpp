#pragma once
// The automatic backup task: once per start, after a pause, it retries the
// cloud uploads that did not happen (backups not marked as synced, approved
// clips and rendered reels without a cloud copy); then it checks every hour
// whether the daily backup is due (the last automatic one 24 h old or more)
// and makes it, keeping the 7 newest files, and uploads it when cloud
// backups are on.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "infra/async.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::backup {

struct BackupTaskTiming {
  std::chrono::milliseconds first_delay{30000};  // until the retry passes
  std::chrono::milliseconds period{3600000};     // between two checks of the daily backup
};

// The instant of an RFC 3339 date-time ("T", "t" or a blank between date
// and time, optional fraction, a required "Z"/"z" or numeric offset, nothing
// after it), whole seconds; none for any other text.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// Whether the daily backup is due at `now` after the stored
// last_auto_backup_at (none: never made, or unreadable).
bool daily_backup_due(const std::optional<std::string>& last_auto_backup_at, std::chrono::system_clock::time_point now);

// The three retry passes, in order.
awaitable<void> run_cloud_retry_passes(AppState& state);
// One check of the daily backup.
awaitable<void> run_daily_backup_check(AppState& state);

awaitable<void> run_backup_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                BackupTaskTiming timing = {});

}  // namespace vantorel::backup
