/*
 * Runs a WebSocket server on an io thread: an accept loop gives each socket a coroutine that does
 * the optional TLS handshake, answers plain HTTP requests, refuses or upgrades the WebSocket
 * request, then reads messages into an inbox. Test threads wait on that inbox under the
 * connection's mutex, while what they send is posted to the io context and written by one writer
 * coroutine per connection. The flags for silence and freezing change only on the io thread and
 * need no lock. A connection is handed to the test only after its upgrade, when its target and
 * headers are complete.
 */
#include "fakes/ws_server.hpp"
#include "fakes/completion.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

#include "fakes/http_exchange.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/tls.hpp"
#include "infra/byte_stream.hpp"

namespace vantorel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct FakeWsServer::Impl : LoopbackServer {
  std::shared_ptr<ssl::context> tls;
  FakeWsServerOptions options;

  // Guards accepted, count, refused, closers and all, which the io thread fills while test threads
  // read them.
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<FakeWsConnection>> accepted;
  std::size_t count = 0;
  std::size_t refused = 0;
  std::vector<std::function<void()>> closers;
  // Weak, so a connection can be freed once its coroutine has ended and the test has let go of its
  // handle. Expired entries stay in the list and are skipped at shutdown.
  std::vector<std::weak_ptr<FakeWsConnection::Impl>> all;
};

struct FakeWsConnection::Impl : std::enable_shared_from_this<FakeWsConnection::Impl> {
  // One queued action. data holds the message, the close reason or the ping payload; code matters
  // only to the two kinds that send a close frame.
  struct Out {
    enum class Kind { text, binary, close, close_and_reset, drop, ping } kind;
    std::string data;
    std::uint16_t code = 1000;
  };

  explicit Impl(asio::io_context& c) : ioc(c) {}
  virtual ~Impl() = default;
  virtual asio::awaitable<void> write_one(Out out) = 0;
  virtual void hard_close() = 0;
  // Ends the pending WebSocket read without closing the socket.
  virtual void stop_reading() = 0;

  asio::io_context& ioc;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<FakeWsMessage> inbox;
  std::deque<std::string> pongs;
  // Never goes back to false. The inbox may still hold unread messages when it is set.
  bool closed = false;
  std::string target;
  std::map<std::string, std::string> headers;
  std::deque<Out> outq;                          // io thread only
  bool writing = false;                          // io thread only
  bool silent = false;                           // io thread only
  bool frozen = false;                           // io thread only
  bool thawed = false;                           // io thread only
  bool resumed = false;                          // io thread only
  std::optional<asio::steady_timer> thaw_timer;  // io thread only; cancelled by thaw()

  void mark_closed() {
    std::lock_guard lk(m);
    closed = true;
    // Wakes all waiters, because recv, recv_pong and wait_closed share this condition variable
    // with different conditions.
    cv.notify_all();
  }

  // Called from test threads; the queue itself is touched only inside the posted handler. A
  // WebSocket stream allows one write at a time, so writing makes sure that a single writer runs:
  // of three quick sends, the first starts it and the other two usually just join the queue.
  void push(Out out) {
    auto self = shared_from_this();
    asio::post(ioc, [self, out = std::move(out)]() mutable {
      self->outq.push_back(std::move(out));
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->ioc, self->writer(self), asio::detached);
    });
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    while (!self->outq.empty()) {
      Out out = std::move(self->outq.front());
      self->outq.pop_front();
      // Once silent, entries are taken off the queue and discarded, close and drop included.
      if (!self->silent) co_await self->write_one(std::move(out));
    }
    // Nothing suspends between the last check of the queue and this line, so a push on the io
    // thread cannot slip in between and be left without a writer.
    self->writing = false;
  }

  void go_silent() {
    auto self = shared_from_this();
    asio::post(ioc, [self] {
      self->silent = true;
      // The cancelled read ends with an error, and read_loop sees from silent that it must go on
      // draining instead of closing the socket.
      self->stop_reading();
    });
  }

  void freeze() {
    auto self = shared_from_this();
    asio::post(ioc, [self] {
      // A read already pending is left to finish; read_loop looks at this flag only before it
      // starts the next one.
      self->frozen = true;
      // The timer serves as a signal: with the latest possible expiry it does not fire by itself,
      // and the wait ends when thaw() cancels it.
      self->thaw_timer.emplace(self->ioc, asio::steady_timer::time_point::max());
    });
  }

  void thaw(bool resume) {
    auto self = shared_from_this();
    asio::post(ioc, [self, resume] {
      // Remembered in a flag because read_loop may not have reached the wait yet; cancelling a
      // timer that nobody waits on would otherwise be lost.
      self->thawed = true;
      self->resumed = resume;
      if (self->thaw_timer) self->thaw_timer->cancel();
    });
  }
};

