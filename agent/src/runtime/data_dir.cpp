/*
 * Prepares the agent's place on disk with POSIX calls: private directories, a lock file that
 * admits one agent, and database files narrowed to their owner. The directory has to exist before
 * the lock or the database file can be created in it, since open makes no parents. Trouble with a
 * directory is only logged, while the other two steps return a failure to the caller.
 */
#include "runtime/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "infra/log.hpp"

namespace vantorel {

namespace fs = std::filesystem;

void create_private_dir(const std::string& path, const char* what) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  // Missing parents first (with the usual bits), then the directory itself.
  fs::path p = fs::path(path).lexically_normal();
  // For "a/b/" the parent path would be "a/b" itself, and create_directories would then make it
  // with the usual bits instead of 0700.
  if (!p.has_filename()) p = p.parent_path();  // a trailing '/'
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    log::warn(what, {{"path", path}, {"error", std::strerror(errno)}});
  else if (!fs::is_directory(p, ec))
    log::warn(what, {{"path", path}, {"error", std::strerror(ENOTDIR)}});
}

Status lock_data_dir(const std::string& dir) {
  const std::string path = (fs::path(dir) / "agent.lock").string();
  // A flock belongs to the open file description, so a program started by the agent could keep the
  // lock alive if it inherited the descriptor; O_CLOEXEC prevents that.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail("another agent is using " + dir);
    return fail(path + ": " + std::strerror(e));
  }
  // The descriptor stays open, and the lock held, for the rest of the process.
  return {};
}

Status make_database_private(const std::string& db_path) {
  int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(db_path + ": " + std::strerror(errno));
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db_path + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The mask takes in the set-id and sticky bits too, so 0644 and 04600 are both brought to
    // 0600.
    if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
      return fail(path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace vantorel
