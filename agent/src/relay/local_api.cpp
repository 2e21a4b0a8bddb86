#include "relay/local_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <utility>

#include "infra/spawn.hpp"

namespace vantorel::relay {

namespace {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto local_tuple = asio::as_tuple(use_awaitable);

// The kept-alive connection went away between two requests: the request can
// go again on a new one.
bool is_stale(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class Body>
LocalHead head_of(const bhttp::response<Body>& res) {
  LocalHead h;
  h.status = static_cast<int>(res.result_int());
  for (const auto& f : res) h.headers.push_back({lower_ascii(f.name_string()), std::string(f.value())});
  return h;
}
}  // namespace

struct LocalApi::Impl {
  asio::any_io_executor ex;
  std::uint16_t port;
  std::chrono::milliseconds stall;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> body_parser;
  bool streaming = false;          // an answer's body is being read through next_piece
  bool aborted = false;            // abort() was called: nothing more goes out
  bool body_unsent = false;        // the last answer came before the request's body went
  std::optional<Error> broke_off;  // after the bytes before it were handed on

  void drop() {
    if (stream) {
      error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->close();
    }
    stream.reset();
    buffer.clear();
    body_parser.reset();
    streaming = false;
  }

  awaitable<Status> connect() {
    if (aborted) co_return fail("the request was abandoned");
    stream.emplace(ex);
    stream->expires_after(stall);
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await stream->async_connect(ep, local_tuple);
    if (ec) {
      drop();
      co_return fail("connect 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
    error_code oec;
    stream->socket().set_option(tcp::no_delay(true), oec);
    co_return Status{};
  }

  // Sends `req` and reads the answer's head with `parser`, on the kept
  // connection when there is one. A body goes out while the answer is
  // awaited: an answer that comes before the whole body went (one over the
  // API's body limit, which the API answers from the head alone) is read as
  // the API gave it, and the rest of the body stays unsent.
  template <class Parser>
  awaitable<Status> exchange(bhttp::request<bhttp::string_body>& req, std::optional<Parser>& parser,
                             std::size_t body_limit) {
    if (streaming) drop();  // an answer left half read
    broke_off.reset();
    body_unsent = false;
    const bool has_body = !req.body().empty();
    bool reused = stream.has_value();
    for (int attempt = 0;; ++attempt) {
      if (!stream) {
        if (auto c = co_await connect(); !c) co_return c;
        reused = false;
      }
      bhttp::request_serializer<bhttp::string_body> sr(req);
      stream->expires_after(stall);
      auto [wec, wn] = co_await bhttp::async_write_header(*stream, sr, local_tuple);
      (void)wn;
      if (wec) {
        drop();
        if (reused && attempt == 0 && !aborted) continue;
        co_return fail("sending the request: " + wec.message());
      }
      auto body = std::make_shared<BodyWrite>(ex);
      if (has_body) spawn_detached(ex, "local api request body", write_body(*stream, sr, body));
      parser.emplace();
      parser->body_limit(body_limit);
      auto [rec, rn] = co_await bhttp::async_read_header(*stream, buffer, *parser, local_tuple);
      if (has_body && !body->done) {
        // Answered before the body went whole: the rest is not wanted.
        body_unsent = true;
        stream->socket().cancel();
        while (!body->done) co_await body->finished.wait();
      }
      if (rec) {
        const bool nothing_came = rn == 0;
        drop();
        if (reused && attempt == 0 && nothing_came && is_stale(rec) && !aborted) continue;
        co_return fail("reading the answer: " + rec.message());
      }
      co_return Status{};
    }
  }

  struct BodyWrite {
    explicit BodyWrite(asio::any_io_executor e) : finished(e) {}
    Signal finished;
    bool done = false;
  };

  // The body of a request whose head went out; the caller waits for it to end.
  static awaitable<void> write_body(beast::tcp_stream& s, bhttp::request_serializer<bhttp::string_body>& sr,
                                    std::shared_ptr<BodyWrite> body) {
    auto [ec, n] = co_await bhttp::async_write(s, sr, local_tuple);
    (void)ec;
    (void)n;
    body->done = true;
    body->finished.wake();
  }

  bhttp::request<bhttp::string_body> build(std::string_view method, std::string_view target,
                                           const std::vector<LocalHeader>& headers, std::string body) const {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& h : headers) req.insert(h.name, h.value);
    req.body() = std::move(body);
    req.keep_alive(true);
    if (method == "POST" || method == "PUT" || !req.body().empty()) req.prepare_payload();
    return req;
  }
};

LocalApi::LocalApi(asio::any_io_executor ex, std::uint16_t port, std::chrono::milliseconds stall_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->ex = std::move(ex);
  impl_->port = port;
  impl_->stall = stall_limit;
}

LocalApi::~LocalApi() { impl_->drop(); }

void LocalApi::abort() {
  impl_->aborted = true;
  if (impl_->stream) {
    error_code ec;
    impl_->stream->socket().cancel(ec);
    impl_->stream->socket().close(ec);
  }
}

awaitable<Result<LocalAnswer>> LocalApi::send(std::string method, std::string target, std::vector<LocalHeader> headers,
                                              std::string body) {
  auto req = impl_->build(method, target, headers, std::move(body));
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  if (auto st = co_await impl_->exchange(req, parser, kMaxBody); !st) co_return fail(st.error());
  impl_->stream->expires_after(impl_->stall);
  auto [ec, n] = co_await bhttp::async_read(*impl_->stream, impl_->buffer, *parser, local_tuple);
  (void)n;
  if (ec) {
    impl_->drop();
    co_return fail("reading the answer: " + ec.message());
  }
  auto res = parser->release();
  LocalAnswer out{head_of(res), std::move(res.body())};
  if (!res.keep_alive() || impl_->body_unsent) impl_->drop();
  co_return out;
}

awaitable<Result<LocalHead>> LocalApi::open(std::string target, std::vector<LocalHeader> headers) {
  auto req = impl_->build("GET", target, headers, {});
  if (auto st = co_await impl_->exchange(req, impl_->body_parser, std::numeric_limits<std::uint64_t>::max()); !st)
    co_return fail(st.error());
  impl_->streaming = true;
  co_return head_of(impl_->body_parser->get());
}

awaitable<Result<std::string>> LocalApi::next_piece(std::string_view prefix) {
  if (auto e = std::exchange(impl_->broke_off, std::nullopt)) co_return fail(*e);
  if (!impl_->streaming) co_return std::string(prefix);
  auto& parser = *impl_->body_parser;
  // Reads go through the connection's buffer, at most 64 KiB at a time and
  // no more than it has room for: room enough for that from the start.
  impl_->buffer.reserve(std::size_t{64} << 10);
  // The body's bytes land behind the prefix, in the frame they go out in.
  const std::size_t at = prefix.size();
  std::string piece(at + kPiece, '\0');
  std::copy(prefix.begin(), prefix.end(), piece.begin());
  std::size_t filled = 0;
  // A piece is filled up (or the body ends) before it is handed on.
  while (filled < kPiece && !parser.is_done()) {
    parser.get().body().data = piece.data() + at + filled;
    parser.get().body().size = kPiece - filled;
    impl_->stream->expires_after(impl_->stall);
    auto [ec, n] = co_await bhttp::async_read_some(*impl_->stream, impl_->buffer, parser, local_tuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      filled = kPiece - parser.get().body().size;
      impl_->drop();
      Error e{ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                  ? "the answer broke off before its end"
                  : "reading the answer: " + ec.message()};
      if (filled == 0) co_return fail(std::move(e));
      // The bytes that came first go on; the failure follows them.
      impl_->broke_off = std::move(e);
      piece.resize(at + filled);
      co_return piece;
    }
    filled = kPiece - parser.get().body().size;
  }
  piece.resize(at + filled);
  if (parser.is_done()) {
    // The whole body is in; the connection serves the next request.
    const bool keep = parser.keep_alive();
    impl_->streaming = false;
    impl_->body_parser.reset();
    if (!keep) impl_->drop();
  }
  co_return piece;
}

}  // namespace vantorel::relay
