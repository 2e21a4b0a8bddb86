/*
 * Runs the background backup loop: after a first delay it makes one pass over uploads still
 * pending (backups, then clips, then reels), then checks periodically whether a daily backup is
 * due. What is pending is read from the database, and an item is marked there only after its
 * upload succeeded, so an interrupted or failed pass leaves the rest for a later one. A due check
 * runs the backup job, records its time and file, and then uploads it if the cloud switch is on.
 * File system work goes to the blocking pool, because these coroutines must not block their
 * executor.
 */
#include "backup/task.hpp"

#include <cctype>
#include <exception>
#include <filesystem>

#include "backup/cloud.hpp"
#include "backup/jobs.hpp"
#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/backups.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/reels.hpp"
#include "db/settings.hpp"
#include "infra/async_race.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/utc_time.hpp"
#include "library/cloud.hpp"
#include "reels/cloud.hpp"

namespace vantorel::backup {

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw: a path that cannot be queried counts as missing, so a
// pass skips it instead of ending.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Digits of `s` from `pos`, exactly `n` of them.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Refuses a field that runs past the end before any character is read; parse_rfc3339 relies on
  // this for its own indexing.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Stops at the first failed upload, since the others would go to the same relay; a file missing on
// disk is only skipped and stays unmarked.
awaitable<void> backup_retry_pass(AppState& state) {
  const CloudBackupSettings cloud = cloud_backup_settings(*current_config(state));
  if (!cloud.enabled) co_return;
  auto names = co_await with_shared_db(state, [](db::Db& conn) { return db::unsynced_backup_files(conn); });
  if (!names || names->empty()) co_return;
  log::info("retrying unsynced cloud backup uploads", {{"count", names->size()}});
  const RelayCredentials creds = get_relay_credentials(state);
  const fs::path dir = backups_dir(data_dir_of(state));
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    const bool present = co_await blocking(state.pool, [&] { return file_exists(path.string()); });
    if (!present) {
      log::warn("unsynced backup file missing locally, skipping", {{"file", name}});
      continue;
    }
    auto sent = co_await upload_backup_to_relay(state.pool, creds.url.value_or(""), creds.code.value_or(""),
                                                creds.token.value_or(""), path);
    if (!sent) {
      log::error("cloud backup retry failed", {{"file", name}, {"error", sent.error().message}});
      co_return;
    }
    log::info("cloud backup retry succeeded", {{"file", name}});
    (void)co_await with_shared_db(state, [&](db::Db& conn) { return db::mark_backup_synced(conn, name); });
  }
}

// What one trip to the shared database brings back for clip_retry_pass. With the switch off,
// `clips` stays empty and the query is not run.
struct ClipRetryList {
  bool enabled = false;
  VideoCodec codec = VideoCodec::H264;
  std::vector<model::PendingClipUpload> clips;
};

