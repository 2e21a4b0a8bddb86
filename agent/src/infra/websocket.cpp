/*
 * Opens a WebSocket client connection, plain or over TLS, and carries messages across it.
 * Connecting parses the address, resolves it, connects, runs the TLS and upgrade handshakes and
 * only then starts a detached read loop. That loop puts each message, and finally one item telling
 * how the connection ended, into a bounded inbox which the handle's reads drain. Sends, pings and
 * closes hop onto the connection's strand and take turns on a mutex. The handle and the loop share
 * ownership of the state, so dropping the handle has to tear the socket down for the loop to
 * finish.
 */
#include "infra/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <mutex>

#include "infra/async_race.hpp"
#include "infra/byte_stream.hpp"
#include "infra/http_client.hpp"
#include "infra/spawn.hpp"
#include "infra/tls.hpp"

namespace vantorel::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Inbox = asio::experimental::concurrent_channel<void(error_code, Incoming)>;
using Strand = asio::strand<asio::any_io_executor>;
// Completion errors come back as values beside the result instead of being thrown.
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Quotes and backslashes in the reason are escaped: code 1000 with the reason a"b gives
// Some(CloseFrame { code: 1000, reason: "a\"b" }).
std::string describe_close(const std::optional<CloseFrame>& close) {
  if (!close) return "None";
  std::string reason;
  for (char c : close->reason) {
    if (c == '"' || c == '\\') reason.push_back('\\');
    reason.push_back(c);
  }
  return "Some(CloseFrame { code: " + std::to_string(close->code) + ", reason: \"" + reason + "\" })";
}

// The WebSocket stream of a connection, plain or TLS alike. Nothing here
// offers permessage-deflate, so the stream is built without it.
using WsStream = websocket::stream<ByteStream, false>;

