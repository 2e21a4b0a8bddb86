/*
 * Binds the first usable address and serves HTTP/1.1 on it until shutdown, then waits for the open
 * connections to end. run_http_server builds the router, subscribes to the shutdown flag, binds
 * and accepts; an accepted socket gets its own strand and a serve_connection coroutine. That
 * coroutine reads a head, lets the router plan the answer, reads the body if needed, and passes
 * the reply to write_reply, looping while the connection may be kept. ConnTracker links the two
 * sides: it counts connections and, on drain, tells them through their ConnState to close.
 */
#include "server/mod.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <list>
#include <mutex>

#include "config.hpp"
#include "infra/log.hpp"
#include "server/router_impl.hpp"
#include "server/static_files.hpp"
#include "state.hpp"

namespace vantorel::server {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// ---------------------------------------------------------------------------
// Open connections, so that shutdown can close the idle ones and wait for the rest.
struct ConnState {
  tcp::socket* sock = nullptr;  // valid while the connection runs; touched on its strand only
  bool idle = false;            // waiting for the next request
  bool closing = false;         // the server is draining
  bool peer_gone = false;       // the peer closed its side during a stream
  std::function<void()> on_close;
};

// The mutex guards the list, the counter and draining_. The fields of a ConnState are not covered
// by it: after add they change only on the connection's strand.
class ConnTracker {
public:
  explicit ConnTracker(asio::any_io_executor ex) : done_(ex) {}

  std::shared_ptr<ConnState> add(asio::any_io_executor ex, tcp::socket* sock) {
    auto c = std::make_shared<ConnState>();
    c->sock = sock;
    std::lock_guard lk(m_);
    // A connection that arrives after drain began would miss its post, so it starts out closing
    // and ends before reading a request.
    c->closing = draining_;
    // Entries of ended connections are removed only here, so the list may hold expired ones;
    // count_ is the number that tells how many are open.
    std::erase_if(conns_, [](const Entry& e) { return e.state.expired(); });
    conns_.push_back(Entry{std::move(ex), c});
    ++count_;
    return c;
  }

  void remove() {
    {
      // The count drops before the wake, or the waiter would see the old value and go back to
      // sleep.
      std::lock_guard lk(m_);
      --count_;
    }
    done_.wake();
  }

  void drain() {
    std::lock_guard lk(m_);
    draining_ = true;
    for (auto& e : conns_) {
      auto c = e.state.lock();
      if (!c) continue;
      // Posted to the strand because the connection may be running right now. The captured pointer
      // keeps the state alive; if the connection has ended meanwhile, sock is null and nothing is
      // cancelled.
      asio::post(e.ex, [c] {
        c->closing = true;
        // Only an idle connection is cancelled, which ends its pending head read with
        // operation_aborted. A busy one finishes its reply and then sees closing.
        if (c->idle && c->sock) {
          boost::system::error_code ec;
          c->sock->cancel(ec);
        }
        if (c->on_close) c->on_close();
      });
    }
  }

  awaitable<void> wait_empty() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (count_ == 0) co_return;
      }
      co_await done_.wait();
    }
  }

private:
  struct Entry {
    asio::any_io_executor ex;
    std::weak_ptr<ConnState> state;
  };
  std::mutex m_;
  std::list<Entry> conns_;
  std::size_t count_ = 0;
  bool draining_ = false;
  Signal done_;
};

// Keeps child processes from inheriting the socket across exec; a child holding the listening
// socket would keep the port in use.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A line break inside a header would end it early and turn the rest into further header lines.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The writer a streamed body gets.
class ConnWriter final : public StreamWriter {
public:
  ConnWriter(tcp::socket& sock, ConnState& conn, bool chunked) : sock_(sock), conn_(conn), chunked_(chunked) {}

