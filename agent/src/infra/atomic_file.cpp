/*
 * Replaces whole files by filling a temporary beside the target, syncing it and renaming it over
 * the target, then syncing the directory so that the new entry is durable too. The writer
 * callback, the byte-string overload and files finished elsewhere all end in the same rename step.
 * Temporary names combine the process id with a per-process counter, and the cleanup scan
 * recognises them by pattern alone. It does not compare process ids, so it has to run before
 * writers start in that directory.
 */
#include "infra/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> fail_errno(int err) { return fail(std::error_code(err, std::generic_category()).message()); }

std::string directory_of(const std::string& path) {
  // A bare name such as "a.json" has an empty parent, which open() would reject, so "." stands in
  // for it.
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Status sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  auto st = sync_fd(fd);
  ::close(fd);
  return st;
}

// Renames `temp` over `target` and syncs the directory; removes `temp` when the rename fails.
Status rename_into_place(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink() may overwrite errno and hide why the rename failed.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  return sync_directory(directory_of(target));
}

// A fresh name beside `path` that no other writer in this or another process picks.
std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  // For "dir/a.json" in process 42, the first call gives "dir/.a.json.tmp.42.0". Staying in the
  // target's directory keeps the rename within one file system.
  return (p.parent_path() / ("." + p.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1))))
      .string();
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // After a short write of 4 out of 10 bytes, the next pass offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_file_atomically(const std::string& path, const FileWriter& write, mode_t mode) {
  const std::string temp = temporary_name(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno(errno);
  Status st = write(fd);
  if (st) st = sync_fd(fd);
  // The descriptor is closed even after a failure, but a close error is reported only when no
  // earlier step failed, so the first cause survives.
  if (::close(fd) != 0 && st) st = fail_errno(errno);
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  return rename_into_place(temp, path);
}

Status write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
  return write_file_atomically(
      path, [bytes](int fd) { return write_all(fd, bytes); }, mode);
}

Status commit_file(const std::string& temp, const std::string& target) {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  Status st = sync_fd(fd);
  ::close(fd);
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  return rename_into_place(temp, target);
}

std::string partial_output_path(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(target);
  // In process 42, "dir/clip.mp4" first becomes "dir/.clip.part42-0.mp4". Changing this layout
  // means changing the patterns in is_partial_output_name too.
  return (p.parent_path() / ("." + p.stem().string() + ".part" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + p.extension().string()))
      .string();
}

bool is_partial_output_name(std::string_view name) {
  // ".<stem>.part<pid>-<n>[.<ext>]" and ".<name>.tmp.<pid>.<n>"
  static const std::regex partial(R"(^\..+\.part[0-9]+-[0-9]+(\.[^.]+)?$)");
  static const std::regex temporary(R"(^\..+\.tmp\.[0-9]+\.[0-9]+$)");
  return std::regex_match(name.begin(), name.end(), partial) || std::regex_match(name.begin(), name.end(), temporary);
}

std::size_t remove_partial_outputs(const std::string& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // A failed open or increment sets `ec` and ends the scan, keeping the count so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_partial_output_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vantorel
