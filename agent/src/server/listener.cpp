#include "server/listener.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <list>
#include <mutex>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/overlay_settings.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/spawn.hpp"
#include "server/router_impl.hpp"
#include "server/static_files.hpp"

namespace vantorel::server {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Bytes a request's head may take.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bytes asked for by one read.
constexpr std::size_t kReadChunk = 64 * 1024;
// After an answer that leaves a request body unread, the connection drops
// what the client still sends for a moment before it closes, so that the
// client reads the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Idle connections closed at once when the process runs short of descriptors.
constexpr std::size_t kShedBatch = 16;
// A shortage of descriptors is logged again only after this long without one.
constexpr auto kShortageQuiet = std::chrono::seconds(60);

// ---------------------------------------------------------------------------
// Open connections, so that shutdown can stop them all and a shortage of
// descriptors can close the idle ones.
struct ConnState {
  explicit ConnState(asio::any_io_executor ex) : read_timer(std::move(ex)) {}

  tcp::socket* sock = nullptr;    // valid while the connection runs; touched on its strand only
  std::atomic<bool> idle{false};  // waiting for the first byte of a request (also read by the acceptor)
  bool reading = false;           // a read of the request is pending: the drain cancels it
  bool closing = false;           // the server is draining, or the connection was shed
  bool peer_gone = false;         // the peer closed its side during a stream
  std::function<void()> on_close;

  // The deadline of the pending read (see watch_read_deadline), on the strand.
  asio::steady_timer read_timer;
  Clock::time_point read_deadline = Clock::time_point::max();  // none: max
  Clock::time_point timer_expiry = Clock::time_point::max();   // what read_timer waits for
  bool read_timed_out = false;                                 // the pending read was cancelled at its deadline
  bool ended = false;                                          // the connection is over: the watch ends
};

// One timer per connection bounds its reads, instead of a timer and a race
// per read: a deadline moved later costs nothing (the timer, when it fires,
// waits on for the rest), only one moved earlier re-arms it. In the usual
// request cycle (the idle wait for the next request, its head in the same
// read) every deadline is later than the one before.
awaitable<void> watch_read_deadline(std::shared_ptr<ConnState> c) {
  while (!c->ended) {
    c->read_timer.expires_at(c->timer_expiry);
    co_await c->read_timer.async_wait(as_tuple_awaitable);
    if (c->ended) break;
    if (c->read_deadline <= Clock::now()) {
      c->read_deadline = Clock::time_point::max();
      c->read_timed_out = true;
      if (c->sock) {
        error_code ec;
        c->sock->cancel(ec);
      }
    }
    c->timer_expiry = c->read_deadline;
  }
}

void set_read_deadline(ConnState& c, Clock::time_point deadline) {
  c.read_deadline = deadline;
  c.read_timed_out = false;
  if (deadline < c.timer_expiry) {
    c.timer_expiry = deadline;
    c.read_timer.expires_at(deadline);  // the watch wakes and waits for the new time
  }
}

void end_read_watch(ConnState& c) {
  c.ended = true;
  c.read_timer.cancel();
}

class ConnTracker {
public:
  explicit ConnTracker(asio::any_io_executor ex) : done_(ex) {}

  std::shared_ptr<ConnState> add(asio::any_io_executor ex, tcp::socket* sock) {
    auto c = std::make_shared<ConnState>(ex);
    c->sock = sock;
    std::lock_guard lk(m_);
    c->closing = draining_;
    std::erase_if(conns_, [](const Entry& e) { return e.state.expired(); });
    conns_.push_back(Entry{std::move(ex), c});
    ++count_;
    return c;
  }

  void remove() {
    {
      std::lock_guard lk(m_);
      --count_;
    }
    done_.wake();
  }

  std::size_t count() const {
    std::lock_guard lk(m_);
    return count_;
  }

  // Stops every connection, busy or idle: a pending read (a request's head,
  // its body, the wait for the next request) ends at once, an event stream
  // is told to end, and an answer being produced is still written, with
  // "connection: close".
  void drain() {
    for_each([](ConnState& c) {
      c.closing = true;
      if (c.reading && c.sock) {
        error_code ec;
        c.sock->cancel(ec);
      }
      if (c.on_close) c.on_close();
    });
  }

