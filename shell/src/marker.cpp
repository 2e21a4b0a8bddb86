/*
 * Records the finished setup as a file that is tested for existence, not for content.
 */
#include "marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vantorel::shell {

namespace fs = std::filesystem;

bool credentials_exist(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / kSetupMarkerName).c_str(), &st) == 0;
}

std::expected<void, std::string> mark_setup_complete(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // O_TRUNC lets a repeated call rewrite the marker, which again ends up one byte long.
  const int fd = ::open((dir / kSetupMarkerName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const bool written = ::write(fd, "1", 1) == 1;
  // close may change errno, so the write's error is kept first.
  const int write_errno = errno;
  ::close(fd);
  if (!written) return std::unexpected(std::string(std::strerror(write_errno)));
  return {};
}

bool force_setup_requested(const char* value) {
  // An unset variable arrives as null and counts as no.
  if (!value) return false;
  const std::string_view v = value;
  return v == "true" || v == "1";
}

}  // namespace vantorel::shell
