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

// The value at a JSON pointer made of object keys only ("/data/id"), or null
// when a step is missing or is no object.
const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer);
// The text at `pointer`, or none when it is missing or not a text.
std::optional<std::string> text_at(const nlohmann::json& root, std::string_view pointer);

// A request of `method` to `url` with `headers`.
http::Request platform_request(std::string method, std::string url, http::Headers headers);

// {"Authorization", "Bearer <token>"}
http::Header bearer(const std::string& token);

// "<what> (<status text>): <body>" of an answer that refused a step, its
// body scrubbed by `redactor` (the answer may echo the request's token).
std::string refused_answer(std::string_view what, const http::Response& answer, const Redactor& redactor);

// The system's text of an errno value ("No such file or directory").
std::string system_error_text(int err);

// The size in bytes of the file at `path` (its metadata only); the error is
// the system's text.
awaitable<Result<std::uint64_t>> file_size_of(asio::thread_pool& pool, const std::string& path);
// Whether the file can be opened for reading (a directory cannot); the
// error is the system's text.
awaitable<Status> check_readable(asio::thread_pool& pool, const std::string& path);
// Both: the size of a file that can be read.
awaitable<Result<std::uint64_t>> video_file_size(asio::thread_pool& pool, const std::string& path);

// Why `range` of the file cannot be sent now: the system's text when the
// file cannot be looked at, "early eof" when it has become shorter than the
// range's end; none when the bytes are there.
awaitable<std::optional<std::string>> range_unreadable(asio::thread_pool& pool, const std::string& path,
                                                       ByteRange range);

}  // namespace vantorel::social
