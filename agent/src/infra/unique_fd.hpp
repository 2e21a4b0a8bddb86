#pragma once
// A file descriptor owned by one holder: closed when the holder ends, moved
// but never copied.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vantorel {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
  // Closes now; the close's own failure as text (empty when it worked).
  std::string close_now() {
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0) return std::strerror(errno);
    return {};
  }
};

}  // namespace vantorel