  awaitable<bool> write(std::string_view bytes) override {
    if (failed_) co_return false;
    // With chunked encoding an empty chunk is the end mark of the body, so empty writes must send
    // nothing.
    if (bytes.empty()) co_return true;
    boost::system::error_code ec;
    if (chunked_) {
      char head[20];
      // Chunk sizes are hexadecimal: 300 bytes start with 12c and a line break. Sixteen digits fit
      // any 64-bit size, and the two bytes after them still fit in head.
      auto r = std::to_chars(head, head + 16, bytes.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      std::array<asio::const_buffer, 3> bufs{asio::buffer(head, static_cast<std::size_t>(r.ptr - head)),
                                             asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(sock_, bufs, as_tuple_awaitable);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), as_tuple_awaitable);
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

  bool failed() const { return failed_; }
  std::uint64_t written() const { return written_; }

private:
  tcp::socket& sock_;
  ConnState& conn_;
  bool chunked_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
};

std::string status_line(unsigned status) {
  std::string h = "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  return h;
}

// Writes one reply; false when the connection must close (write failure, or
// a stream that ends the connection).
awaitable<bool> write_reply(tcp::socket& sock, ConnState& conn, Reply& r, bool head_only, bool keep) {
  for (const auto& [k, v] : r.headers()) {
    if (!header_text_ok(k) || !header_text_ok(v)) {
      // Nothing has been sent yet, so the whole reply can still be replaced. The loop must stop
      // here, because the assignment replaces the headers it walks over.
      r = text_reply(500, "failed to parse header value");
      break;
    }
  }
  unsigned st = r.status();
  std::string h = status_line(st);
  h.reserve(256 + r.headers().size() * 48);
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
    // Also sent for HEAD, where it tells the length the body would have; a content-length already
    // set in the reply is kept.
    h += "content-length: ";
    h += std::to_string(r.body().size());
    h += "\r\n";
  }
  if (!keep) h += "connection: close\r\n";
  h += "\r\n";

  boost::system::error_code ec;
  if (!r.is_stream()) {
    if (head_only || bodiless_status || r.body().empty()) {
      std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer(h), as_tuple_awaitable);
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(r.body())};
      std::tie(ec, std::ignore) = co_await asio::async_write(sock, bufs, as_tuple_awaitable);
    }
    co_return !ec;
  }

  std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer(h), as_tuple_awaitable);
  if (ec) co_return false;
  if (head_only || bodiless_status) co_return true;

  ConnWriter writer(sock, conn, chunked);
  if (!chunked) {
    co_await r.stream()(writer);
    conn.on_close = nullptr;
    // A body that wrote more or less than it announced, say 60 of 100 bytes, leaves the client
    // unable to find the next reply, so the connection ends.
    co_return !writer.failed() && writer.written() == *r.stream_length();
  }

  // An open-ended stream: watch the peer so that the body learns at once
  // when the client goes away; the connection closes after the stream.
  struct Watch {
    bool done = false;
    Signal finished;
    explicit Watch(asio::any_io_executor ex) : finished(ex) {}
  };
  auto ex = sock.get_executor();
  auto watch = std::make_shared<Watch>(ex);
  asio::co_spawn(
      ex,
      [&sock, &conn, watch]() -> awaitable<void> {
        std::array<char, 512> scratch;
        for (;;) {
          // The bytes read are thrown away; the read is here to notice the end of the connection.
          // It may swallow the start of a next request, so the connection cannot be reused
          // afterwards.
          auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), as_tuple_awaitable);
          if (rec) break;
        }
        if (!watch->done) {
          conn.peer_gone = true;
          if (conn.on_close) conn.on_close();
        }
        watch->done = true;
        watch->finished.wake();
      },
      asio::detached);
  co_await r.stream()(writer);
  conn.on_close = nullptr;
  if (!writer.failed()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), as_tuple_awaitable);
  }
  if (!watch->done) {
    watch->done = true;  // from here on the watcher only finishes
    sock.cancel(ec);
    // The watcher holds references to sock and conn, so it has to finish before the caller may
    // destroy them.
    co_await watch->finished.wait();
  }
  co_return false;
}

awaitable<void> write_plain(tcp::socket& sock, unsigned status) {
  std::string h = status_line(status);
  h += "content-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(h), as_tuple_awaitable);
}

