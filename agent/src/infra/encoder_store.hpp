#pragma once
// The encoder answer kept in the data folder between runs: a small JSON file
// that names the ffmpeg binary it was found with (its path, size and
// modification time) beside the answer, so that a start with the same
// binary skips the probe and any other binary probes afresh. The file is
// outside input when it is read back: anything unexpected in it (a broken
// text, another binary, an encoder name the agent does not know) makes it
// count as absent.
#include <cstdint>
#include <optional>
#include <string>

#include "infra/ffmpeg.hpp"
#include "infra/result.hpp"

namespace vantorel {

// What tells one ffmpeg binary from another.
struct ProgramStamp {
  std::string path;           // the binary itself, links resolved
  std::uint64_t size = 0;     // bytes
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const ProgramStamp&) const = default;
};

// The stamp of the file `program` runs (a name without a slash is looked up
// on PATH as a child is started). None when no such file exists.
std::optional<ProgramStamp> program_stamp(const std::string& program);

// The answer stored in `file` for `stamp`, or why there is none to use
// (missing, unreadable, malformed, another binary, an unknown name).
Result<EncoderSupport> read_stored_encoders(const std::string& file, const ProgramStamp& stamp);

// Replaces `file` with `found` for `stamp`, whole or not at all.
Status store_encoders(const std::string& file, const ProgramStamp& stamp, const EncoderSupport& found);

}  // namespace vantorel