// Uploads each pending clip, transcoded first when a codec other than H264 is configured. The
// first failed clip upload ends the pass; failed transcodes and subtitles do not.
awaitable<void> clip_retry_pass(AppState& state) {
  auto relay = relay::access(state);
  if (!relay) co_return;
  // Holding the snapshot keeps it alive across the suspensions, and the switch and the codec come
  // from the same configuration.
  const std::shared_ptr<const Config> config = current_config(state);
  auto list = co_await with_shared_db(state, [&](db::Db& conn) {
    ClipRetryList l;
    // The same switch as the clip library's own uploads.
    l.enabled = library::cloud_upload_enabled(*config);
    if (!l.enabled) return l;
    l.codec = library::configured_upload_codec(*config);
    // A failed query counts as an empty list, which ends the pass quietly.
    l.clips = db::collect_pending_clip_uploads(conn).value_or(std::vector<model::PendingClipUpload>{});
    return l;
  });
  if (!list.enabled || list.clips.empty()) co_return;
  log::info("retrying unsynced cloud clip uploads", {{"count", list.clips.size()}});
  const MediaTools tools = state.clip_engine ? state.clip_engine->tools : default_media_tools();
  for (const auto& clip : list.clips) {
    const bool present = co_await blocking(state.pool, [&] { return file_exists(clip.clip_path); });
    if (!present) {
      log::warn("unsynced clip file missing locally, skipping", {{"clip_id", clip.id}});
      continue;
    }
    // `file` and `uploaded` change together, and only after a successful transcode, so the
    // encoding recorded below matches the file that was sent.
    std::string file = clip.clip_path;
    VideoCodec uploaded = VideoCodec::H264;
    if (list.codec != VideoCodec::H264) {
      EncoderSupport encoders;
      if (state.encoders) encoders = co_await state.encoders->support();
      auto t = co_await transcode_for_upload(tools, clip.clip_path, list.codec, encoders.gpu);
      if (t) {
        file = t->first;
        uploaded = list.codec;
      } else {
        log::warn("transcode failed for clip " + std::to_string(clip.id) + ", uploading original: " + t.error());
      }
    }
    // Must be awaited on both ways out after the transcode. The comparison protects the user's own
    // clip: when nothing was transcoded, `file` is still the original and must not be deleted. The
    // lambda is a named local because its coroutine uses the captures while suspended.
    auto remove_transcoded = [&]() -> awaitable<void> {
      if (file == clip.clip_path) co_return;
      co_await blocking(state.pool, [&] {
        std::error_code ec;
        fs::remove(file, ec);
      });
    };
    auto key = co_await library::upload_clip_to_cloud(state.pool, *relay, clip.id, file);
    if (!key) {
      log::error("cloud clip upload retry failed", {{"clip_id", clip.id}, {"error", key.error().message}});
      co_await remove_transcoded();
      co_return;
    }
    // What really went up: "copy" when the transcode failed.
    const std::string encoding(library::codec_text(uploaded));
    (void)co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) {
      return db::set_clip_cloud_copy(conn, clip.id, *key, encoding);
    });
    // The clip's own copy is recorded by now, so a subtitle that fails costs only a warning and
    // the pass goes on.
    if (clip.subtitle_path) {
      auto sub = co_await library::upload_clip_to_cloud(state.pool, *relay, clip.id, *clip.subtitle_path);
      if (sub) {
        (void)co_await db::with_job_db(state.pool, state.db_path, [&](db::Db& conn) {
          return db::set_clip_cloud_subtitle_url(conn, clip.id, *sub);
        });
        log::info("subtitle uploaded to cloud on retry", {{"clip_id", clip.id}});
      } else {
        log::warn("subtitle cloud upload retry failed: " + sub.error().message, {{"clip_id", clip.id}});
      }
    }
    log::info("cloud clip upload retry succeeded", {{"clip_id", clip.id}});
    co_await remove_transcoded();
  }
}

// Same pattern as the clip pass, but the reel goes up as it is and relay access is the only switch
// consulted here.
awaitable<void> reel_retry_pass(AppState& state) {
  auto relay = relay::access(state);
  if (!relay) co_return;
  auto reels = co_await with_shared_db(state, [](db::Db& conn) {
    return db::collect_pending_reel_uploads(conn).value_or(std::vector<std::pair<std::int64_t, std::string>>{});
  });
  if (reels.empty()) co_return;
  log::info("retrying unsynced cloud reel uploads", {{"count", reels.size()}});
  for (const auto& [id, path] : reels) {
    const bool present = co_await blocking(state.pool, [&] { return file_exists(path); });
    if (!present) {
      log::warn("unsynced reel file missing locally, skipping", {{"reel_id", id}});
      continue;
    }
    auto key = co_await reels::upload_reel_file_to_cloud(state.pool, *relay, path, id);
    if (!key) {
      log::error("cloud reel upload retry failed", {{"reel_id", id}, {"error", key.error().message}});
      co_return;
    }
    const std::int64_t reel_id = id;
    (void)co_await db::with_job_db(state.pool, state.db_path,
                                   [&](db::Db& conn) { return db::set_social_reel_cloud_url(conn, reel_id, *key); });
    log::info("cloud reel upload retry succeeded", {{"reel_id", id}});
  }
}

}  // namespace

// Gives the UTC second of a timestamp, dropping any fraction. For example
// "2024-03-10T01:30:00.5+02:00" reads as 01:30:00 local with an offset of 7200 s, which gives
// 2024-03-09 23:30:00.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // Must precede the separator checks: a `second` that was read proves at least 19 characters, so
  // s[4] to s[16] exist.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses dates such as February 30; second 60 passes as a leap second.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  // A zone is required: text ending after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // `om` is tested before s[pos + 3] is read, since its success proves that index is in range.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second has no value of its own in sys_seconds, so 23:59:60 becomes 23:59:59.
  const sys_seconds local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(std::min(*second, 59));
  return local - seconds(offset_s);
}

