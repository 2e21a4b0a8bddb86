/*
 * Builds a 44-byte header in memory, then writes it and the samples' own bytes straight to the
 * descriptor, reporting the first error.
 */
#include "audio/chunk_wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorel {

Status write_chunk_wav(const std::string& path, std::span<const float> samples, std::uint32_t sample_rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // The size fields are 32 bits wide, so the sample data must stay below 4 GiB.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string header;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    header += static_cast<char>(v & 0xFF);
    header += static_cast<char>(v >> 8);
  };
  header += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 16000 samples make 64000 data bytes and 64036
  // here.
  u32(36 + data_bytes);
  header += "WAVEfmt ";
  u32(16);
  // Format 3 is IEEE float; the next field is the channel count.
  u16(3);
  u16(1);
  u32(sample_rate);
  u32(4 * sample_rate);
  u16(4);
  u16(32);
  header += "data";
  u32(data_bytes);
  auto write_all = [&](const char* p, std::size_t n) -> bool {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  const bool ok = write_all(header.data(), header.size()) &&
                  write_all(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  // Saved because close may overwrite errno.
  const int err = errno;
  if (::close(fd) != 0 && ok) return fail(std::strerror(errno));
  if (!ok) return fail(std::strerror(err));
  return {};
}

}  // namespace vantorel
