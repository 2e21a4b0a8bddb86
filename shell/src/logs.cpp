#include "logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/text.hpp"
#include "diag.hpp"

namespace vantorel::shell {

namespace fs = std::filesystem;

namespace {

std::int64_t day_of(std::int64_t unix_seconds) { return unix_seconds < 0 ? 0 : unix_seconds / 86400; }

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Opens the log file of the clock reading in `dir` for appending; -1 after a
// "[logging] failed to open log file: " line.
int open_log(const fs::path& dir, std::int64_t unix_seconds) {
  const fs::path path = dir / log_file_name(unix_seconds);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    diag("[logging] failed to open log file: " + os_error_text(errno));
    return -1;
  }
  diag("[logging] writing to " + text::utf8_lossy(path.native()));
  return fd;
}

}  // namespace

LogFile::LogFile(int fd, fs::path dir, Clock clock)
    : fd_(fd), dir_(std::move(dir)), clock_(std::move(clock)), day_(day_of(clock_())) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::follow_the_date() {
  const std::int64_t now = clock_();
  if (day_of(now) == day_) return;
  // One try per day: when the new file cannot be opened, the old one goes on.
  day_ = day_of(now);
  cleanup_old_logs(dir_);
  const int fd = open_log(dir_, now);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
}

void LogFile::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  follow_the_date();
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string log_file_name(std::int64_t unix_seconds) {
  const std::int64_t days = unix_seconds < 0 ? 0 : unix_seconds / 86400;
  const CivilDate d = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "agent-%04lld-%02u-%02u.log", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

bool is_agent_log_name(std::string_view name) { return name.starts_with("agent-") && name.ends_with(".log"); }

void cleanup_old_logs(const fs::path& dir, fs::file_time_type now) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const int dir_fd = ::dirfd(listing);
  const auto limit = now - kLogMaxAge;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;  // the end, or a listing that cannot go on
    const std::string_view raw = entry->d_name;
    const std::string name = text::utf8_lossy(raw);
    if (!is_agent_log_name(name)) continue;
    // Only regular files are logs: a directory or a link named like one, or
    // an entry whose status cannot be read, is left alone.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The file clock of libstdc++ is the system clock shifted by a constant.
    const auto mtime = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    if (mtime < limit) {
      diag("[logging] removing old log: " + name);
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

std::shared_ptr<LogFile> setup_log_file(const fs::path& dir, LogFile::Clock clock) {
  if (!clock) clock = system_seconds;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    diag("[logging] failed to create log dir: " + os_error_text(ec.value()));
    return nullptr;
  }
  const std::int64_t now = clock();
  const int fd = open_log(dir, now);
  if (fd < 0) return nullptr;
  return std::make_shared<LogFile>(fd, dir, std::move(clock));
}

}  // namespace vantorel::shell