  // Closes the sockets of the connections still open (the drain's time is up).
  void close_all() {
    for_each([](ConnState& c) {
      c.closing = true;
      if (c.sock) {
        error_code ec;
        c.sock->close(ec);
      }
      if (c.on_close) c.on_close();
    });
  }

  // Closes up to `n` of the oldest connections that wait for a request;
  // returns how many were picked.
  std::size_t shed_idle(std::size_t n) {
    std::lock_guard lk(m_);
    std::size_t picked = 0;
    for (auto& e : conns_) {
      if (picked == n) break;
      auto c = e.state.lock();
      if (!c || !c->idle.load()) continue;
      ++picked;
      spawn_later(e.ex, "idle connection shed", [c] {
        if (!c->idle.load() || !c->sock || c->closing) return;
        c->closing = true;
        error_code ec;
        c->sock->cancel(ec);
      });
    }
    return picked;
  }

  // Waits until every connection has closed; false when `limit` ran out first.
  awaitable<bool> wait_empty(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (count() == 0) co_return true;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return false;
      co_await (done_.wait() || sleep_for(left));
    }
  }

private:
  struct Entry {
    asio::any_io_executor ex;
    std::weak_ptr<ConnState> state;
  };

  // Runs `fn` on each open connection's strand; marks the tracker draining.
  template <class F>
  void for_each(F fn) {
    std::lock_guard lk(m_);
    draining_ = true;
    for (auto& e : conns_) {
      auto c = e.state.lock();
      if (!c) continue;
      spawn_later(e.ex, "connection drain", [c, fn] { fn(*c); });
    }
  }

  mutable std::mutex m_;
  std::list<Entry> conns_;  // oldest first
  std::size_t count_ = 0;
  bool draining_ = false;
  Signal done_;
};

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// What a header value may hold: tab, and any byte from 0x20 up but DEL.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Socket operations with deadlines.

