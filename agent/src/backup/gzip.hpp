#pragma once
// The gzip form of the backup files: one member whose header carries no
// name and no time (MTIME 0, OS 255), streamed from file to file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::backup {

// The step of gzip_file that failed, and the system's or zlib's text.
struct GzipFailure {
  enum class Step { open_input, create_output, compress, finish } step;
  std::string cause;
};

// The input is cut into blocks of this size, compressed side by side on
// threads of the run's own and joined in order into the one deflate stream:
// every block but the last ends on a byte boundary with an empty stored
// block, and each starts from the last 32 KiB of the block before it, so the
// stream costs little more than one made in a single pass.
inline constexpr std::size_t kGzipBlockBytes = std::size_t{1} << 20;

// How many threads compress when gzip_file is given none: half the cores,
// one to four.
unsigned default_gzip_threads();

// Compresses the file `input` at `level` into a new file `output`
// (created or truncated, 0666 less the umask) on `threads` threads (none:
// the calling thread compresses alone), holding a few blocks per thread
// in memory and never the whole of either file. The output is the same
// whatever the number of threads.
std::expected<void, GzipFailure> gzip_file(const std::string& input, const std::string& output, int level = 6,
                                           unsigned threads = default_gzip_threads());

// What gunzip_file may write, decided from the first `head_size` bytes of
// the output before any of them is written (from all of it when the output
// is shorter): `limit_of` answers the most bytes to write, or none to refuse
// the stream. Without `limit_of` nothing limits the output.
struct OutputLimit {
  std::size_t head_size = 0;
  std::function<std::optional<std::uint64_t>(std::string_view head)> limit_of;
};

// The step of gunzip_file that failed, and the system's or zlib's text.
struct GunzipFailure {
  enum class Step {
    open_input,     // missing, a link, not a regular file, unreadable
    create_output,  //
    decompress,     // not gzip, damaged, truncated, more than one member
    write,          //
    refused,        // the limit refused the head of the output
    over_limit,     // the output would grow past the limit; no more was written
  } step;
  std::string cause;
};

// The gzip stream of the regular file `input` (never read through a link at
// its name) decompressed into `output` (created or truncated, 0600; a link
// at its name is not followed): exactly one member, its CRC-32 and length
// checked. The number of bytes written.
std::expected<std::uint64_t, GunzipFailure> gunzip_file(const std::string& input, const std::string& output,
                                                        const OutputLimit& limit = {});

}  // namespace vantorel::backup