namespace {

// The clients never offer permessage-deflate, so the stream is built without it.
struct ConnImpl final : FakeWsConnection::Impl {
  websocket::stream<ws::ByteStream, false> ws;

  ConnImpl(asio::io_context& c, ws::ByteStream stream) : Impl(c), ws(std::move(stream)) {}

  asio::awaitable<void> write_one(Out out) override {
    switch (out.kind) {
      case Out::Kind::text:
      case Out::Kind::binary: {
        // The frame type is a setting of the stream, so it is set again before each message.
        ws.text(out.kind == Out::Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), tuple_awaitable);
        (void)ec;
        (void)n;
        break;
      }
      case Out::Kind::close: {
        // Completes only when the close handshake has ended or its time limit has passed, so
        // entries queued behind it wait that long.
        auto [ec] = co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data), tuple_awaitable);
        (void)ec;
        break;
      }
      case Out::Kind::close_and_reset: {
        // The frame as a server writes it (unmasked, reason at most 123
        // bytes), behind the WebSocket layer's back: nothing waits for the answer.
        const std::string reason = out.data.substr(0, 123);
        // 0x88 marks a final close frame; the length counts the two code bytes and the reason, and
        // the code goes high byte first. Code 1000 with reason "bye" gives 88 05 03 e8 and the
        // three letters. With 123 bytes of reason the length is 125, the most that fits this short
        // header.
        std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(out.code >> 8),
                          static_cast<char>(out.code & 0xff)};
        frame += reason;
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), tuple_awaitable);
        (void)ec;
        (void)n;
        error_code lec;
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // order, so the option has to be set before the close.
        ws.next_layer().tcp().socket().set_option(asio::socket_base::linger(true, 0), lec);
        ws.next_layer().tcp().socket().close(lec);
        break;
      }
      case Out::Kind::drop: hard_close(); break;
      case Out::Kind::ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(out.data.substr(0, 125)), tuple_awaitable);
        (void)ec;
        break;
      }
    }
  }

  // Sends neither a close frame nor a TLS shutdown. Errors are ignored so that it can run twice:
  // after a drop, the failed read in read_loop calls it again.
  void hard_close() override {
    error_code ec;
    ws.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().tcp().socket().close(ec);
  }

  // Cancels the pending operations of the TCP layer, a write in progress included; the socket
  // stays open for drain().
  void stop_reading() override { ws.next_layer().tcp().cancel(); }

  // Silent: reads raw bytes (pings included) and throws them away until the client goes.
  asio::awaitable<void> drain() {
    char buf[4096];
    for (;;) {
      // Reads beneath the TLS and WebSocket layers on purpose: ws.async_read would answer pings
      // and close frames by itself.
      auto [ec, n] = co_await ws.next_layer().tcp().socket().async_read_some(asio::buffer(buf), tuple_awaitable);
      (void)n;
      if (ec) break;
    }
    hard_close();
  }

  // Each way out of the loop calls mark_closed(), which releases test threads blocked in a wait.
  asio::awaitable<void> read_loop(std::shared_ptr<ConnImpl> /*keeps this alive*/) {
    // Beast calls this from within a read, so pongs are recorded only while the loop is reading.
    // The payload is a view and has to be copied.
    ws.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lk(m);
      pongs.emplace_back(payload);
      cv.notify_all();
    });
    for (;;) {
      if (frozen) {
        // Reads nothing until thawed; then only notices when the client goes
        // (or, resumed, reads on as before).
        if (!thawed) {
          auto [tec] = co_await thaw_timer->async_wait(tuple_awaitable);
          (void)tec;
        }
        if (resumed) {
          // Clears all three flags so that a later freeze() waits again.
          frozen = thawed = resumed = false;
          continue;
        }
        co_await drain();
        mark_closed();
        co_return;
      }
      // Catches a go_silent() that came while no read was pending, for example during a freeze
      // that was then resumed.
      if (silent) {
        co_await drain();
        mark_closed();
        co_return;
      }
      beast::flat_buffer buffer;
      // Returns one whole message with its fragments joined. Bytes that belong to the next message
      // stay inside the stream, so a fresh buffer each time loses nothing.
      auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
      (void)n;
      if (ec) {
        if (silent)
          co_await drain();
        else
          hard_close();
        mark_closed();
        co_return;
      }
      // Taken after the await and released at the end of the round, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lk(m);
      inbox.push_back(FakeWsMessage{!ws.got_text(), beast::buffers_to_string(buffer.data())});
      cv.notify_all();
    }
  }
};