// The state shared by the connection handle and its read loop. Every socket
// operation runs on `strand`.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Strand strand;
  // Bounded: when it is full the read loop waits in its send and takes nothing more from the
  // socket until a message is read.
  Inbox inbox;
  // Held for the whole of a write, ping or close, so frames from concurrent callers go out one
  // after another.
  AsyncMutex write_mutex;
  // Guards `end`, which the handle's reads touch from the caller's executor and not from the
  // strand.
  std::mutex end_mutex;
  std::optional<Incoming> end;  // sticky once read
  int status = 0;
  std::vector<Header> response_headers;
  std::chrono::milliseconds idle_timeout{0};   // 0: silence is never given up
  std::chrono::milliseconds write_timeout{0};  // 0: a send may take as long as it takes
  // Declared before `ws`, so it is destroyed after the stream that uses it.
  std::shared_ptr<ssl::context> ctx;           // kept alive for TLS streams
  WsStream ws;
  // Read and written on the strand only, hence no lock or atomic.
  bool torn_down = false;

  Impl(Strand s, std::size_t queue, std::shared_ptr<ssl::context> c, ByteStream stream)
      : strand(s), inbox(s, queue), write_mutex(s), ctx(std::move(c)), ws(std::move(stream)) {}

  // Sends one message. `data` is taken by value so that the bytes live in the coroutine frame
  // until the write completes.
  awaitable<Status> write(bool text, std::string data) {
    auto guard = co_await write_mutex.lock();
    // Checked after the lock, since the connection may have been torn down while this call waited
    // its turn.
    if (torn_down) co_return fail("websocket: connection closed");
    ws.text(text);
    // A peer that stopped reading has the socket closed under the write.
    struct WriteWatch {
      bool done = false;
      bool stalled = false;
    };
    // Shared with the timer's handler, which may still run after this coroutine has finished and
    // its frame is gone.
    auto watch = std::make_shared<WriteWatch>();
    std::optional<asio::steady_timer> limit;
    if (write_timeout.count() > 0) {
      limit.emplace(strand, write_timeout);
      // A weak reference keeps a pending timer from prolonging the life of the connection.
      std::weak_ptr<Impl> weak = shared_from_this();
      limit->async_wait([weak, watch](error_code ec) {
        if (ec || watch->done) return;
        if (auto self = weak.lock()) {
          watch->stalled = true;
          self->teardown();
        }
      });
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), as_tuple_awaitable);
    (void)n;
    // Cancelling cannot call back a handler that is already queued with success. The flag makes
    // such a late one return without closing a healthy socket.
    watch->done = true;
    if (limit) limit->cancel();
    // Tested before `ec`: the teardown makes the write fail too, and its own error would hide the
    // reason. A limit of 30000 ms reads "30s", one of 1500 ms "1500ms".
    if (watch->stalled) {
      const auto ms = write_timeout.count();
      co_return fail("websocket: write stalled for " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
    }
    if (ec) co_return fail("websocket: " + ec.message());
    co_return Status{};
  }

  awaitable<Status> ping(std::string payload) {
    auto guard = co_await write_mutex.lock();
    if (torn_down) co_return fail("websocket: connection closed");
    // A control frame carries at most 125 bytes of payload, so a longer one is cut.
    websocket::ping_data data(payload.substr(0, std::min<std::size_t>(payload.size(), 125)));
    auto [ec] = co_await ws.async_ping(data, as_tuple_awaitable);
    if (ec) co_return fail("websocket: " + ec.message());
    co_return Status{};
  }

  // Waits its turn behind a running write, then does the closing handshake. It does nothing when
  // the connection is already down or was closed before.
  awaitable<void> close(std::uint16_t code, std::string reason) {
    auto guard = co_await write_mutex.lock();
    if (torn_down || !ws.is_open()) co_return;
    // The close code takes 2 of the 125 payload bytes, which leaves 123 for the reason.
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               reason.substr(0, std::min<std::size_t>(reason.size(), 123)));
    // The server has 5 s to answer with its close frame; then the socket is closed anyway.
    asio::steady_timer limit(strand, std::chrono::seconds(5));
    std::weak_ptr<Impl> weak = shared_from_this();
    limit.async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->teardown();
    });
    auto [ec] = co_await ws.async_close(cr, as_tuple_awaitable);
    (void)ec;
    limit.cancel();
    // The outcome of the handshake does not matter here: the socket is closed either way.
    teardown();
  }

  // Closes the socket at once, without a close frame, and does nothing the second time. It must
  // run on the strand. It does not take the write mutex, so it can break a write that holds it:
  // closing makes the pending operations complete with an error, which also ends the read loop.
  void teardown() {
    if (torn_down) return;
    torn_down = true;
    error_code ec;
    auto& tcp_layer = ws.next_layer().tcp();
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_layer.close();
  }

  // Reads messages into the inbox until the connection ends.
  static awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // A new buffer for each message, because async_read appends one whole message to what it is
      // given.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, as_tuple_awaitable);
      (void)n;
      Incoming in;
      if (!ec) {
        in.kind = self->ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        in.data = beast::buffers_to_string(buffer.data());
        // Waits while the inbox is full. An error means that the handle has closed the inbox, so
        // nobody will read again.
        auto [sec] = co_await self->inbox.async_send(error_code{}, std::move(in), as_tuple_awaitable);
        if (sec) co_return;  // the connection handle is gone
        continue;
      }
      // A close frame that arrived is the end, even when answering it
      // failed (a server that closes the socket right after its frame).
      const auto& r = self->ws.reason();
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        in.kind = Incoming::Kind::closed;
        if (r.code != websocket::close_code::none)
          in.close = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str())};
      } else if (ec == beast::error::timeout) {
        in.kind = Incoming::Kind::error;
        const auto ms = self->idle_timeout.count();
        in.data = "the server stayed silent for " +
                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms") +
                  " (no answer to a ping)";
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                 ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted) {
        in.kind = Incoming::Kind::ended;
      } else {
        in.kind = Incoming::Kind::error;
        in.data = ec.message();
      }
      // Closed before the final item is queued, because that send may wait for room for as long as
      // nobody reads.
      self->teardown();
      co_await self->inbox.async_send(error_code{}, std::move(in), as_tuple_awaitable);
      co_return;
    }
  }
};

namespace {

// Tells numeric addresses from names, because the TLS server name extension is for host names
// only.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

Result<ParsedUrl> parse_ws_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("websocket: invalid address");
  ParsedUrl p;
  std::string scheme(u->scheme());
  if (scheme == "wss" || scheme == "https") {
    p.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return fail("websocket: unsupported scheme " + scheme);
  }
  // The address form has no brackets around an IPv6 host, as the resolver wants it. The host
  // header below is built from the encoded form, which keeps them.
  p.host = std::string(u->host_address());
  if (p.host.empty()) return fail("websocket: address without host");
  p.port = u->has_port() ? std::string(u->port()) : (p.tls ? "443" : "80");
  p.target = std::string(u->encoded_path());
  // The request line needs a path, so an address without one asks for "/".
  if (p.target.empty()) p.target = "/";
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  std::string host_text(u->encoded_host());
  bool default_port = (p.tls && p.port == "443") || (!p.tls && p.port == "80");
  p.host_header = default_port ? host_text : host_text + ":" + p.port;
  return p;
}

// Must run before the upgrade handshake, because the decorator adds its headers to that request.
void configure(Connection::Impl& impl, const ConnectOptions& options) {
  impl.ws.read_message_max(options.max_message_bytes);
  // A client masks what it sends through this buffer, one socket write per
  // fill: large frames (relayed files) go out in few writes.
  impl.ws.write_buffer_bytes(std::size_t{64} << 10);
  // Copied into the decorator, which the stream keeps. `set` replaces a field of the same name, so
  // the last of several equal names wins.
  auto headers = options.headers;
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
}

