#pragma once
// The request and reply types every route handler of the agent works with.
// A handler is a coroutine `awaitable<Reply> handler(RequestContext&)`: it
// reads the typed path parameters, the query and the JSON body through the
// context, and answers a Reply (JSON, text, a file or a stream). Errors are
// answered by returning an ApiError, which converts to its Reply.
//
// This header stays light: Beast and the socket live in the .cpp files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "infra/url_query.hpp"

namespace vantorel {
struct AppState;
}

namespace vantorel::server {

class Reply;
struct ServerContext;

// ---------------------------------------------------------------------------
// Streamed reply bodies (the event stream, files): the connection hands the
// body function a writer; each write goes straight to the socket.
class StreamWriter {
public:
  virtual ~StreamWriter() = default;
  // Writes bytes (as one chunk when the reply is chunked). False once the
  // client has gone away; the body function should then return.
  virtual awaitable<bool> write(std::string_view bytes) = 0;
  // Registers the function the connection calls (on the connection's strand)
  // when the peer closes its side or the server starts draining. Called at
  // most once; replaces an earlier registration.
  virtual void on_close(std::function<void()> fn) = 0;
  // True once the peer has gone or the server is draining.
  virtual bool closing() const = 0;
  // Ends the answer as broken: nothing more is written, not even the end of
  // a chunked body, and the connection closes, so that the client sees an
  // answer cut short rather than a complete one.
  virtual void abort() = 0;
};

using StreamBody = std::function<awaitable<void>(StreamWriter&)>;

// ---------------------------------------------------------------------------
// One HTTP answer: status, headers (lower-case names) and a body that is
// either a text held here or a stream produced by a body function.
class Reply {
public:
  Reply() = default;
  explicit Reply(unsigned status) : status_(status) {}

  unsigned status() const { return status_; }
  void set_status(unsigned s) { status_ = s; }

  // Replaces every header of that name.
  Reply& set_header(std::string_view name, std::string value);
  // Adds a header beside any of the same name.
  Reply& add_header(std::string_view name, std::string value);
  void remove_header(std::string_view name);
  // The first header of that name.
  const std::string* header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  void set_body(std::string b) { body_ = std::move(b); }

  // A streamed body: `length` is the exact byte count when known (sent as
  // content-length), else the body goes out in chunked encoding.
  void set_stream(StreamBody fn, std::optional<std::uint64_t> length = std::nullopt) {
    stream_ = std::move(fn);
    stream_length_ = length;
  }
  const StreamBody& stream() const { return stream_; }
  std::optional<std::uint64_t> stream_length() const { return stream_length_; }
  bool is_stream() const { return static_cast<bool>(stream_); }

  // When set the connection is closed after this reply.
  bool close_after = false;

private:
  unsigned status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  StreamBody stream_;
  std::optional<std::uint64_t> stream_length_;
};

// JSON answer with `content-type: application/json`.
Reply json_reply(std::string json, unsigned status = 200);
// Plain text answer with `content-type: text/plain; charset=utf-8`.
Reply text_reply(unsigned status, std::string text);
// No body at all.
Reply empty_reply(unsigned status);
// The answer of a route whose subsystem has not been built: 501 {"error":"not implemented"}.
Reply not_implemented_reply();

// ---------------------------------------------------------------------------
// ApiError: the error of every handler. Its kind picks the status, and the
// body is always {"error": message}. An Error from the layers below becomes
// one through its own kind (api_error_kind).
class ApiError {
public:
  enum class Kind {
    Database,
    DatabaseBusy,  // 503 "the database is busy; try again"
    ClipEngineError,
    NotFound,
    BadRequest,
    Forbidden,
    ServiceUnavailable,
    Conflict,
    Internal
  };

  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // The answer to an error of the layers below: its kind picks ours, its message is the text.
  explicit ApiError(const Error& e);

  // A failure of the SQL layer: the text is the SQL layer's description. A
  // busy or stopped database (ErrorKind::Busy) is the busy answer instead.
  static ApiError database(std::string sql_error) { return {Kind::Database, std::move(sql_error)}; }
  static ApiError database(const Error& e) { return busy_or(Kind::Database, e); }
  // The database did not answer in time: 503 {"error":"the database is busy; try again"}.
  static ApiError database_busy() { return {Kind::DatabaseBusy, std::string(kDatabaseBusyText)}; }
  static constexpr std::string_view kDatabaseBusyText = "the database is busy; try again";
  static ApiError clip_engine(std::string t) { return {Kind::ClipEngineError, std::move(t)}; }
  static ApiError clip_engine(const Error& e) { return busy_or(Kind::ClipEngineError, e); }
  static ApiError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static ApiError bad_request(std::string t) { return {Kind::BadRequest, std::move(t)}; }
  static ApiError forbidden(std::string t) { return {Kind::Forbidden, std::move(t)}; }
  static ApiError service_unavailable(std::string t) { return {Kind::ServiceUnavailable, std::move(t)}; }
  static ApiError conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
  // The outermost message of a general error; causes are never appended.
  static ApiError internal(const Error& e) { return busy_or(Kind::Internal, e); }
  static ApiError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  unsigned status() const;
  // The prefixed message the body carries ("not found: abc").
  std::string message() const;

  operator Reply() const;  // api_error_into_response

private:
  static ApiError busy_or(Kind kind, const Error& e) {
    if (e.kind == ErrorKind::Busy) return database_busy();
    return {kind, e.message};
  }