// Takes one socket from handshake to end. An early return before the upgrade drops the last strong
// reference to conn, which closes the socket, and the test never sees that connection.
asio::awaitable<void> serve(std::shared_ptr<FakeWsServer::Impl> server, std::shared_ptr<ConnImpl> conn) {
  // Limits the TLS handshake and the first request together to ten seconds, so a client that
  // connects and says nothing does not linger.
  conn->ws.next_layer().tcp().expires_after(std::chrono::seconds(10));
  if (auto* tls_layer = conn->ws.next_layer().tls()) {
    auto [ec] = co_await tls_layer->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  for (;;) {
    // Starts each round with an empty request, while buffer lives outside the loop because it may
    // already hold the start of the next one.
    req = {};
    auto [rec, rn] = co_await http::async_read(conn->ws.next_layer(), buffer, req, tuple_awaitable);
    (void)rn;
    if (rec) co_return;
    if (websocket::is_upgrade(req) || !server->options.http) break;
    // A plain HTTP request beside the WebSocket, on the same port.
    conn->ws.next_layer().tcp().expires_never();
    // Functions given to the callback are run when the server stops. A false result ends the
    // connection; otherwise the loop reads the next request, which may still be an upgrade.
    const bool go_on = co_await answer_fake_request(conn->ws.next_layer(), req, *server->options.http, server->ioc,
                                                    [&](std::function<void()> fn) {
                                                      std::lock_guard lk(server->m);
                                                      server->closers.push_back(std::move(fn));
                                                    });
    if (!go_on) {
      conn->hard_close();
      co_return;
    }
  }
  // Target and headers are written before the handle is published under the server's lock and not
  // changed afterwards, so their getters take no lock.
  conn->target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are stored in lower case to match the lookup in header(); a header sent twice keeps
    // its last value.
    conn->headers[name] = std::string(f.value());
  }
  int refusal = server->options.reject_status;
  // A fixed reject_status wins, and admit is then not called. admit runs on the io thread, so
  // blocking in it holds up every connection.
  if (refusal == 0 && server->options.admit) refusal = server->options.admit(conn->target, conn->headers);
  if (refusal != 0) {
    http::response<http::string_body> res{static_cast<http::status>(refusal), req.version()};
    res.set(http::field::connection, "close");
    res.body() = "rejected";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(conn->ws.next_layer(), res, tuple_awaitable);
    (void)wec;
    (void)wn;
    {
      // Counted after the answer is written, so a client can see the refusal slightly before the
      // numbers change.
      std::lock_guard lk(server->m);
      ++server->count;
      ++server->refused;
    }
    conn->hard_close();
    co_return;
  }
  // The ten-second limit must be lifted here, or it would cut a working WebSocket connection.
  conn->ws.next_layer().tcp().expires_never();
  auto [aec] = co_await conn->ws.async_accept(req, tuple_awaitable);
  if (aec) co_return;
  // A close handshake has a time limit: a client that never answers the
  // close frame has its connection cut, and wait_closed() returns.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseHandshakeLimit;
  // With no idle limit and no automatic pings, a quiet client stays connected and the pings it
  // sees come from send_ping().
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  conn->ws.set_option(limits);
  auto handle = std::make_shared<FakeWsConnection>(conn);
  {
    std::lock_guard lk(server->m);
    ++server->count;
    server->accepted.push_back(handle);
    server->cv.notify_all();
  }
  co_await conn->read_loop(conn);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeWsServer::Impl> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    beast::tcp_stream tcp_layer(std::move(socket));
    auto stream = server->options.tls ? ws::ByteStream::tls(std::move(tcp_layer), *server->tls)
                                      : ws::ByteStream::plain(std::move(tcp_layer));
    auto conn = std::make_shared<ConnImpl>(server->ioc, std::move(stream));
    {
      std::lock_guard lk(server->m);
      // Registered before serve() starts, so that shutdown also reaches connections still in their
      // handshake.
      server->all.push_back(conn);
    }
    asio::co_spawn(server->ioc, serve(server, conn), asio::detached);
  }
}

}  // namespace

