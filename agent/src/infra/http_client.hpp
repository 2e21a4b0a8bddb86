#pragma once
// Outgoing HTTP(S) on libcurl. Each request runs one curl easy handle on the
// blocking pool and the calling coroutine awaits it; nothing blocks an io
// thread. A Client shares its connection and DNS caches between its requests
// (keep-alive), and is safe to use from several coroutines at once.
//
// TLS: the peer's certificate and host name are always verified. The trust
// store is the system's, or the file named by SSL_CERT_FILE (and the
// directory SSL_CERT_DIR) when set, read through env::get, so tests can serve
// HTTPS with their own certificate.
//
// Errors: a transport failure (resolve, connect, TLS, time-out, aborted,
// file error) is an Error whose message is curl's description with detail
// ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 ...").
// Any HTTP status, 4xx and 5xx included, is a successful Response: callers
// look at `status` themselves.
//
// Usage:
//   http::Client client(state.pool);
//   auto r = co_await client.get(url, {{"Client-Id", id}});
//   if (!r) ...r.error().message...;  else if (r->ok()) ...r->body...
//
//   http::Request req{.method = "POST", .url = url};
//   req.multipart = {{.name = "video", .file_path = "/tmp/a.mp4", .content_type = "video/mp4"}};
//   req.progress = [&](const http::Progress& p) { ...; return true; };
//   auto r = co_await client.send(std::move(req));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// One part of a multipart/form-data body: inline bytes, or a file streamed from disk.
struct MultipartPart {
  std::string name;
  std::string data;                      // the part's bytes when file_path is empty
  std::optional<std::string> file_path;  // streamed from this file
  std::optional<std::string> filename;   // the part's file name (defaults to the file's name)
  std::optional<std::string> content_type;
};

// Transfer progress, in bytes; totals are 0 while unknown.
struct Progress {
  std::uint64_t upload_done = 0, upload_total = 0;
  std::uint64_t download_done = 0, download_total = 0;
};

struct Request {
  std::string method = "GET";  // any method: GET, POST, PUT, DELETE, PATCH, HEAD...
  std::string url;
  Headers headers;
  // The body. Exactly one of these is used: multipart when not empty, else
  // body_file when set (streamed, with its size as Content-Length), else body.
  std::string body;
  std::optional<std::string> body_file;
  std::vector<MultipartPart> multipart;
  // When set, the answer's body is written to this file (created or
  // truncated) instead of Response::body; a failed transfer removes it.
  std::optional<std::string> download_to;
  // Limits. timeout 0 = no limit on the whole transfer; stall_timeout: abort
  // when fewer than 1 byte per second moved for that long (0 = never).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds stall_timeout{60};
  bool follow_redirects = true;
  std::size_t max_response_bytes = std::size_t{64} << 20;  // in-memory bodies only
  // Called from the blocking pool's thread during the transfer; return false to abort it.
  std::function<bool(const Progress&)> progress;
  // Setting it to true from any thread aborts the transfer soon after.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received (last response of redirects)
  std::string body;
  std::string effective_url;

  bool ok() const { return status >= 200 && status < 300; }
  // The first header named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  Headers default_headers;  // sent with every request, before the request's own
  std::optional<std::string> user_agent;
};

class Client {
public:
  explicit Client(asio::thread_pool& pool, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  awaitable<Result<Response>> send(Request request);

  awaitable<Result<Response>> get(std::string url, Headers headers = {});
  awaitable<Result<Response>> post(std::string url, std::string body, std::string content_type, Headers headers = {});
  awaitable<Result<Response>> post_json(std::string url, std::string json_text, Headers headers = {});
  // application/x-www-form-urlencoded from the fields, in order.
  awaitable<Result<Response>> post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                                        Headers headers = {});

  // The synchronous transfer, for code that already runs on the blocking pool.
  Result<Response> perform(const Request& request);

private:
  struct Shared;
  asio::thread_pool& pool_;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The standard reason phrase of an HTTP status ("Forbidden"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// The status as number, blank and reason: "403 Forbidden", "599 <unknown status code>".
std::string status_text(int status);

// Percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_encode(std::string_view text);
// "a=1&b=x%20y": form encoding of the fields, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Initialises libcurl once for the process (the Client does it on first use;
// call it early from main to keep it off worker threads).
void global_init();

}  // namespace vantorel::http
