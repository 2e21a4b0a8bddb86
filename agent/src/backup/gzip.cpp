#include "backup/gzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/unique_fd.hpp"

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

namespace {

// The window deflate looks back into: what each block takes from the one before.
constexpr std::size_t kDictionaryBytes = std::size_t{32} << 10;

// One block of the input and, once compressed, its piece of the stream.
struct Block {
  std::vector<unsigned char> input;  // `dictionary` bytes of the block before, then the block's own
  std::size_t dictionary = 0;
  bool last = false;
  std::vector<unsigned char> output;
  uLong crc = 0;        // CRC-32 of the block's own bytes
  std::string failure;  // zlib's text when the block could not be compressed
  bool done = false;

  std::size_t size() const { return input.size() - dictionary; }
};

// Compresses `b` as raw deflate: ended by an empty stored block (the next
// block's bytes follow on a byte boundary), or by the final block when it
// is the last one.
void deflate_block(Block& b, int level) {
  const unsigned char* own = b.input.data() + b.dictionary;
  b.crc = crc32(crc32(0, nullptr, 0), own, static_cast<uInt>(b.size()));
  z_stream z{};
  int rc = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    b.failure = zlib_text(z, rc);
    return;
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  if (b.dictionary > 0) {
    rc = deflateSetDictionary(&z, b.input.data(), static_cast<uInt>(b.dictionary));
    if (rc != Z_OK) {
      b.failure = zlib_text(z, rc);
      return;
    }
  }
  z.next_in = const_cast<Bytef*>(own);
  z.avail_in = static_cast<uInt>(b.size());
  b.output.resize(deflateBound(&z, z.avail_in) + 16);
  std::size_t produced = 0;
  const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (produced == b.output.size()) b.output.resize(b.output.size() * 2);
    z.next_out = b.output.data() + produced;
    z.avail_out = static_cast<uInt>(b.output.size() - produced);
    rc = deflate(&z, flush);
    produced = b.output.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) {
      b.failure = zlib_text(z, rc);
      return;
    }
    if (b.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
  }
  b.output.resize(produced);
}

// The threads of one gzip_file run. A block handed over is compressed by
// the first free thread; with no thread at all, by the caller at once.
class Compressors {
public:
  Compressors(unsigned threads, int level) : level_(level) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        // Fewer threads than asked (none at worst) only make the run slower.
        log::warn("backup compression runs on fewer threads", {{"threads", threads_.size()}, {"cause", e.what()}});
        break;
      }
    }
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;
  // Blocks still queued are dropped; those being compressed are finished.
  ~Compressors() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t threads() const { return threads_.size(); }

  void submit(Block& b) {
    if (threads_.empty()) {
      deflate_block(b, level_);
      b.done = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&b);
    }
    wake_.notify_one();
  }

  void wait(Block& b) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return b.done; });
  }

private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Block* b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      deflate_block(*b, level_);
      lock.lock();
      b->done = true;
      finished_.notify_all();
    }
  }

  int level_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Block*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Reads until `n` bytes or the end of the file; -1 on error.
ssize_t read_full(int fd, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read_some(fd, reinterpret_cast<char*>(buf) + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

unsigned default_gzip_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

std::expected<void, GzipFailure> gzip_file(const std::string& input, const std::string& output, int level,
                                           unsigned threads) {
  using Step = GzipFailure::Step;
  auto failure = [](Step s, std::string cause) { return std::unexpected(GzipFailure{s, std::move(cause)}); };
  UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return failure(Step::open_input, std::strerror(errno));
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return failure(Step::create_output, std::strerror(errno));
  (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // The header: no name, no time (MTIME 0), no extra flags, OS 255.
  static constexpr char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  if (auto w = write_all(out.fd, std::string_view(kHeader, sizeof kHeader)); !w)
    return failure(Step::compress, w.error().message);
  off_t written = sizeof kHeader, flushed = 0;

  // Declared before the threads, so that these outlive them.
  std::deque<std::unique_ptr<Block>> in_flight;
  std::vector<unsigned char> tail;  // the last bytes read, the next block's dictionary
  Compressors compressors(threads, level);
  // Two blocks per thread: one being compressed, one read and waiting.
  const std::size_t most_in_flight = std::max<std::size_t>(2 * compressors.threads(), 1);

  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  bool read_all = false;
  while (!read_all || !in_flight.empty()) {
    while (!read_all && in_flight.size() < most_in_flight) {
      auto b = std::make_unique<Block>();
      b->dictionary = tail.size();
      b->input.resize(tail.size() + kGzipBlockBytes);
      std::copy(tail.begin(), tail.end(), b->input.begin());
      const ssize_t n = read_full(in.fd, b->input.data() + b->dictionary, kGzipBlockBytes);
      if (n < 0) return failure(Step::compress, std::strerror(errno));
      b->input.resize(b->dictionary + static_cast<std::size_t>(n));
      // A short block is the last; a file that fills its last block exactly
      // ends with an empty one.
      b->last = static_cast<std::size_t>(n) < kGzipBlockBytes;
      read_all = b->last;
      const std::size_t keep = std::min(kDictionaryBytes, b->input.size());
      tail.assign(b->input.end() - static_cast<std::ptrdiff_t>(keep), b->input.end());
      compressors.submit(*b);
      in_flight.push_back(std::move(b));
    }
    Block& b = *in_flight.front();
    compressors.wait(b);
    const Step step = b.last ? Step::finish : Step::compress;
    if (!b.failure.empty()) return failure(step, b.failure);
    if (auto w = write_all(out.fd, std::string_view(reinterpret_cast<const char*>(b.output.data()), b.output.size()));
        !w)
      return failure(step, w.error().message);
    written += static_cast<off_t>(b.output.size());
    write_back(out.fd, flushed, written);
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.size()));
    total += b.size();
    in_flight.pop_front();
  }

  // The trailer: CRC-32 and length (modulo 2^32) of the input, little-endian.
  std::string trailer;
  put_le32(trailer, static_cast<std::uint32_t>(crc));
  put_le32(trailer, static_cast<std::uint32_t>(total & 0xffffffffu));
  if (auto w = write_all(out.fd, trailer); !w) return failure(Step::finish, w.error().message);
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
  UniqueFd in(::open(input.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return gunzip_failure(Step::open_input, std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return gunzip_failure(Step::open_input, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return gunzip_failure(Step::open_input, "not a regular file");
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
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