// One read into `into`; asio::error::timed_out once `deadline` has passed,
// operation_aborted when the connection is closing (a drain cancels it too).
awaitable<std::pair<error_code, std::size_t>> read_some_by(tcp::socket& sock, asio::mutable_buffer into,
                                                           ConnState& conn, Clock::time_point deadline) {
  if (conn.closing) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  if (Clock::now() >= deadline) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
  set_read_deadline(conn, deadline);
  conn.reading = true;
  auto [ec, n] = co_await sock.async_read_some(into, as_tuple_awaitable);
  conn.reading = false;
  conn.read_deadline = Clock::time_point::max();
  // Bytes that came are taken even when the deadline passed at that moment.
  if (ec && conn.read_timed_out) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

awaitable<error_code> read_more(tcp::socket& sock, beast::flat_buffer& buf, ConnState& conn,
                                Clock::time_point deadline) {
  auto [ec, n] = co_await read_some_by(sock, buf.prepare(kReadChunk), conn, deadline);
  buf.commit(n);
  co_return ec;
}

// Writes all of `bufs`; asio::error::timed_out when that takes longer than
// `limit`. An answer that fits the socket's send buffer (nearly every one)
// goes out in one non-blocking send on the spot, with no wait and no timer;
// only what the socket does not take at once waits, bounded by `limit`. The
// socket is in non-blocking mode (set at accept).
template <class Buffers>
awaitable<error_code> write_by(tcp::socket& sock, Buffers bufs, std::chrono::milliseconds limit) {
  error_code ec;
  const std::size_t total = asio::buffer_size(bufs);
  const std::size_t sent = sock.write_some(bufs, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (!ec && sent == total) co_return error_code{};
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(ec ? 0 : sent);
  asio::steady_timer timer(sock.get_executor(), limit);
  auto r = co_await (asio::async_write(sock, rest, as_tuple_awaitable) || timer.async_wait(as_tuple_awaitable));
  if (r.index() == 1) co_return error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(r));
}

// ---------------------------------------------------------------------------
// The writer a streamed body gets.
class ConnWriter final : public StreamWriter {
public:
  ConnWriter(tcp::socket& sock, ConnState& conn, bool chunked, std::chrono::milliseconds limit)
      : sock_(sock), conn_(conn), chunked_(chunked), limit_(limit) {}

  awaitable<bool> write(std::string_view bytes) override {
    if (failed_) co_return false;
    if (bytes.empty()) co_return true;
    error_code ec;
    if (chunked_) {
      char head[20];
      auto r = std::to_chars(head, head + 16, bytes.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      std::array<asio::const_buffer, 3> bufs{asio::buffer(head, static_cast<std::size_t>(r.ptr - head)),
                                             asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
      ec = co_await write_by(sock_, bufs, limit_);
    } else {
      ec = co_await write_by(sock_, asio::buffer(bytes.data(), bytes.size()), limit_);
    }
    if (ec) {
      failed_ = true;
      co_return false;
    }
    written_ += bytes.size();
    co_return true;
  }

  void on_close(std::function<void()> fn) override { conn_.on_close = std::move(fn); }
  bool closing() const override { return conn_.closing || conn_.peer_gone || failed_; }
  void abort() override { failed_ = true; }

  bool failed() const { return failed_; }
  std::uint64_t written() const { return written_; }

private:
  tcp::socket& sock_;
  ConnState& conn_;
  bool chunked_;
  std::chrono::milliseconds limit_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
};

// Appends "HTTP/1.1 <status> <reason>\r\n".
void append_status_line(std::string& h, unsigned status) {
  h += "HTTP/1.1 ";
  char digits[8];
  auto r = std::to_chars(digits, digits + sizeof digits, status);
  h.append(digits, r.ptr);
  h += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
}

// Writes one reply; false when the connection must close (write failure, or
// a stream that ends the connection). `h` is the connection's buffer for the
// head's text, kept from one answer to the next.
awaitable<bool> write_reply(tcp::socket& sock, ConnState& conn, Reply& r, bool head_only, bool keep,
                            std::chrono::milliseconds limit, std::string& h) {
  for (const auto& [k, v] : r.headers()) {
    if (!header_text_ok(k) || !header_text_ok(v)) {
      r = text_reply(500, "failed to parse header value");
      break;
    }
  }
  unsigned st = r.status();
  h.clear();
  h.reserve(256 + r.headers().size() * 48);
  append_status_line(h, st);
  for (const auto& [k, v] : r.headers()) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  bool chunked = false;
  bool bodiless_status = st == 204 || st == 304 || (st >= 100 && st < 200);
  if (r.is_stream()) {
    if (r.stream_length()) {
      h += "content-length: ";
      h += std::to_string(*r.stream_length());
      h += "\r\n";
    } else {
      chunked = true;
      h += "transfer-encoding: chunked\r\n";
    }
  } else if (!bodiless_status && !r.header("content-length")) {
    h += "content-length: ";
    h += std::to_string(r.body().size());
    h += "\r\n";
  }
  if (!keep) h += "connection: close\r\n";
  h += "\r\n";

  error_code ec;
  if (!r.is_stream()) {
    if (head_only || bodiless_status || r.body().empty()) {
      ec = co_await write_by(sock, asio::buffer(h), limit);
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(r.body())};
      ec = co_await write_by(sock, bufs, limit);
    }
    co_return !ec;
  }

  ec = co_await write_by(sock, asio::buffer(h), limit);
  if (ec) co_return false;
  if (head_only || bodiless_status) co_return true;

  ConnWriter writer(sock, conn, chunked, limit);
  if (!chunked) {
    co_await r.stream()(writer);
    conn.on_close = nullptr;
    co_return !writer.failed() && writer.written() == *r.stream_length();
  }

  // An open-ended stream: watch the peer so that the body learns at once
  // when the client goes away; the connection closes after the stream. The
  // watch has no deadline (a stream may stay quiet for hours); each write
  // of the stream has one.
  struct Watch {
    bool done = false;
    Signal finished;
    explicit Watch(asio::any_io_executor ex) : finished(ex) {}
  };
  auto ex = sock.get_executor();
  auto watch = std::make_shared<Watch>(ex);
  spawn_detached(ex, "event stream peer watch",
                 [](tcp::socket& sock, ConnState& conn, std::shared_ptr<Watch> watch) -> awaitable<void> {
                   std::array<char, 512> scratch;
                   for (;;) {
                     auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
                     if (rec) break;
                   }
                   if (!watch->done) {
                     conn.peer_gone = true;
                     if (conn.on_close) conn.on_close();
                   }
                   watch->done = true;
                   watch->finished.wake();
                 }(sock, conn, watch));
  co_await r.stream()(writer);
  conn.on_close = nullptr;
  if (!writer.failed()) ec = co_await write_by(sock, asio::buffer("0\r\n\r\n", 5), limit);
  if (!watch->done) {
    watch->done = true;  // from here on the watcher only finishes
    sock.cancel(ec);
    co_await watch->finished.wait();
  }
  co_return false;
}

awaitable<void> write_plain(tcp::socket& sock, unsigned status, std::chrono::milliseconds limit) {
  std::string h;
  append_status_line(h, status);
  h += "content-length: 0\r\nconnection: close\r\n\r\n";
  co_await write_by(sock, asio::buffer(h), limit);
}

// Splits a request target into path and raw query.
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) {
  if (!target.empty() && target[0] == '/') {
    auto q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (auto f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
    if (auto f = path.find('#'); f != std::string_view::npos) path = path.substr(0, f);
    return true;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = u->encoded_path();
  query = u->encoded_query();
  if (path.empty()) path = "/";
  return true;
}

// The first `authorization` header of a raw request head, its value as sent
// after the blanks that follow the colon (trailing blanks kept). A view of
// the head's bytes.
std::optional<std::string_view> raw_authorization(std::string_view head) {
  auto pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const auto start = pos + 2;
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    auto line = head.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && text::iequals_ascii(line.substr(0, colon), "authorization")) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

// A `transfer-encoding` other than one that ends in "chunked" (identity,
// gzip, "chunked, identity") leaves the body's end unknown; such a request
// is refused rather than have its body read as the next request.
bool transfer_encoding_ok(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.find(http::field::transfer_encoding) == req.end()) return true;
  return parser.chunked();
}

enum class HeadEnd { ok, closed, timed_out, bad, too_large };

// Reads one request's head into `parser`: waits for the whole head (at most
// kHeaderLimit bytes) before parsing it, so that the raw `authorization`
// value can be taken from the bytes as sent. That value is a view of `buf`:
// it holds until the next read into it.
awaitable<HeadEnd> read_head(tcp::socket& sock, beast::flat_buffer& buf,
                             http::request_parser<http::string_body>& parser, ConnState& conn,
                             Clock::time_point deadline, std::optional<std::string_view>& authorization) {
  std::size_t scanned = 0;
  std::size_t head_len = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    auto end = data.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos) {
      head_len = end + 4;
      break;
    }
    scanned = data.size();
    if (data.size() >= kHeaderLimit) co_return HeadEnd::too_large;
    conn.idle = data.empty();
    auto ec = co_await read_more(sock, buf, conn, deadline);
    conn.idle = false;
    if (ec == asio::error::timed_out) co_return buf.size() ? HeadEnd::timed_out : HeadEnd::closed;
    if (ec) co_return HeadEnd::closed;
  }
  if (head_len > kHeaderLimit) co_return HeadEnd::too_large;
  std::string_view head(static_cast<const char*>(buf.data().data()), head_len);
  authorization = raw_authorization(head);
  error_code ec;
  auto used = parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::header_limit) co_return HeadEnd::too_large;
  if (ec || !parser.is_header_done()) co_return HeadEnd::bad;
  buf.consume(used);
  co_return HeadEnd::ok;
}

