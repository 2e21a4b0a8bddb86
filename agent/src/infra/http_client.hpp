#pragma once
// Outgoing HTTP(S) on libcurl's multi interface, driven by the io_context of
// the awaiting coroutine: curl's sockets are watched with the context's
// reactor and its timeouts run on a steady_timer, all on one strand of that
// context. A transfer in flight holds no thread; the blocking pool is used
// only to open body files and to commit downloads, while the bytes of a body
// file or a download are read and written on the event loop, a piece of up
// to 1 MiB at a time. Every Client on the same io_context shares one multi
// handle, and with it the connection and DNS caches (keep-alive); a Client
// is safe to use from several coroutines at once.
//
// Concurrency is bounded per service: a Request names its group ("ai",
// "upload", "download", "relay"; empty for the default one), and a request
// beyond its group's bound waits on the event loop for a slot, holding no
// thread (see service_limit()). A name "<group>:<member>" ("upload:youtube")
// is a group of its own with the bound of <group>, so that one hung service
// holds only its own slots.
//
// Limits: every request has a stall limit (no byte moved for that long ends
// it, 60 s unless the request says otherwise), the connect limit, and an
// overall limit only where the request sets one. The transfer also ends when
// the awaiting coroutine is cancelled (losing an `||` race, a cancelled
// task): its handle leaves the multi handle at once and send() returns an
// Error. The `cancel` flag of a Request does the same from any thread.
//
// TLS: the peer's certificate and host name are always verified. The trust
// store is the system's, or the file named by SSL_CERT_FILE (and the
// directory SSL_CERT_DIR) when set, read through env::get, so tests can serve
// HTTPS with their own certificate.
//
// Errors: a transport failure (resolve, connect, TLS, time-out, stall,
// aborted, file error) is an Error whose message is curl's description with
// detail ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 1
// ..."), with the request's URL query and header values taken out. Any HTTP
// status, 4xx and 5xx included, is a successful Response: callers look at
// `status` themselves.
//
// Usage:
//   http::Client client(state.pool);
//   auto r = co_await client.get(url, {{"Client-Id", id}});
//   if (!r) ...r.error().message...;  else if (r->ok()) ...r->body...
//
//   http::Request req{.method = "POST", .url = url};
//   req.multipart = {{.name = "video", .file_path = "/tmp/a.mp4", .content_type = "video/mp4"}};
//   req.service = "upload";
//   req.progress = [&](const http::Progress& p) { ...; return true; };
//   auto r = co_await client.send(std::move(req));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// A body made by the caller while it is sent: fills `buffer` with the next
// bytes and returns how many, 0 at the end, or an Error to abort the
// transfer. It runs on the event loop: it must be quick and never block.
using BodySource = std::function<Result<std::size_t>(std::span<char> buffer)>;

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
  // body_source when set, else body_file when set, else body. Nothing but
  // `body` is held in memory: files and sources stream.
  std::string body;
  // A file, or the range of it from body_file_offset, body_file_length bytes
  // long (to its end when unset); its length is the Content-Length.
  std::optional<std::string> body_file;
  // The body file as a descriptor the caller keeps open until send()
  // returns (body_file then only names it in messages). It is read with
  // pread, never moved, so several requests may share it: an upload that
  // holds its file open keeps its bytes when the path is replaced.
  int body_file_fd = -1;
  std::uint64_t body_file_offset = 0;
  std::optional<std::uint64_t> body_file_length;
  // A body made while it is sent, body_source_size bytes long (sent chunked
  // when the size is unknown).
  BodySource body_source;
  std::optional<std::uint64_t> body_source_size;
  std::vector<MultipartPart> multipart;
  // When set, the answer's body is written to this file instead of
  // Response::body: into "<download_to>.part", renamed over download_to once
  // the whole answer is in; a failed transfer removes the ".part" file.
  std::optional<std::string> download_to;
  // With download_to: the SHA-256 of the bytes written is computed on the
  // way, as they arrive, and given in Response::download_sha256.
  bool hash_download = false;
  // Limits. timeout 0 = no limit on the whole transfer; stall_timeout: end
  // the transfer when no byte moved for that long (0 = never).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{60000};
  bool follow_redirects = true;
  std::size_t max_response_bytes = std::size_t{64} << 20;  // in-memory bodies only
  // The concurrency group ("ai", "upload", "download", "relay"...); empty: the default group.
  std::string service;
  // Called on the event loop during the transfer: it must be quick and never
  // block. Return false to abort the transfer.
  std::function<bool(const Progress&)> progress;
  // Setting it to true from any thread aborts the transfer soon after.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received (last response of redirects)
  std::string body;
  std::string effective_url;
  // The SHA-256 of a download's bytes (64 lower-case hex digits), when the
  // request asked for it with hash_download.
  std::string download_sha256;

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
  // `pool` opens body files and commits downloads; the transfers themselves
  // run on the io_context of the coroutine that awaits them.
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

private:
  asio::thread_pool& pool_;
  ClientOptions options_;
};

// Whether a request of `method` may be sent again with no harm (GET, HEAD,
// OPTIONS, PUT, DELETE). Any other request is never sent twice by the
// client: it goes out on a fresh connection, and one that dies before the
// answer fails the request with "the platform may have acted: the answer
// was lost" in its message.
bool is_idempotent(std::string_view method);
// Whether `error` of a send is such a lost answer: the request went out and
// the server may have acted on it.
bool answer_was_lost(const Error& error);

// How many transfers of the group `service` run at once on one io_context
// (the default group's bound for names without one of their own).
std::size_t service_limit(std::string_view service);

// `text` with the query of `request`'s URL, each of its values and each
// header value (the request's and `extra`) replaced by "<redacted>".
std::string redact_request(std::string text, const Request& request, const Headers& extra = {});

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
