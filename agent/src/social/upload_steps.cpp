/*
 * Holds the building blocks of the uploaders: cutting a file into ranges, shaping requests and
 * error texts, judging answers about earlier steps, and reading the video. A VideoFile is opened
 * once and owns its descriptor; ranges from split_into_chunks are then either read into memory or
 * attached to a request that refers to the same descriptor. Failures of the system calls come back
 * as error texts, not exceptions.
 */
#include "social/upload_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "model/json_members.hpp"

namespace vantorel::social {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<ByteRange> split_into_chunks(std::uint64_t size, std::uint64_t chunk_size) {
  std::vector<ByteRange> out;
  // With a step of 0 the loop below would never advance.
  if (chunk_size == 0) return out;
  for (std::uint64_t at = 0; at < size; at += chunk_size) out.push_back({at, std::min(chunk_size, size - at)});
  return out;
}

// Both ends are inclusive: offset 1048576 and length 1048576 of 2500000 bytes give "bytes
// 1048576-2097151/2500000". The range must hold at least one byte, or last() falls before its
// offset.
std::string content_range(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.last()) + "/" + std::to_string(size);
}

std::optional<std::string> text_at(const nlohmann::json& root, std::string_view pointer) {
  const nlohmann::json* v = json_at(root, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

http::Request platform_request(std::string method, std::string url, http::Headers headers) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

http::Header bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

std::string refused_answer(std::string_view what, const http::Response& answer, const Redactor& redactor) {
  std::string out(what);
  out.append(" (").append(http::status_text(answer.status)).append("): ").append(redactor.scrub(answer.body));
  return out;
}

bool earlier_step_gone(int status, std::string_view body) {
  // Only the remaining 4xx codes, such as 404 or 410, can speak about the step itself.
  if (status < 400 || status >= 500 || status == 401 || status == 403 || status == 429) return false;
  // Parses without exceptions: a body that is not JSON gives a value that is no object, so the
  // status alone decides.
  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    // `reply` is not const, so a missing "code" is added as null, which then fails the integer
    // test.
    const auto& code = reply["error"]["code"];
    if (code.is_number_integer() && code.get<std::int64_t>() == 190) return false;
  }
  return true;
}

VideoFile::~VideoFile() {
  if (fd_ >= 0) ::close(fd_);
}

VideoFile::VideoFile(VideoFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      modified_ns_(other.modified_ns_) {}

VideoFile& VideoFile::operator=(VideoFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far has to be closed before it is overwritten, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modified_ns_ = other.modified_ns_;
  }
  return *this;
}

Result<VideoFile> VideoFile::open(const std::string& path) {
  // Every early return below leaves the closing of the descriptor to this object's destructor.
  VideoFile file;
  file.path_ = path;
  // Non-blocking, so that a FIFO at the path cannot hold the opening thread.
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd_ < 0) return fail(system_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::BadInput, system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::BadInput, "not a regular file");
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined in one 64-bit number, so two renders within the same second
  // can still differ.
  file.modified_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return file;
}

Result<std::string> VideoFile::read(ByteRange range) const {
  std::string out(static_cast<std::size_t>(range.length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes its offset as an argument and leaves the descriptor's file position alone, so
    // reads do not depend on their order. It may return fewer bytes than asked for, hence the
    // loop.
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(range.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error_text(errno));
    // The file became shorter after it was opened; without this exit the loop would never end.
    if (got == 0) return fail("early eof at offset " + std::to_string(range.offset + done));
    done += static_cast<std::size_t>(got);
  }
  return out;
}

// Asks for the file's size as it is now, not size_, and reads no bytes.
std::optional<std::string> VideoFile::range_unreadable(ByteRange range) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return system_error_text(errno);
  if (static_cast<std::uint64_t>(st.st_size) < range.offset + range.length) return std::string("early eof");
  return std::nullopt;
}

// The descriptor is lent, not duplicated: this VideoFile has to stay open until the request has
// been sent.
void VideoFile::attach(http::Request& request, ByteRange range) const {
  request.body_file = path_;
  request.body_file_fd = fd_;
  request.body_file_offset = range.offset;
  request.body_file_length = range.length;
}

void VideoFile::attach_whole(http::Request& request) const { attach(request, ByteRange{0, size_}); }

awaitable<Result<VideoFile>> open_video_file(asio::thread_pool& pool, const std::string& path) {
  co_return co_await blocking(pool, [&] { return VideoFile::open(path); });
}

std::string upload_service(std::string_view platform) { return "upload:" + std::string(platform); }

}  // namespace vantorel::social