  Kind kind_;
  std::string text_;
};

Reply api_error_into_response(const ApiError& e);

// The handler error kind of an error kind: the clip engine's refusals are clip
// engine errors, an outside failure is internal, a busy database is the busy
// answer.
ApiError::Kind api_error_kind(ErrorKind kind);

// The body {"error": message}, compact.
std::string error_body(std::string_view message);

// JSON string literal of `text` (quotes included), as the JSON writer escapes it.
std::string json_quote(std::string_view text);

// ---------------------------------------------------------------------------
// The parsed query string: "application/x-www-form-urlencoded" pairs in order,
// names and values percent-decoded with "+" as a blank. The typed readers
// refuse a key given twice and a value of the wrong type with the router's
// query refusal (400, "Failed to deserialize query string: ...").
class Query {
public:
  static Query parse(std::string_view raw);

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // The single value of `key`; nullopt when absent; a refusal when given twice.
  std::expected<std::optional<std::string>, Reply> text(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, Reply> i64(std::string_view key) const;
  std::expected<std::optional<double>, Reply> number(std::string_view key) const;
  std::expected<std::optional<bool>, Reply> boolean(std::string_view key) const;

private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The router's refusals, all plain text.
Reply query_refusal(std::string_view reason);        // 400 Failed to deserialize query string: ...
Reply json_syntax_refusal(std::string_view reason);  // 400 Failed to parse the request body as JSON: ...
Reply json_shape_refusal(std::string_view reason);  // 422 Failed to deserialize the JSON body into the target type: ...
Reply json_content_type_refusal();                  // 415
Reply invalid_url_refusal(std::string_view reason);  // 400 Invalid URL: ...

// ---------------------------------------------------------------------------
namespace detail {
struct RawRequest;  // the connection's parsed request (Beast), opaque here
}

// Everything a handler gets about its request.
class RequestContext {
public:
  RequestContext(std::shared_ptr<AppState> state, const ServerContext& server, const detail::RawRequest& raw,
                 std::string_view path, std::string_view query,
                 std::vector<std::pair<std::string_view, std::string>> params);

  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& state_ptr() const { return state_; }
  const ServerContext& server() const { return server_; }

  // Whether the relay link's proxy made this call (see relay_refusals.hpp).
  bool via_relay() const { return via_relay_; }
  void set_via_relay(bool v) { via_relay_ = v; }

  // Raised by the connection when the client goes away while the handler
  // runs: a read the handler starts with it stops then (db/read_side.hpp).
  // Never empty. The connection watches its client only from the first time
  // a handler asks (`watch` runs then, once, with the flag it is to raise):
  // most answers never need it, and they never make a flag either.
  // Ask from the handler's own coroutine.
  const std::shared_ptr<std::atomic<bool>>& client_gone() const {
    if (!client_gone_) client_gone_ = std::make_shared<std::atomic<bool>>(false);
    if (watch_client_) std::exchange(watch_client_, nullptr)(client_gone_);
    return client_gone_;
  }
  using ClientWatch = std::function<void(const std::shared_ptr<std::atomic<bool>>& flag)>;
  void set_client_gone(std::shared_ptr<std::atomic<bool>> flag, ClientWatch watch = nullptr) {
    if (flag) client_gone_ = std::move(flag);
    watch_client_ = std::move(watch);
  }

  // Upper-case method text ("GET", "POST", ...). HEAD requests reach GET handlers
  // with method() "HEAD".
  std::string_view method() const;
  bool is_head() const;
  // The request path without the query, as sent (not decoded).
  std::string_view path() const { return path_; }
  // The raw query text after "?" (empty when none); has_query() tells "?" apart.
  std::string_view raw_query() const { return query_; }
  bool has_query() const;
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The whole body (already read, at most the route's limit).
  const std::string& body() const;

  // A path parameter, percent-decoded. Empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
  // The `{id}` parameter: the router has already checked it is a signed 64-bit decimal.
  std::int64_t id() const;

  // The query, parsed on first use.
  const Query& query() const;

  // The raw query through a strict reader (such as model::read_query<T>); a
  // reader's error becomes the query refusal (400).
  template <class F>
  auto query_as(F&& reader) const
      -> std::expected<typename std::invoke_result_t<F&, std::string_view>::value_type, Reply> {
    auto r = reader(raw_query());
    if (!r) return std::unexpected(query_refusal(r.error().message));
    return std::move(*r);
  }

  // The body as JSON text after the content-type check (415) and the syntax
  // check (400). The strict readers of the records then read it (422).
  std::expected<std::string_view, Reply> json_text() const;

  // json_text() then `reader(text)`; a reader's error becomes the 422
  // refusal, or the 400 one when the reader found the text malformed for its
  // type (an array with more values than the record has fields).
  template <class F>
  auto json_body(F&& reader) const
      -> std::expected<typename std::invoke_result_t<F&, std::string_view>::value_type, Reply> {
    auto t = json_text();
    if (!t) return std::unexpected(std::move(t.error()));
    auto r = reader(*t);
    if (!r) {
      using E = std::remove_cvref_t<decltype(r.error())>;
      if constexpr (requires { E::Kind::Syntax; }) {
        if (r.error().kind == E::Kind::Syntax) return std::unexpected(json_syntax_refusal(r.error().message));
      }
      return std::unexpected(json_shape_refusal(r.error().message));
    }
    return std::move(*r);
  }

private:
  std::shared_ptr<AppState> state_;
  const ServerContext& server_;
  const detail::RawRequest& raw_;
  std::string_view path_;
  std::string_view query_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  bool via_relay_ = false;
  mutable std::shared_ptr<std::atomic<bool>> client_gone_;  // made on first use when the connection gave none
  mutable ClientWatch watch_client_;
  mutable std::optional<Query> parsed_query_;
};

using Handler = std::function<awaitable<Reply>(RequestContext&)>;

using url::percent_decode;

// Byte-for-byte equality that takes the same time whatever the contents.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vantorel::server
