#pragma once
// Pieces the YouTube, TikTok and X uploaders share: the byte ranges of a
// chunked upload, lookups in the platforms' JSON answers, the bearer header,
// the text of a refused step, and the checks of the video file that is
// streamed from disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/redactor.hpp"
#include "infra/result.hpp"
#include "model/json_members.hpp"

namespace vantorel::social {

// One piece of the file: `length` bytes from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t last() const { return offset + length - 1; }
};

// Consecutive pieces of at most `chunk_size` (> 0) bytes covering `size`
// bytes in order: every piece holds chunk_size bytes but the last, which
// holds the rest; no piece for 0 bytes.
std::vector<ByteRange> split_into_chunks(std::uint64_t size, std::uint64_t chunk_size);

// "bytes <first>-<last>/<size>"
std::string content_range(const ByteRange& range, std::uint64_t size);

using model::json_at;
// The text at `pointer`, or none when it is missing or not a text.
std::optional<std::string> text_at(const nlohmann::json& root, std::string_view pointer);

// A request of `method` to `url` with `headers`.
http::Request platform_request(std::string method, std::string url, http::Headers headers);

// {"Authorization", "Bearer <token>"}
http::Header bearer(const std::string& token);

// "<what> (<status text>): <body>" of an answer that refused a step, its
// body scrubbed by `redactor` (the answer may echo the request's token).
std::string refused_answer(std::string_view what, const http::Response& answer, const Redactor& redactor);

// Whether a platform's answer about a step an earlier attempt made says the
// platform no longer holds that step (unknown, expired, removed), so that
// the step is made afresh. A refused login (401, 403, or Meta's code 190 in
// any 4xx), a rate limit (429) or a server error says nothing about the
// step: the attempt fails and the step is kept for the next one.
bool earlier_step_gone(int status, std::string_view body);

// The system's text of an errno value ("No such file or directory").
std::string system_error_text(int err);

// The reel's video file, open for the whole upload: every chunk is read
// from this one descriptor, so a new render that replaces the file at the
// path does not change the bytes of an upload that has started.
class VideoFile {
public:
  VideoFile() = default;
  ~VideoFile();
  VideoFile(VideoFile&& other) noexcept;
  VideoFile& operator=(VideoFile&& other) noexcept;
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  // Opens a regular file for reading and takes its size (blocking). The
  // error is the system's text, of kind BadInput when something is there
  // but it is no regular file ("Is a directory", "not a regular file").
  static Result<VideoFile> open(const std::string& path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Its last modification then, in nanoseconds since the epoch: with the
  // size, what tells an earlier attempt's file from a new render.
  std::int64_t modified_ns() const { return modified_ns_; }

  // The bytes of `range` (blocking); the error is the system's text, or
  // "early eof at offset N" when the file ended before them.
  Result<std::string> read(ByteRange range) const;
  // Why `range` cannot be sent now: "early eof" when the file has become
  // shorter than the range's end; none when the bytes are there.
  std::optional<std::string> range_unreadable(ByteRange range) const;

  // A request that sends `range` of the file from the open descriptor.
  void attach(http::Request& request, ByteRange range) const;
  void attach_whole(http::Request& request) const;

private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t modified_ns_ = 0;
};

// VideoFile::open on the blocking pool.
awaitable<Result<VideoFile>> open_video_file(asio::thread_pool& pool, const std::string& path);

// The HTTP client's concurrency group of a platform's uploads: every
// platform has slots of its own, so a hung one holds only its own.
std::string upload_service(std::string_view platform);

}  // namespace vantorel::social