enum class BodyEnd { done, too_big, timed_out, bad, closed };

// Reads the body into the parser (bound by the parser's body limit).
awaitable<BodyEnd> read_body(tcp::socket& sock, beast::flat_buffer& buf,
                             http::request_parser<http::string_body>& parser, ConnState& conn,
                             Clock::time_point deadline) {
  parser.eager(true);
  for (;;) {
    if (buf.size() > 0) {
      error_code ec;
      auto used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::body_limit) co_return BodyEnd::too_big;
      if (ec && ec != http::error::need_more) co_return BodyEnd::bad;
    }
    if (parser.is_done()) co_return BodyEnd::done;
    auto ec = co_await read_more(sock, buf, conn, deadline);
    if (ec == asio::error::timed_out) co_return BodyEnd::timed_out;
    if (ec) co_return BodyEnd::closed;
  }
}

// Runs a routed request's handler while one pending read of a single byte
// watches the socket: the client closing its side (or the connection
// failing) raises the request's client-gone flag at once, so that the
// handler's database reads stop. A byte that arrives meanwhile (the next
// request of a pipelining client) ends the watch and is kept in `buf` for
// that request.
awaitable<Reply> run_watching_peer(tcp::socket& sock, beast::flat_buffer& buf, const Router& router, Plan& plan,
                                   const http::request<http::string_body>& req, std::string_view path,
                                   std::string_view query) {
  // The watch reads one byte while the handler runs: the end of the stream
  // (or an error) is the client gone; a byte is the start of its next
  // request, kept for it. It starts only when the handler asks
  // (RequestContext::client_gone), and everything here runs on the
  // connection's strand. A request whose handler never asks (most of them)
  // makes none of it.
  struct PeerWatch {
    explicit PeerWatch(asio::any_io_executor ex) : finished(std::move(ex)) {}
    char byte = 0;
    std::size_t got = 0;
    bool handler_done = false;
    bool done = false;
    Signal finished;
  };
  struct Start {
    tcp::socket& sock;
    std::shared_ptr<PeerWatch> watch;
  } start{sock, nullptr};
  auto start_watch = [&start](const std::shared_ptr<std::atomic<bool>>& gone) {
    auto ex = start.sock.get_executor();
    start.watch = std::make_shared<PeerWatch>(ex);
    spawn_detached(ex, "request peer watch",
                   [](tcp::socket& sock, std::shared_ptr<PeerWatch> watch,
                      std::shared_ptr<std::atomic<bool>> gone) -> awaitable<void> {
                     // A watch that starts after its handler ended reads nothing.
                     if (!watch->handler_done) {
                       auto [ec, n] = co_await sock.async_read_some(asio::buffer(&watch->byte, 1), as_tuple_awaitable);
                       watch->got = n;
                       if (ec && !watch->handler_done) gone->store(true);
                     }
                     watch->done = true;
                     watch->finished.wake();
                   }(start.sock, start.watch, gone));
  };
  Reply reply = co_await router.run(plan, req, path, query, nullptr, start_watch);
  if (auto watch = std::move(start.watch)) {
    watch->handler_done = true;
    if (!watch->done) {
      error_code ignored;
      sock.cancel(ignored);
      co_await watch->finished.wait();
    }
    if (watch->got) {
      auto into = buf.prepare(1);
      *static_cast<char*>(into.data()) = watch->byte;
      buf.commit(1);
    }
  }
  co_return reply;
}

