/*
 * Decides whether an MP4 is whole by walking its top-level boxes from header to header, each box's
 * size giving the offset of the next. The walk works on one open descriptor, with the size taken
 * from it.
 */
#include "reels/mp4_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vantorel::reels {

namespace {

std::uint64_t read_be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// pread may return fewer bytes than asked, so it is repeated until n are read; end of file or an
// error gives false.
bool read_at(int fd, std::uint64_t offset, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool boxes_are_whole(int fd, std::uint64_t file_size) {
  std::uint64_t offset = 0;
  bool first = true, movie = false;
  // A render has a handful of top-level boxes; a file with thousands is no render of ours.
  for (int count = 0; offset < file_size; ++count) {
    if (count > 4096 || file_size - offset < 8) return false;
    std::array<unsigned char, 16> head{};
    if (!read_at(fd, offset, head.data(), 8)) return false;
    std::uint64_t size = read_be(head.data(), 4);
    // Points at four bytes with no terminating NUL, hence memcmp. The 64-bit size is read in
    // behind them and leaves them intact.
    const char* type = reinterpret_cast<const char*>(head.data() + 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (file_size - offset < 16 || !read_at(fd, offset + 8, head.data() + 8, 8)) return false;
      size = read_be(head.data() + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - offset;  // the last box runs to the end of the file
    }
    // A size below the header would stall the walk. Comparing with the remainder avoids overflow
    // in offset + size. In a 1000-byte file, boxes of 24, 400 and 576 pass; a last box of 700
    // fails.
    if (size < header || size > file_size - offset) return false;
    if (first && std::memcmp(type, "ftyp", 4) != 0) return false;
    if (std::memcmp(type, "moov", 4) == 0) movie = true;
    first = false;
    offset += size;
  }
  return movie && offset == file_size;
}

}  // namespace

bool is_complete_mp4(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  // Checked again on the descriptor, since the path may name another file by the time it is
  // opened.
  bool whole = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
               boxes_are_whole(fd, static_cast<std::uint64_t>(opened.st_size));
  ::close(fd);
  return whole;
}

}  // namespace vantorel::reels