// A missing or unreadable stamp means due, so bad data leads to an extra backup rather than none.
// Exactly 86400 s is due; a stamp in the future gives a negative age and is not.
bool daily_backup_due(const std::optional<std::string>& last, std::chrono::system_clock::time_point now) {
  if (!last) return true;
  auto at = parse_rfc3339(*last);
  if (!at) return true;
  const auto age = std::chrono::floor<std::chrono::seconds>(now) - *at;
  return age >= std::chrono::seconds(86400);
}

// One after another; a pass that gives up returns only from itself, so the next still runs.
awaitable<void> run_cloud_retry_passes(AppState& state) {
  co_await backup_retry_pass(state);
  co_await clip_retry_pass(state);
  co_await reel_retry_pass(state);
}

awaitable<void> run_daily_backup_check(AppState& state) {
  const std::shared_ptr<const Config> config = current_config(state);
  // An absent setting leaves backups on; any text other than "true" turns them off.
  if (auto enabled = setting_text(*config, "backup_enabled"); enabled && *enabled != "true") co_return;
  auto stamp = co_await with_shared_db(state, [](db::Db& conn) { return db::last_auto_backup_at(conn); });
  // A failed read is treated like no stamp, which makes the backup due.
  const std::optional<std::string> last = stamp ? *stamp : std::nullopt;
  if (!daily_backup_due(last, std::chrono::system_clock::now())) co_return;

  // Declared outside the try so the result outlives it; past the catch it holds a value, which may
  // still be an error.
  std::optional<Result<LocalBackup>> made;
  try {
    made = co_await run_backup_job(state);
  } catch (const std::exception& e) {
    log::error("backup task panicked", {{"error", e.what()}});
    co_return;
  }
  if (!*made) {
    log::error("automatic backup failed", {{"error", made->error().message}});
    co_return;
  }
  const LocalBackup backup = **made;
  std::string name = backup.path.filename().string();
  if (!text::is_valid_utf8(name)) name.clear();
  // Taken once the backup has finished, so the next day counts from its end. It must stay in a
  // form parse_rfc3339 accepts, or every check would find a backup due.
  const std::string when = rfc3339_utc(std::chrono::system_clock::now());
  // Recorded before the upload: a cloud failure then does not cause another local backup, and the
  // file, logged as unsynced, is left to backup_retry_pass.
  co_await with_shared_db(state, [&](db::Db& conn) {
    (void)db::set_backup_time(conn, "last_backup_at", when);
    (void)db::set_backup_time(conn, "last_auto_backup_at", when);
    (void)db::log_backup_file(conn, name, false);
  });
  log::info("automatic daily backup completed");

  // Read again: the backup took a while, and the switch may have moved meanwhile.
  const CloudBackupSettings cloud = cloud_backup_settings(*current_config(state));
  if (!cloud.enabled) co_return;
  const RelayCredentials creds = get_relay_credentials(state);
  auto sent = co_await upload_backup_to_relay(state.pool, creds.url.value_or(""), creds.code.value_or(""),
                                              creds.token.value_or(""), backup.path);
  if (!sent) {
    log::error("cloud backup upload failed (auto)", {{"dest", cloud.destination}, {"error", sent.error().message}});
    co_return;
  }
  log::info("cloud backup upload completed (auto)", {{"dest", cloud.destination}});
  (void)co_await with_shared_db(state, [&](db::Db& conn) { return db::mark_backup_synced(conn, name); });
}

// Takes the state by value so the coroutine keeps it alive. Shutdown is noticed only in the waits,
// so a pass or check already running finishes first.
awaitable<void> run_backup_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                BackupTaskTiming timing) {
  if (co_await wait_or_shutdown(shutdown, timing.first_delay)) co_return;
  co_await run_cloud_retry_passes(*state);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await run_daily_backup_check(*state);
    // Advances from the previous slot, not from the end of the check, so the schedule does not
    // drift: with a 60 minute period, a 5 minute check is followed by a 55 minute wait.
    next += timing.period;
    const auto now = std::chrono::steady_clock::now();
    // Slots missed meanwhile are not made up: after a 150 minute check with a 60 minute period,
    // one check follows at once and later slots count from there.
    if (next < now) next = now;  // a check that overran one period: the next one at once
    if (co_await wait_or_shutdown(shutdown, next - now)) co_return;
  }
}

}  // namespace vantorel::backup
