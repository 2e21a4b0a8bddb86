#include "social/upload_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "model/json_members.hpp"

namespace vantorel::social {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<ByteRange> split_into_chunks(std::uint64_t size, std::uint64_t chunk_size) {
  std::vector<ByteRange> out;
  if (chunk_size == 0) return out;
  for (std::uint64_t at = 0; at < size; at += chunk_size) out.push_back({at, std::min(chunk_size, size - at)});
  return out;
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.last()) + "/" + std::to_string(size);
}

const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer) {
  const nlohmann::json* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    at = model::member(*at, pointer.substr(0, slash));
    if (!at) return nullptr;
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return at;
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

awaitable<Result<std::uint64_t>> file_size_of(asio::thread_pool& pool, const std::string& path) {
  auto look = [&]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  };
  co_return co_await blocking(pool, look);
}

awaitable<Status> check_readable(asio::thread_pool& pool, const std::string& path) {
  auto look = [&]() -> Status {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    struct stat st {};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) return fail(system_error_text(EISDIR));
    return {};
  };
  co_return co_await blocking(pool, look);
}

awaitable<Result<std::uint64_t>> video_file_size(asio::thread_pool& pool, const std::string& path) {
  auto size = co_await file_size_of(pool, path);
  if (!size) co_return size;
  auto readable = co_await check_readable(pool, path);
  if (!readable) co_return fail(readable.error());
  co_return size;
}

awaitable<std::optional<std::string>> range_unreadable(asio::thread_pool& pool, const std::string& path,
                                                       ByteRange range) {
  auto look = [&]() -> std::optional<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return system_error_text(errno);
    if (static_cast<std::uint64_t>(st.st_size) < range.offset + range.length) return std::string("early eof");
    return std::nullopt;
  };
  co_return co_await blocking(pool, look);
}

}  // namespace vantorel::social