FakeWsConnection::FakeWsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeWsConnection::~FakeWsConnection() = default;

std::optional<FakeWsMessage> FakeWsConnection::recv_message(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  // Decided by the inbox and not by the outcome of the wait: messages that arrived before the
  // client left are still handed out first.
  if (impl_->inbox.empty()) return std::nullopt;
  FakeWsMessage msg = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return msg;
}

std::optional<std::string> FakeWsConnection::recv(std::chrono::milliseconds timeout) {
  auto msg = recv_message(timeout);
  if (!msg) return std::nullopt;
  return std::move(msg->data);
}

std::vector<std::string> FakeWsConnection::drain() {
  std::lock_guard lk(impl_->m);
  std::vector<std::string> out;
  for (auto& msg : impl_->inbox) out.push_back(std::move(msg.data));
  impl_->inbox.clear();
  return out;
}

// Like the other sending calls, returns once the action is posted; write errors are not reported
// back.
void FakeWsConnection::send_text(std::string text) { impl_->push({Impl::Out::Kind::text, std::move(text)}); }
void FakeWsConnection::send_binary(std::string bytes) { impl_->push({Impl::Out::Kind::binary, std::move(bytes)}); }
void FakeWsConnection::close(std::uint16_t code, std::string reason) {
  impl_->push({Impl::Out::Kind::close, std::move(reason), code});
}
void FakeWsConnection::close_and_reset(std::uint16_t code, std::string reason) {
  impl_->push({Impl::Out::Kind::close_and_reset, std::move(reason), code});
}
// Waits its turn in the queue: text sent just before is written first.
void FakeWsConnection::drop() { impl_->push({Impl::Out::Kind::drop, {}}); }
// Acts outside the output queue, as do the next three calls, so it can overtake sends that are
// still queued.
void FakeWsConnection::go_silent() { impl_->go_silent(); }
void FakeWsConnection::freeze() { impl_->freeze(); }
void FakeWsConnection::thaw() { impl_->thaw(false); }
void FakeWsConnection::resume() { impl_->thaw(true); }
void FakeWsConnection::send_ping(std::string payload) { impl_->push({Impl::Out::Kind::ping, std::move(payload)}); }

std::optional<std::string> FakeWsConnection::recv_pong(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->pongs.empty() || impl_->closed; });
  if (impl_->pongs.empty()) return std::nullopt;
  std::string s = std::move(impl_->pongs.front());
  impl_->pongs.pop_front();
  return s;
}

bool FakeWsConnection::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed; });
}

bool FakeWsConnection::is_closed() const {
  std::lock_guard lk(impl_->m);
  return impl_->closed;
}

std::string FakeWsConnection::target() const { return impl_->target; }

std::optional<std::string> FakeWsConnection::header(const std::string& name) const {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = impl_->headers.find(key);
  if (it == impl_->headers.end()) return std::nullopt;
  return it->second;
}

FakeWsServer::FakeWsServer(FakeWsServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) impl_->tls = make_server_context(shared_test_certificate());
  impl_->listen(options.port, options.receive_buffer);
  // Options, TLS context and listener must be ready before this point, and the coroutine is
  // spawned before run() so that the io context has work when it starts.
  asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
  impl_->run();
}

FakeWsServer::~FakeWsServer() {
  // The callback holds its own reference to the state, independent of this object's member.
  auto impl = impl_;
  impl->stop([impl] {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(impl->m);
      for (auto& w : impl->all)
        if (auto c = w.lock()) c->hard_close();
      // Copied out so that the functions run without the lock, which they might need themselves.
      closers = impl->closers;
    }
    for (auto& c : closers) c();
  });
  std::lock_guard lk(impl->m);
  // Releases connections the test never fetched; handles it still holds stay valid objects.
  impl->accepted.clear();
}

unsigned short FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url() const {
  return impl_->options.tls ? "wss://localhost:" + std::to_string(impl_->port)
                            : "ws://127.0.0.1:" + std::to_string(impl_->port);
}

std::shared_ptr<FakeWsConnection> FakeWsServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  // May have closed again in the meantime; its unread messages are still there.
  auto c = impl_->accepted.front();
  impl_->accepted.pop_front();
  return c;
}

std::size_t FakeWsServer::connection_count() const {
  std::lock_guard lk(impl_->m);
  // Requests answered from the HTTP routes and connections that fail before the upgrade are not
  // included.
  return impl_->count;
}

std::size_t FakeWsServer::refused_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->refused;
}

}  // namespace vantorel::test