// Splits a request target into path and raw query.
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) {
  if (!target.empty() && target[0] == '/') {
    auto q = target.find('?');
    // /a/b?x=1#f gives the path /a/b and the query x=1.
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (auto f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
    if (auto f = path.find('#'); f != std::string_view::npos) path = path.substr(0, f);
    return true;
  }
  // The absolute form, with scheme and host, is accepted too. The resulting views point into
  // target, not into u, so they stay valid as long as the request does.
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = u->encoded_path();
  query = u->encoded_query();
  if (path.empty()) path = "/";
  return true;
}

awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnTracker> tracker) {
  auto conn = tracker->add(sock.get_executor(), &sock);
  // Runs on every way out of the coroutine, so the count drops even after an exception, and a late
  // drain post finds no dangling socket pointer.
  struct Leave {
    std::shared_ptr<ConnTracker> t;
    std::shared_ptr<ConnState> c;
    ~Leave() {
      c->sock = nullptr;
      c->on_close = nullptr;
      t->remove();
    }
  } leave{tracker, conn};

  const std::size_t limit = router->context().options.body_limit;
  beast::flat_buffer buf;
  for (;;) {
    if (conn->closing) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // the route's limit is applied below
    // Bytes left from the last read belong to a request already under way, so the drain must not
    // cancel this read.
    conn->idle = buf.size() == 0;
    auto [ec, n] = co_await http::async_read_header(sock, buf, parser, as_tuple_awaitable);
    conn->idle = false;
    if (ec) {
      // The peer has gone or the drain cancelled the read, so there is no request to answer.
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == http::error::partial_message)
        break;
      co_await write_plain(sock, ec == http::error::header_limit ? 431 : 400);
      break;
    }
    auto& req = parser.get();
    std::string_view path, query;
    if (!split_target(req.target(), path, query)) {
      co_await write_plain(sock, 400);
      break;
    }
    bool keep = req.keep_alive() && !conn->closing;
    auto cl = parser.content_length();
    bool has_body = parser.chunked() || (cl && *cl > 0);
    bool expect_continue = iequals(req[http::field::expect], "100-continue");

    Plan plan = router->plan(req, path, query);
    Reply reply;
    if (plan.kind == Plan::Kind::reply) {
      reply = std::move(plan.reply);
      if (has_body) {
        // The body is read only to reach the next request on this connection. With a limit of
        // 1000, a length of 400 is read and dropped, while 5000, an unknown length or a client
        // waiting for 100-continue closes the connection instead.
        if (expect_continue || !cl || *cl > limit) {
          keep = false;  // the body stays unread
        } else {
          auto [bec, bn] = co_await http::async_read(sock, buf, parser, as_tuple_awaitable);
          if (bec) keep = false;
        }
      }
    } else {
      bool too_big = false;
      if (has_body) {
        // Refused on the announced length alone, before 100-continue invites the client to send.
        if (cl && *cl > limit) {
          too_big = true;
        } else {
          // The client holds its body back until this interim line arrives; reading first would
          // leave both sides waiting.
          if (expect_continue) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] =
                co_await asio::async_write(sock, asio::buffer(cont.data(), cont.size()), as_tuple_awaitable);
            if (wec) break;
          }
          // Catches chunked bodies, whose length is not known up front.
          parser.body_limit(limit);
          auto [bec, bn] = co_await http::async_read(sock, buf, parser, as_tuple_awaitable);
          if (bec == http::error::body_limit)
            too_big = true;
          else if (bec)
            break;
        }
      }
      if (too_big) {
        reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
        // run is skipped for this reply, so decorate is called here. The rest of the body is
        // unread, hence the close.
        router->decorate(plan, req, reply);
        keep = false;
      } else {
        reply = co_await router->run(plan, req, path, query);
      }
    }
    if (reply.close_after || conn->closing) keep = false;
    bool ok = co_await write_reply(sock, *conn, reply, plan.head, keep);
    if (!ok || !keep) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

bool connection_only_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// host and port of "host:port" / "[v6]:port".
bool split_addr(std::string_view addr, std::string& host, std::string& port) {
  // [::1]:8080 gives ::1 and 8080. Without brackets the last colon separates, so :8080 gives an
  // empty host.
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
  ctx.listen_host = state.config->host;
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

  // 1. The router.
  auto ctx = make_context(*state, addr, run.options);
  auto router = build_router(state, std::move(ctx), run.handlers ? std::move(*run.handlers) : default_route_handlers());

  // 2. The shutdown signal, subscribed before serving.
  std::optional<Watch<bool>::Receiver> shutdown = state->shutdown_flag->subscribe();

  // 3./4. Resolve and bind.
  std::string host, port;
  if (!split_addr(addr, host, port)) co_return fail("invalid socket address");
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, as_tuple_awaitable);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");

  tcp::acceptor acceptor(ex);
  boost::system::error_code last;
  bool bound = false;
  // Each step runs only if the one before succeeded, and the first address that gets through
  // listen is used. If a name yields an IPv6 and an IPv4 address and the first cannot be bound,
  // its error goes to last and the second is tried.
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) set_cloexec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last = ec;
    boost::system::error_code ignored;
    // An acceptor that is still open cannot be opened again for the next address.
    acceptor.close(ignored);
  }
  if (!bound) co_return fail(last.message());

  // 5. Listening.
  log::info("HTTP server listening", {{"addr", addr}});
  // Asked from the socket because with port 0 the system picks the number.
  if (run.on_listening) run.on_listening(acceptor.local_endpoint().port());

  // 6. Serve until shutdown.
  auto tracker = std::make_shared<ConnTracker>(ex);
  auto accept_loop = [&]() -> awaitable<void> {
    for (;;) {
      // One strand per connection, so its request loop, stream watcher and drain post never run at
      // the same time.
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), as_tuple_awaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (connection_only_error(ec)) continue;
        log::error("accept error: " + ec.message());
        // A lasting condition, such as having no free file descriptors, would otherwise make this
        // loop spin.
        co_await sleep_for(std::chrono::seconds(1));
        continue;
      }
      set_cloexec(sock.native_handle());
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto sex = sock.get_executor();
      asio::co_spawn(sex, serve_connection(std::move(sock), router, tracker), asio::detached);
    }
  };
  if (shutdown) {
    // If the flag is already true nothing is accepted. Otherwise the first side to finish cancels
    // the other, which ends a pending accept.
    if (!shutdown->borrow_and_update()) co_await (accept_loop() || shutdown->changed());
  } else {
    co_await accept_loop();
  }

  // 7. Drain.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  tracker->drain();
  co_await tracker->wait_empty();
  co_return Status{};
}

}  // namespace vantorel::server

namespace vantorel {

awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr) {
  server::ServerRun run;
  co_return co_await server::run_http_server(std::move(state), std::move(addr), std::move(run));
}

}  // namespace vantorel
