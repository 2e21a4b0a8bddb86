/*
 * Runs a small HTTP/1.1 server as coroutines on the io_context of LoopbackServer. accept_loop
 * starts one serve per connection, which parses a request, records it, reads its body, writes the
 * answer its path selects and then waits for the next request on the same socket. Test threads
 * look at the records and the connection count under the mutex m, and sleep on cv, which is
 * signalled when a request is recorded or updated and when a connection ends.
 */
#include "fakes/stream_server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "fakes/completion.hpp"
#include "fakes/loopback_server.hpp"

namespace vantorel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Upper limit for one socket read and for one piece of a /source body.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;

std::string stream_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Text that does not start with a digit, or a value beyond 64 bits, leaves v at 0. Parsing stops
// at the first character that is no digit in the given base.
std::uint64_t number(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

// A query parameter as a number (0 when absent).
std::uint64_t query_number(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The first pair with exactly this name wins, and its value is not percent-decoded.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return number(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

// What a model file begins with, in place of the first bytes of the pattern
// when the query asks for it.
constexpr std::string_view kModelHeader = "GGUF";

// The first piece of a body with the model header over its first bytes.
std::string with_model_header(std::string_view piece) {
  std::string out(piece);
  // Replaces without changing the length, so the announced Content-Length still holds: a piece of
  // three bytes becomes "GGU".
  out.replace(0, std::min(out.size(), kModelHeader.size()),
              kModelHeader.substr(0, std::min(out.size(), kModelHeader.size())));
  return out;
}

// One connection: the socket, a timer for paced answers, and what was read ahead.
struct Conn {
  // The timer asks the socket member for its executor, so socket has to be declared before timer,
  // since members are initialised in order of declaration.
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::string buf;  // read but not used yet
  std::vector<char> chunk = std::vector<char>(kChunk);

  // At least one more byte in `buf`; false at the end of the stream.
  asio::awaitable<bool> fill() {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (ec || n == 0) co_return false;
    buf.append(chunk.data(), n);
    co_return true;
  }
  // A line without its CRLF; none at the end of the stream.
  asio::awaitable<std::optional<std::string>> line() {
    for (;;) {
      if (auto at = buf.find("\r\n"); at != std::string::npos) {
        std::string out = buf.substr(0, at);
        buf.erase(0, at + 2);
        co_return out;
      }
      // The size is tested only when no CRLF was found, and before the next read, so an endless
      // line stops growing at most one chunk past kMaxHead.
      if (buf.size() > kMaxHead || !co_await fill()) co_return std::nullopt;
    }
  }
  // Passes `n` bytes to `take`; false when the stream ended first.
  template <class Take>
  asio::awaitable<bool> bytes(std::uint64_t n, Take take) {
    // Uses up what was read ahead first, then reads from the socket. With n = 300000 and 1000
    // bytes in buf, take gets those 1000, then pieces of at most 262144 until the remaining 299000
    // are done. Each read is capped at n, so bytes of a following request stay in the socket.
    while (n > 0) {
      if (buf.empty()) {
        // Large bodies go straight from the socket, not through `buf`.
        auto [ec, got] = co_await socket.async_read_some(
            asio::buffer(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()))),
            tuple_awaitable);
        if (ec || got == 0) co_return false;
        take(std::string_view(chunk.data(), got));
        n -= got;
        continue;
      }
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      // The view points into buf and dies with the erase below, so take has to use or copy the
      // bytes at once.
      take(std::string_view(buf).substr(0, k));
      buf.erase(0, k);
      n -= k;
    }
    co_return true;
  }
  asio::awaitable<bool> write(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), tuple_awaitable);
    (void)n;
    co_return !ec;
  }
};

}  // namespace

