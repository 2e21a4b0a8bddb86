#pragma once
// The gzip form of the backup files: one member whose header carries no
// name and no time (MTIME 0, OS 255), streamed from file to file.
#include <cstdint>
#include <expected>
#include <string>

namespace vantorel::backup {

// The step of gzip_file that failed, and the system's or zlib's text.
struct GzipFailure {
  enum class Step { open_input, create_output, compress, finish } step;
  std::string cause;
};

// Compresses the file `input` at `level` into a new file `output`
// (created or truncated, 0666 less the umask), without holding either in
// memory.
std::expected<void, GzipFailure> gzip_file(const std::string& input, const std::string& output, int level = 6);

// The gzip stream `input` decompressed into `output` (created or truncated,
// 0600): exactly one member, its CRC-32 and length checked. The text of
// what went wrong otherwise.
std::expected<std::uint64_t, std::string> gunzip_file(const std::string& input, const std::string& output);

}  // namespace vantorel::backup
