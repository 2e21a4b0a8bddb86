#include "backup/gzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "infra/atomic_file.hpp"

namespace vantorel::backup {

namespace {

constexpr std::size_t kGzipBuffer = 1 << 20;
// The compressed output goes to disk as it is written, this much at a time,
// so that the final sync has little left to do: one large flush at the end
// holds up every other writer's sync on the same disk for as long as it takes.
constexpr off_t kWritebackBytes = off_t{8} << 20;

// Starts the writeback of [from, to) and waits for the piece before it.
void write_back(int fd, off_t& flushed, off_t written) {
  if (written - flushed < kWritebackBytes) return;
  ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
  if (flushed >= kWritebackBytes)
    ::sync_file_range(fd, flushed - kWritebackBytes, kWritebackBytes,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  flushed = written;
}

// An open descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; the close's own failure as text (empty when it worked).
  std::string close_now() {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return std::strerror(errno);
    return {};
  }
};

// Reads up to n bytes, retrying interruptions; -1 on error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::string zlib_text(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

std::expected<void, GzipFailure> gzip_file(const std::string& input, const std::string& output, int level) {
  using Step = GzipFailure::Step;
  auto failure = [](Step s, std::string cause) { return std::unexpected(GzipFailure{s, std::move(cause)}); };
  Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return failure(Step::open_input, std::strerror(errno));
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return failure(Step::create_output, std::strerror(errno));

  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper; the header below replaces zlib's
  // default one (which names the system and the time).
  int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return failure(Step::compress, zlib_text(z, rc));
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (rc = deflateSetHeader(&z, &header); rc != Z_OK) return failure(Step::compress, zlib_text(z, rc));

  std::vector<char> inbuf(kGzipBuffer), outbuf(kGzipBuffer);
  off_t written = 0, flushed = 0;
  for (bool last = false; !last;) {
    ssize_t n = read_some(in.fd, inbuf.data(), inbuf.size());
    if (n < 0) return failure(Step::compress, std::strerror(errno));
    last = n == 0;
    z.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.avail_out = static_cast<uInt>(outbuf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return failure(last ? Step::finish : Step::compress, zlib_text(z, rc));
      const std::size_t produced = outbuf.size() - z.avail_out;
      if (auto w = write_all(out.fd, std::string_view(outbuf.data(), produced)); !w)
        return failure(last ? Step::finish : Step::compress, w.error().message);
      written += static_cast<off_t>(produced);
      write_back(out.fd, flushed, written);
    } while (z.avail_out == 0);
  }
  if (rc != Z_STREAM_END) return failure(Step::finish, zlib_text(z, rc));
  if (auto e = out.close_now(); !e.empty()) return failure(Step::finish, e);
  return {};
}

namespace {

using Gunzipped = std::expected<std::uint64_t, GunzipFailure>;

std::unexpected<GunzipFailure> gunzip_failure(GunzipFailure::Step step, std::string cause) {
  return std::unexpected(GunzipFailure{step, std::move(cause)});
}

// The output side of gunzip_file: holds the head back until the limit is
// known, then writes while the limit allows.
class LimitedOutput {
public:
  LimitedOutput(int fd, const OutputLimit& limit) : fd_(fd), limit_(limit) {
    if (!limit_.limit_of) decided_ = true;
  }

  std::expected<void, GunzipFailure> put(std::string_view bytes) {
    if (!decided_) {
      const std::size_t take = std::min(bytes.size(), limit_.head_size - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (head_.size() < limit_.head_size) return {};
      if (auto d = decide(); !d) return d;
    }
    return write(bytes);
  }

  // At the end of the stream: an output shorter than the head is decided on as it is.
  std::expected<void, GunzipFailure> finish() {
    if (!decided_) return decide();
    return {};
  }

  std::uint64_t written() const { return written_; }

private:
  std::expected<void, GunzipFailure> decide() {
    decided_ = true;
    auto most = limit_.limit_of(head_);
    if (!most) return gunzip_failure(GunzipFailure::Step::refused, "the output's head is refused");
    max_ = *most;
    std::string head = std::move(head_);
    return write(head);
  }

  std::expected<void, GunzipFailure> write(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > max_ - written_)
      return gunzip_failure(GunzipFailure::Step::over_limit,
                            "the output would pass " + std::to_string(max_) + " bytes");
    if (auto w = write_all(fd_, bytes); !w) return gunzip_failure(GunzipFailure::Step::write, w.error().message);
    written_ += bytes.size();
    return {};
  }

  int fd_;
  const OutputLimit& limit_;
  bool decided_ = false;
  std::string head_;
  std::uint64_t max_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t written_ = 0;
};

}  // namespace

Gunzipped gunzip_file(const std::string& input, const std::string& output, const OutputLimit& limit) {
  using Step = GunzipFailure::Step;
  // Not through a link, and only a regular file: a FIFO or a device would
  // hold the open or the reads.
  Fd in(::open(input.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return gunzip_failure(Step::open_input, std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return gunzip_failure(Step::open_input, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return gunzip_failure(Step::open_input, "not a regular file");
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return gunzip_failure(Step::create_output, std::strerror(errno));

  z_stream z{};
  // 15 + 16: gzip only; inflate checks the trailer's CRC-32 and length.
  int rc = inflateInit2(&z, 15 + 16);
  if (rc != Z_OK) return gunzip_failure(Step::decompress, zlib_text(z, rc));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  LimitedOutput sink(out.fd, limit);
  std::vector<char> inbuf(kGzipBuffer), outbuf(kGzipBuffer);
  bool ended = false;
  while (!ended) {
    ssize_t n = read_some(in.fd, inbuf.data(), inbuf.size());
    if (n < 0) return gunzip_failure(Step::open_input, std::string("read failed: ") + std::strerror(errno));
    if (n == 0) return gunzip_failure(Step::decompress, "truncated gzip stream");
    z.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 || !ended) {
      z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.avail_out = static_cast<uInt>(outbuf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return gunzip_failure(Step::decompress, zlib_text(z, rc));
      const std::size_t produced = outbuf.size() - z.avail_out;
      if (auto w = sink.put(std::string_view(outbuf.data(), produced)); !w) return std::unexpected(w.error());
      if (rc == Z_STREAM_END) {
        ended = true;
        // One member: bytes after it are not part of a backup.
        if (z.avail_in > 0) return gunzip_failure(Step::decompress, "data after the gzip member");
        break;
      }
      if (z.avail_in == 0 && z.avail_out != 0) break;  // more input needed
    }
  }
  char probe;
  if (read_some(in.fd, &probe, 1) > 0) return gunzip_failure(Step::decompress, "data after the gzip member");
  if (auto f = sink.finish(); !f) return std::unexpected(f.error());
  if (auto e = out.close_now(); !e.empty()) return gunzip_failure(Step::write, e);
  return sink.written();
}

}  // namespace vantorel::backup