// Names are stored in lower case, so the lookup lowers its argument and finds a header in any
// spelling.
std::optional<std::string> StreamRequest::header(const std::string& name) const {
  auto it = headers.find(stream_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// State shared by the connection coroutines and the test's threads. The mutex m guards seen, open
// and conns; pattern is filled in the constructor and only read afterwards, so it needs no lock.
struct FakeStreamServer::Impl : LoopbackServer {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<StreamRequest> seen;
  std::size_t open = 0;
  std::vector<std::weak_ptr<Conn>> conns;
  std::string pattern;  // kChunk + 23 bytes of the pattern, from byte 0

  Impl() {
    pattern.resize(kChunk + 23);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = FakeStreamServer::pattern_byte(i);
  }

  // Returns the position of the new record. seen only grows, so an index stays valid, whereas a
  // reference could dangle once the vector reallocates.
  std::size_t record(StreamRequest r) {
    std::lock_guard lk(m);
    seen.push_back(std::move(r));
    cv.notify_all();
    return seen.size() - 1;
  }
  std::uint64_t body_bytes(std::size_t index) const {
    std::lock_guard lk(m);
    return seen[index].body_bytes;
  }
  // Sets the three body fields under one lock, so a reader never sees a byte count from one state
  // and a completion flag from another.
  void update(std::size_t index, std::uint64_t bytes, std::string head, bool complete) {
    std::lock_guard lk(m);
    seen[index].body_bytes = bytes;
    seen[index].body_head = std::move(head);
    seen[index].body_read = complete;
    cv.notify_all();
  }
};

namespace {

using Impl = FakeStreamServer::Impl;

asio::awaitable<bool> answer_head(Conn& c, std::uint64_t length, std::string_view type = "application/octet-stream") {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  co_return co_await c.write(head);
}

// Reads the body the head announces; its byte count and first bytes go into the record.
asio::awaitable<bool> read_body(Conn& c, Impl& server, std::size_t index, const StreamRequest& r) {
  std::uint64_t total = 0;
  std::string head;
  // Counts every byte but stops keeping them at kKeptBodyBytes, so a body of any size takes
  // bounded memory.
  auto take = [&](std::string_view part) {
    total += part.size();
    if (head.size() < FakeStreamServer::kKeptBodyBytes)
      head.append(part.substr(0, FakeStreamServer::kKeptBodyBytes - head.size()));
  };
  // Stays true for a request with neither header: it has no body, and is recorded as fully read
  // with 0 bytes.
  bool whole = true;
  if (stream_lower(r.header("transfer-encoding").value_or("")).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = co_await c.line();
      if (!size_line) {
        whole = false;
        break;
      }
      // The size is hexadecimal and may be followed by extensions after a semicolon, which are cut
      // off: "1a;x=y" means 26 bytes.
      const std::uint64_t size = number(trim(std::string_view(*size_line).substr(0, size_line->find(';'))), 16);
      if (size == 0) {
        // Trailers up to the empty line.
        for (;;) {
          auto t = co_await c.line();
          if (!t || t->empty()) break;
        }
        break;
      }
      // A CRLF follows the data of each chunk. The extra line() consumes it, otherwise the next
      // size would be read from an empty line.
      if (!co_await c.bytes(size, take) || !co_await c.line()) {
        whole = false;
        break;
      }
    }
  } else if (auto length = r.header("content-length")) {
    whole = co_await c.bytes(number(trim(*length)), take);
  }
  // Runs for a body that broke off as well, so the record then shows the bytes that did arrive,
  // with body_read false.
  server.update(index, total, std::move(head), whole);
  co_return whole;
}

// Serves one connection until the client leaves, a read or write fails, or an answer calls for a
// close. The shared pointers are taken by value so that the coroutine frame keeps server and
// connection alive across suspensions. The socket closes when the last share of the Conn is gone.
asio::awaitable<void> serve(std::shared_ptr<Impl> server, std::shared_ptr<Conn> c) {
  // Lowers the count on every way out of the coroutine and wakes wait_for_connections_at_most.
  struct Count {
    Impl& s;
    explicit Count(Impl& server) : s(server) {
      std::lock_guard lk(s.m);
      ++s.open;
    }
    ~Count() {
      std::lock_guard lk(s.m);
      --s.open;
      s.cv.notify_all();
    }
  } count(*server);

  for (;;) {
    auto request_line = co_await c->line();
    if (!request_line) co_return;
    StreamRequest r;
    {
      // "GET /drip?bytes=3 HTTP/1.1" gives the method "GET", the target "/drip?bytes=3" and the
      // path "/drip". A line with fewer than two spaces ends the connection.
      std::string_view rl = *request_line;
      auto sp1 = rl.find(' ');
      auto sp2 = rl.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
      r.method = std::string(rl.substr(0, sp1));
      r.target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
      r.path = r.target.substr(0, r.target.find('?'));
    }
    for (;;) {
      auto h = co_await c->line();
      if (!h) co_return;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) continue;
      // A header name that occurs twice keeps its last value.
      r.headers[stream_lower(h->substr(0, colon))] = std::string(trim(std::string_view(*h).substr(colon + 1)));
    }
    // Recorded before the body is read, so a test can wait for a request whose body is still on
    // its way; the body fields are filled in later through the index.
    const std::size_t index = server->record(r);

    if (r.path.starts_with("/never")) {
      // Swallows what comes until the client goes away.
      std::uint64_t swallowed = c->buf.size();
      c->buf.clear();
      while (co_await c->fill()) {
        swallowed += c->buf.size();
        c->buf.clear();
      }
      server->update(index, swallowed, {}, false);
      co_return;
    }
    // The body has to be consumed before the answer, as the next request line starts right behind
    // it.
    if (!co_await read_body(*c, *server, index, r)) co_return;

    if (r.path == "/sink") {
      const std::string body = std::to_string(server->body_bytes(index));
      if (!co_await answer_head(*c, body.size(), "text/plain") || !co_await c->write(body)) co_return;
    } else if (r.path == "/source") {
      const std::uint64_t n = query_number(r.target, "bytes");
      const std::uint64_t drop_at = query_number(r.target, "drop_at");
      // The head still announces n, so the client sees the stream end early: bytes=100&drop_at=40
      // promises 100 bytes and closes after 40. A drop_at of 0 counts as absent.
      const std::uint64_t send = drop_at ? std::min(n, drop_at) : n;
      const bool model = query_number(r.target, "gguf") != 0;
      if (!co_await answer_head(*c, n)) co_return;
      for (std::uint64_t at = 0; at < send;) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(send - at, kChunk));
        // The pattern repeats every 23 bytes, so at % 23 finds the right phase. The second piece
        // starts at byte 262144, which is 13 modulo 23, so it begins with 'n'. The start is at
        // most 22, and the 23 spare bytes in pattern always leave room for a full chunk.
        std::string_view piece = std::string_view(server->pattern).substr(at % 23, k);
        // Declared outside the branch because piece may point into it until the write is done.
        std::string first;
        if (model && at == 0) {
          first = with_model_header(piece);
          piece = first;
        }
        if (!co_await c->write(piece)) co_return;
        at += k;
      }
      if (drop_at) co_return;
    } else if (r.path == "/drip") {
      const std::uint64_t n = query_number(r.target, "bytes");
      const auto every = std::chrono::milliseconds(query_number(r.target, "every_ms"));
      if (!co_await answer_head(*c, n)) co_return;
      for (std::uint64_t i = 0; i < n; ++i) {
        // The wait comes before each byte, the first included, so bytes=3&every_ms=50 takes at
        // least 150 ms after the head.
        c->timer.expires_after(every);
        auto [ec] = co_await c->timer.async_wait(tuple_awaitable);
        if (ec) co_return;
        const char byte = query_number(r.target, "gguf") != 0 && i < kModelHeader.size()
                              ? kModelHeader[i]
                              : FakeStreamServer::pattern_byte(i);
        if (!co_await c->write(std::string_view(&byte, 1))) co_return;
      }
    } else {
      const std::string body = "not found";
      std::string head =
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      if (!co_await c->write(head)) co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    // Without this, the single bytes of /drip could be held back and arrive in clumps.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lk(server->m);
      // The list holds weak pointers so that it does not keep finished connections open; their
      // dead entries are dropped at each accept.
      std::erase_if(server->conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      server->conns.push_back(c);
    }
    asio::co_spawn(server->ioc, serve(server, c), asio::detached);
  }
}

}  // namespace