// Sends the upgrade request, records the server's answer and then switches to the timeouts of an
// open connection. The status and headers are stored before the error is looked at.
awaitable<Status> handshake(Connection::Impl& impl, const ParsedUrl& url, const ConnectOptions& options) {
  websocket::response_type response;
  auto [ec] = co_await impl.ws.async_handshake(response, url.host_header, url.target, as_tuple_awaitable);
  impl.status = static_cast<int>(response.result_int());
  for (const auto& f : response)
    impl.response_headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (ec) {
    if (ec == websocket::error::upgrade_declined || (impl.status != 0 && impl.status != 101)) {
      std::string message = "websocket handshake: HTTP " + http::status_text(impl.status);
      // A server that refuses the credentials says so by its kind.
      if (impl.status == 401 || impl.status == 403) co_return fail(ErrorKind::Forbidden, std::move(message));
      co_return fail(std::move(message));
    }
    co_return fail("websocket handshake: " + ec.message());
  }
  // The deadline set before connecting would otherwise still cut off the open connection. From
  // here the WebSocket stream's own timeouts apply.
  impl.ws.next_layer().tcp().expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(options.connect_timeout);
  // The cast drops fractions of a second, so a connect timeout of 800 ms becomes 0 and falls back
  // to 5 s.
  if (t.handshake_timeout.count() <= 0) t.handshake_timeout = std::chrono::seconds(5);
  if (options.idle_timeout.count() > 0) {
    t.idle_timeout = options.idle_timeout;
    // Beast pings a quiet peer before the idle timeout runs out, so a server that merely has
    // nothing to say stays connected as long as it answers.
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  impl.ws.set_option(t);
  // Kept beside the stream's option because the read loop names it in its error text. Negative
  // values count as 0.
  impl.idle_timeout = options.idle_timeout.count() > 0 ? options.idle_timeout : std::chrono::milliseconds(0);
  impl.write_timeout = options.write_timeout.count() > 0 ? options.write_timeout : std::chrono::milliseconds(0);
  co_return Status{};
}

awaitable<Result<tcp::resolver::results_type>> resolve(Strand strand, const ParsedUrl& url,
                                                       std::chrono::milliseconds limit) {
  tcp::resolver resolver(strand);
  auto r = co_await (resolver.async_resolve(url.host, url.port, as_tuple_awaitable) || sleep_for(limit));
  // Index 1 means that the sleep finished before the resolver.
  if (r.index() == 1) co_return fail("resolve " + url.host + ": timed out");
  auto [ec, results] = std::get<0>(std::move(r));
  if (ec) co_return fail("resolve " + url.host + ": " + ec.message());
  co_return results;
}

// Performs the whole connection sequence, and a failing step returns its error with the host or
// stage named. The handle is not built here, so a half-open connection is released with `impl`.
awaitable<Result<std::shared_ptr<Connection::Impl>>> open(std::string url_text, ConnectOptions options) {
  auto parsed = parse_ws_url(url_text);
  if (!parsed) co_return std::unexpected(parsed.error());
  const ParsedUrl& url = *parsed;
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto deadline = options.connect_timeout.count() > 0 ? options.connect_timeout : std::chrono::milliseconds(15000);
  // At least one slot, so the read loop can store a message while no reader is waiting.
  std::size_t queue = std::max<std::size_t>(options.read_queue, 1);

  // Name lookup has the deadline to itself and the steps after it share a second one: with the
  // default of 15 s, connecting can take up to about 30 s.
  auto endpoints = co_await resolve(strand, url, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  std::shared_ptr<ssl::context> ctx;
  // Stays null for a plain connection. It is dereferenced only on the TLS branch below.
  if (url.tls) ctx = tls::client_context();
  auto stream =
      url.tls ? ByteStream::tls(beast::tcp_stream(strand), *ctx) : ByteStream::plain(beast::tcp_stream(strand));
  auto impl = std::make_shared<Connection::Impl>(strand, queue, ctx, std::move(stream));
  auto& tcp_layer = impl->ws.next_layer().tcp();
  // One expiry spans the TCP connect, the TLS handshake and the upgrade, until the handshake step
  // lifts it.
  tcp_layer.expires_after(deadline);
  auto [ec, ep] = co_await tcp_layer.async_connect(*endpoints, as_tuple_awaitable);
  (void)ep;
  if (ec) co_return fail("connect " + url.host + ":" + url.port + ": " + ec.message());
  // Messages go out as they are written (small ones too: chat lines, relayed events).
  error_code nec;
  tcp_layer.socket().set_option(tcp::no_delay(true), nec);
  if (auto* tls_layer = impl->ws.next_layer().tls()) {
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls_layer->native_handle(), url.host.c_str()))
      co_return fail("tls handshake: cannot set the server name");
    tls_layer->set_verify_mode(ssl::verify_peer);
    // A valid chain is not enough: the certificate must also be issued for this host.
    tls_layer->set_verify_callback(ssl::host_name_verification(url.host));
    auto [hec] = co_await tls_layer->async_handshake(ssl::stream_base::client, as_tuple_awaitable);
    if (hec) {
      std::string msg = hec.message();
      // The handshake error alone is generic, so the certificate check's own reason is appended
      // when it failed.
      long verify = SSL_get_verify_result(tls_layer->native_handle());
      if (verify != X509_V_OK) msg += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      co_return fail("tls handshake with " + url.host + ": " + msg);
    }
  }
  configure(*impl, options);
  // The references passed here stay valid because this coroutine waits for the handshake to
  // finish.
  auto hs = co_await co_spawn(strand, handshake(*impl, url, options), use_awaitable);
  if (!hs) co_return std::unexpected(hs.error());
  // Started only after the upgrade, when there are messages to read. The loop holds its own
  // reference to `impl`.
  spawn_detached(strand, "websocket read loop", Connection::Impl::read_loop(impl));
  co_return impl;
}

}  // namespace

awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(std::string url, ConnectOptions options) {
  tls::init();
  auto ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<Impl>> r = fail("websocket: not started");
  try {
    // An exception on the way, such as a context that cannot be built, becomes a failed result for
    // the caller.
    r = co_await co_spawn(ex, open(std::move(url), std::move(options)), use_awaitable);
  } catch (const std::exception& e) {
    r = fail(std::string("websocket: ") + e.what());
  }
  if (!r) co_return std::unexpected(r.error());
  co_return std::unique_ptr<Connection>(new Connection(std::move(*r)));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the inbox releases a read loop that waits for room in it. The teardown then ends a loop
// that waits on the socket. It is handed to the strand because the handle may be dropped on
// another thread, and the captured pointer keeps the state alive until it has run.
Connection::~Connection() {
  if (!impl_) return;
  auto impl = impl_;
  impl->inbox.close();
  impl->inbox.cancel();
  spawn_later(impl->strand, "websocket teardown", [impl] { impl->teardown(); });
}

awaitable<Incoming> Connection::read() {
  {
    // The ending is queued just once, so later reads must be answered from here or they would wait
    // for an item that never comes. The lock is released before the wait below.
    std::lock_guard lk(impl_->end_mutex);
    if (impl_->end) co_return *impl_->end;
  }
  auto [ec, in] = co_await impl_->inbox.async_receive(as_tuple_awaitable);
  // A read cancelled from outside (the other side of a race won) has read
  // nothing: it ends as cancelled, not as a failed connection.
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (ec) {
    Incoming err;
    err.kind = Incoming::Kind::error;
    err.data = ec.message();
    co_return err;
  }
  // Remembered for the reads that follow, in this function and in try_read.
  if (in.is_end()) {
    std::lock_guard lk(impl_->end_mutex);
    impl_->end = in;
  }
  co_return in;
}

// Takes a queued message without waiting and is empty when there is none. Once the ending has been
// read, each call returns it again.
std::optional<Incoming> Connection::try_read() {
  {
    std::lock_guard lk(impl_->end_mutex);
    if (impl_->end) return impl_->end;
  }
  std::optional<Incoming> out;
  impl_->inbox.try_receive([&](error_code ec, Incoming in) {
    if (!ec) out = std::move(in);
  });
  if (out && out->is_end()) {
    std::lock_guard lk(impl_->end_mutex);
    impl_->end = out;
  }
  return out;
}

// A send is never cancelled from outside: a frame cut midway would leave the
// stream unusable, and a cancellation handed across to the strand may
// outlive the send it was meant for. abort() ends a send that must not wait.
awaitable<Status> Connection::send_text(std::string text) {
  co_return co_await co_spawn(impl_->strand, impl_->write(true, std::move(text)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

awaitable<Status> Connection::send_binary(std::string bytes) {
  co_return co_await co_spawn(impl_->strand, impl_->write(false, std::move(bytes)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

awaitable<Status> Connection::send_ping(std::string payload) {
  co_return co_await co_spawn(impl_->strand, impl_->ping(std::move(payload)),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

awaitable<void> Connection::close(std::uint16_t code, std::string reason) {
  co_await co_spawn(impl_->strand, impl_->close(code, std::move(reason)), use_awaitable);
}

// Posted to the strand without waiting for the write mutex, so it also ends a send that is stuck
// holding it.
void Connection::abort() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->teardown(); });
}

// Needs neither lock nor strand: the handshake fills both before the handle exists and nothing
// changes them afterwards.
int Connection::handshake_status() const { return impl_->status; }
const std::vector<Header>& Connection::handshake_headers() const { return impl_->response_headers; }

}  // namespace vantorel::ws