// Ends a connection whose last request body was left unread: no more
// answers go out, and what the client still sends is read and dropped for
// a moment so that it gets to read the answer.
awaitable<void> linger(tcp::socket& sock, ConnState& conn) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto deadline = Clock::now() + kLingerTime;
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [rec, n] = co_await read_some_by(sock, asio::buffer(scratch), conn, deadline);
    if (rec) break;
    dropped += n;
  }
}

awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnTracker> tracker) {
  auto conn = tracker->add(sock.get_executor(), &sock);
  spawn_detached(sock.get_executor(), "connection read deadline", watch_read_deadline(conn));
  struct Leave {
    std::shared_ptr<ConnTracker> t;
    std::shared_ptr<ConnState> c;
    ~Leave() {
      c->sock = nullptr;
      c->on_close = nullptr;
      c->idle = false;
      end_read_watch(*c);
      t->remove();
    }
  } leave{tracker, conn};

  const ServerOptions& opts = router->context().options;
  const std::size_t limit = opts.body_limit;
  beast::flat_buffer buf;
  std::string head_text;  // the text of an answer's head, its room kept for the next one
  // The first request's head is due within the header time of the accept.
  Clock::time_point head_deadline = Clock::now() + opts.header_timeout;
  bool first = true;
  bool body_left = false;  // the last request's body was not read
  for (;;) {
    if (conn->closing) break;
    if (!first) {
      // Between requests: the idle time for the first byte, then the header time.
      if (buf.size() == 0) {
        conn->idle = true;
        auto ec = co_await read_more(sock, buf, *conn, Clock::now() + opts.idle_timeout);
        conn->idle = false;
        if (ec) break;
      }
      head_deadline = Clock::now() + opts.header_timeout;
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);                 // the route's limit is applied below
    std::optional<std::string_view> authorization;  // in `buf`: read by the plan below, before any other read
    auto head = co_await read_head(sock, buf, parser, *conn, head_deadline, authorization);
    if (head == HeadEnd::closed) break;
    if (head != HeadEnd::ok) {
      co_await write_plain(sock,
                           head == HeadEnd::timed_out   ? 408
                           : head == HeadEnd::too_large ? 431
                                                        : 400,
                           opts.write_timeout);
      break;
    }
    if (!transfer_encoding_ok(parser)) {
      co_await write_plain(sock, 400, opts.write_timeout);
      break;
    }
    auto& req = parser.get();
    std::string_view path, query;
    if (!split_target(req.target(), path, query)) {
      co_await write_plain(sock, 400, opts.write_timeout);
      break;
    }
    bool keep = req.keep_alive() && !conn->closing;
    auto cl = parser.content_length();
    const bool has_body = parser.chunked() || (cl && *cl > 0);
    const bool expect_continue = text::iequals_ascii(req[http::field::expect], "100-continue");
    body_left = has_body;

    // The guards and the route are decided from the head alone; only a
    // routed request whose handler reads its body gets the body read.
    Plan plan = router->plan(req, path, query, authorization);
    Reply reply;
    if (plan.kind == Plan::Kind::reply) {
      reply = std::move(plan.reply);
    } else if (plan.kind == Plan::Kind::route && plan.reads_body && has_body) {
      BodyEnd got = BodyEnd::too_big;
      if (!cl || *cl <= limit) {
        if (expect_continue) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          if (co_await write_by(sock, asio::buffer(cont.data(), cont.size()), opts.write_timeout)) break;
        }
        parser.body_limit(limit);
        got = co_await read_body(sock, buf, parser, *conn, Clock::now() + opts.body_timeout);
      }
      if (got == BodyEnd::closed) break;
      if (got == BodyEnd::timed_out || got == BodyEnd::bad) {
        co_await write_plain(sock, got == BodyEnd::timed_out ? 408 : 400, opts.write_timeout);
        break;
      }
      if (got == BodyEnd::too_big) {
        reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
        router->decorate(plan, req, reply);
      } else {
        body_left = false;
        reply = co_await run_watching_peer(sock, buf, *router, plan, req, path, query);
      }
    } else {
      reply = co_await run_watching_peer(sock, buf, *router, plan, req, path, query);
    }
    if (body_left || reply.close_after || conn->closing) keep = false;
    bool ok = co_await write_reply(sock, *conn, reply, plan.head, keep, opts.write_timeout, head_text);
    if (!ok || !keep) break;
  }
  if (body_left && !conn->closing) co_await linger(sock, *conn);
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// EMFILE or ENFILE: the process or the system is out of file descriptors.
bool descriptor_shortage(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

bool connection_only_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// host and port of "host:port" / "[v6]:port".
bool split_addr(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  if (port.empty()) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

ServerContext make_context(const AppState& state, const std::string& addr, ServerOptions options) {
  ServerContext ctx;
  ctx.listen_addr = addr;
  ctx.listen_host = current_config(state)->host;
  ctx.cors_origins = cors_origins_for(addr);
  ctx.options = options;
  auto dir = find_dashboard_dir(state);
  if (!dir) {
    log::info("API-only mode (no dashboard dir configured)");
  } else {
    std::error_code ec;
    if (std::filesystem::exists(*dir, ec))
      log::info("serving dashboard static files", {{"path", dir->string()}});
    else
      log::info("API-only mode (dashboard dir not found)");
    ctx.dashboard_dir = *dir;
    ctx.index_path = *dir / "index.html";
  }
  return ctx;
}

}  // namespace

awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr) {
  ServerRun run;
  co_return co_await run_http_server(std::move(state), std::move(addr), std::move(run));
}

awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, ServerRun run) {
  asio::any_io_executor ex = state->executor;

  // The router, built before anything is bound.
  auto ctx = make_context(*state, addr, run.options);
  auto router = build_router(state, std::move(ctx), run.handlers ? std::move(*run.handlers) : default_route_handlers());

  // The live settings the event stream serves from, read before anything is bound.
  if (auto st = co_await load_overlay_settings(*state); !st)
    log::warn("overlay settings not loaded", {{"error", st.error().message}});

  // The shutdown signal, subscribed before serving.
  std::optional<Watch<bool>::Receiver> shutdown = state->shutdown_flag->subscribe();

  // Resolve, then bind the first address that takes a listening socket.
  std::string host, port;
  if (!split_addr(addr, host, port)) co_return fail("invalid socket address");
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, as_tuple_awaitable);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");

  tcp::acceptor acceptor(ex);
  boost::system::error_code last;
  bool bound = false;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) set_cloexec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // The kernel's whole accept queue: a burst of clients (a dashboard and
    // its overlays reconnecting at once) is queued, not dropped to a
    // one-second SYN retry.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last = ec;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) co_return fail(last.message());

  log::info("HTTP server listening", {{"addr", addr}});
  if (run.announce) {
    if (auto st = run.announce(); !st) co_return fail(st.error());
  }
  if (run.on_listening) run.on_listening(acceptor.local_endpoint().port());

  // Serve until shutdown. Out of descriptors, the oldest idle connections
  // make room for new ones; the shortage is logged once, not at every accept.
  auto tracker = std::make_shared<ConnTracker>(ex);
  std::optional<Clock::time_point> last_shortage;
  auto accept_loop = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), as_tuple_awaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (connection_only_error(ec)) continue;
        if (descriptor_shortage(ec)) {
          const auto now = Clock::now();
          if (!last_shortage || now - *last_shortage > kShortageQuiet)
            log::warn("out of file descriptors: closing the oldest idle connections",
                      {{"connections", std::to_string(tracker->count())}});
          last_shortage = now;
          const std::size_t shed = tracker->shed_idle(kShedBatch);
          co_await sleep_for(shed ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100));
          continue;
        }
        log::error("accept error: " + ec.message());
        co_await sleep_for(std::chrono::seconds(1));
        continue;
      }
      set_cloexec(sock.native_handle());
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      sock.non_blocking(true, ignored);  // for write_by's direct send
      auto sex = sock.get_executor();
      spawn_detached(sex, "connection", serve_connection(std::move(sock), router, tracker));
    }
  };
  if (shutdown) {
    if (!shutdown->borrow_and_update()) {
      // The race runs on a strand: on the bare pool its two branches could
      // finish on two threads at once (the loser's cancellation state would
      // be written from one while the other reads it).
      auto race = accept_loop() || until_change(*shutdown);
      co_await asio::co_spawn(asio::make_strand(ex), std::move(race), use_awaitable);
    }
  } else {
    co_await accept_loop();
  }

  // Drain: no new connections; every open one stops, and those still
  // answering a request get the drain time to finish before they are closed.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  tracker->drain();
  if (!co_await tracker->wait_empty(run.options.drain_timeout)) {
    log::warn("closing connections still busy at shutdown", {{"connections", std::to_string(tracker->count())}});
    tracker->close_all();
  }
  co_return Status{};
}

}  // namespace vantorel::server

namespace vantorel {

awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr) {
  server::ServerRun run;
  co_return co_await server::run_http_server(std::move(state), std::move(addr), std::move(run));
}

awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, std::function<Status()> announce) {
  server::ServerRun run;
  run.announce = std::move(announce);
  co_return co_await server::run_http_server(std::move(state), std::move(addr), std::move(run));
}

}  // namespace vantorel