FakeStreamServer::FakeStreamServer() : impl_(std::make_shared<Impl>()) {
  impl_->listen();
  asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
  impl_->run();
}

FakeStreamServer::~FakeStreamServer() {
  auto impl = impl_;
  // Closing a socket makes its pending read or write finish with an error, and cancelling the
  // timer does the same for a waiting /drip, so each serve returns. The list is copied first, so
  // that m is not held while sockets are closed.
  impl->stop([impl] {
    std::vector<std::weak_ptr<Conn>> conns;
    {
      std::lock_guard lk(impl->m);
      conns = impl->conns;
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) {
        boost::system::error_code ec;
        c->socket.close(ec);
        c->timer.cancel();
      }
    }
  });
}

unsigned short FakeStreamServer::port() const { return impl_->port; }

std::string FakeStreamServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<StreamRequest> FakeStreamServer::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen;
}

std::size_t FakeStreamServer::request_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen.size();
}

bool FakeStreamServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // Returns the condition's value at the end, so a count reached just at the timeout still gives
  // true.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seen.size() >= n; });
}

std::size_t FakeStreamServer::open_connections() const {
  std::lock_guard lk(impl_->m);
  return impl_->open;
}

bool FakeStreamServer::wait_for_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // Also holds at once when no connection has been accepted yet.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->open <= n; });
}

}  // namespace vantorel::test
