/*
 * Serves scripted HTTP answers over loopback, with one coroutine accepting connections and another
 * per connection reading requests in turn. Each request is turned into a FakeRequest, recorded in
 * the shared route table and then passed to the handler found for its method and path. The table
 * has its own mutex, since tests add routes and read the record while the server is running.
 * Stopping relies on a list of closers, gathered from connections and waiting answers, that ends
 * whatever is still pending.
 */
#include "fakes/http_server.hpp"
#include "fakes/completion.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/http_exchange.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/sha256.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value. A "%" without two hex digits after it is kept as it stands, so
// "a%20b+c" becomes "a b c" while "100%" and "%4" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value.
// "a=1&b&a=2" gives (a,1), (b,""), (a,2): order and duplicates are kept. A trailing "&" adds
// nothing, but "a&&b" yields a pair with an empty key in the middle.
std::vector<std::pair<std::string, std::string>> parse_pair_list(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    out.emplace_back(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Since emplace does not overwrite, the first of several equal keys wins: "a=1&a=2" gives a=1.
std::map<std::string, std::string> parse_pairs(std::string_view s) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_pair_list(s)) out.emplace(std::move(k), std::move(v));
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Works for any spelling of the name, because to_fake_request stores the header names in lower
// case too.
std::optional<std::string> FakeRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A parameter sent without a value gives an empty string; nullopt means that it was not sent. The
// query is parsed anew on each call.
std::optional<std::string> FakeRequest::query_param(const std::string& name) const {
  auto pairs = parse_pairs(query);
  auto it = pairs.find(name);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeRequest::form() const { return parse_pairs(body); }

std::vector<std::pair<std::string, std::string>> FakeRequest::query_items() const { return parse_pair_list(query); }

FakeResponse FakeResponse::json(int status, std::string body) {
  return FakeResponse{status, std::move(body), {{"Content-Type", "application/json"}}};
}
FakeResponse FakeResponse::html(int status, std::string body) {
  return FakeResponse{status, std::move(body), {{"Content-Type", "text/html; charset=utf-8"}}};
}
FakeResponse FakeResponse::text(int status, std::string body) {
  return FakeResponse{status, std::move(body), {{"Content-Type", "text/plain"}}};
}

struct FakeRoutes::Table {
  std::optional<std::size_t> keep_bodies_up_to;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = [](const FakeRequest&) { return FakeResponse::json(404, R"({"error":"not found"})"); };
  std::vector<FakeRequest> seen;

  // An exact method is preferred to "*", and the fallback comes last. The handler is returned by
  // value so that the caller can run it after the lock is released, even if the route is replaced
  // meanwhile.
  Handler find(const std::string& method, const std::string& path) const {
    std::lock_guard lk(m);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    return fallback;
  }
};

FakeRequest to_fake_request(http::request<http::string_body>& req) {
  FakeRequest fr;
  fr.method = std::string(req.method_string());
  fr.target = std::string(req.target());
  auto q = fr.target.find('?');
  fr.path = fr.target.substr(0, q);
  fr.query = q == std::string::npos ? std::string() : fr.target.substr(q + 1);
  // A header name that occurs more than once keeps its last value.
  for (const auto& f : req) fr.headers[lower(std::string(f.name_string()))] = std::string(f.value());
  // The body is moved out, so `req` has none afterwards; its version and keep-alive flag remain
  // usable for the answer. Size and hash are taken here, before the record may lose the body.
  fr.body = std::move(req.body());
  fr.body_size = fr.body.size();
  fr.body_sha256 = sha256_hex(fr.body);
  return fr;
}

FakeRoutes::FakeRoutes() : table_(std::make_shared<Table>()) {}
FakeRoutes::~FakeRoutes() = default;

// Records first and answers second, so wait_for_requests() can return before the handler has
// finished. The handler runs outside the lock and may therefore call route() or requests() on the
// same server without a deadlock.
FakeResponse FakeRoutes::answer(FakeRequest fr) const {
  {
    std::lock_guard lk(table_->m);
    if (table_->keep_bodies_up_to && fr.body.size() > *table_->keep_bodies_up_to) {
      // The record without the body, made without a copy of it.
      std::string body = std::move(fr.body);
      // A moved-from string has an unspecified value; clearing it makes the record's body surely
      // empty.
      fr.body.clear();
      FakeRequest record = fr;
      record.body_kept = false;
      table_->seen.push_back(std::move(record));
      fr.body = std::move(body);
    } else {
      table_->seen.push_back(fr);
    }
    table_->cv.notify_all();
  }
  return table_->find(fr.method, fr.path)(fr);
}

struct FakeHttpServer::Impl : LoopbackServer {
  std::shared_ptr<ssl::context> tls;
  bool use_tls = false;
  std::shared_ptr<FakeRoutes::Table> table;
  const FakeRoutes* routes = nullptr;
  // Atomic because a test may change it while connection coroutines read it; 64 << 20 is 67108864
  // bytes.
  std::atomic<std::uint64_t> body_limit{64 << 20};

  mutable std::mutex m;
  std::vector<std::function<void()>> closers;

  void add_closer(std::function<void()> fn) {
    std::lock_guard lk(m);
    closers.push_back(std::move(fn));
  }
};

namespace {

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<FakeHttpServer::Impl> server, std::shared_ptr<Stream> stream) {
  // Lives as long as the connection: a read may take in bytes of the next request, which the
  // following round needs. The parser, in contrast, handles a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(server->body_limit.load());
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, tuple_awaitable);
    (void)n;
    // Ends the connection on a close by the client, a malformed request or a body over the limit.
    if (ec) co_return;
    auto& req = parser.get();
    const bool go_on =
        co_await answer_fake_request(*stream, req, *server->routes, server->ioc,
                                     [&](std::function<void()> fn) { server->add_closer(std::move(fn)); });
    if (!go_on) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeHttpServer::Impl> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    if (server->use_tls) {
      auto stream =
          std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *server->tls);
      // Holds the stream weakly, so the closer list does not keep finished connections alive. It
      // closes the TCP layer directly, without a TLS shutdown that would have to wait for the
      // client.
      server->add_closer([w = std::weak_ptr<beast::ssl_stream<beast::tcp_stream>>(stream)] {
        if (auto s = w.lock()) beast::get_lowest_layer(*s).close();
      });
      // The handshake runs in the connection's own coroutine, so a client that is slow or never
      // completes it does not hold up further accepts.
      asio::co_spawn(
          server->ioc,
          [server, stream]() -> asio::awaitable<void> {
            auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, tuple_awaitable);
            if (hec) co_return;
            co_await serve(server, stream);
          },
          asio::detached);
    } else {
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      server->add_closer([w = std::weak_ptr<beast::tcp_stream>(stream)] {
        if (auto s = w.lock()) s->close();
      });
      asio::co_spawn(server->ioc, serve(server, stream), asio::detached);
    }
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->use_tls = options.tls;
  impl_->table = table_;
  // A plain pointer to this object, used for every answer, so the server has to be stopped before
  // the FakeRoutes base is destroyed; the destructor body does that.
  impl_->routes = this;
  if (options.tls) impl_->tls = make_server_context(shared_test_certificate());
  impl_->listen();
  // Spawned once the TLS context, routes and listener are set up, since the loop uses them. Routes
  // may still be added later, as the table is searched per request.
  asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
  impl_->run();
}

FakeHttpServer::~FakeHttpServer() {
  auto impl = impl_;
  impl->stop([impl] {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(impl->m);
      // Copied so that the closers run without the mutex, which add_closer() also takes.
      closers = impl->closers;
    }
    for (auto& c : closers) c();
  });
}

// Opening is final, as nothing sets the flag back. The notification wakes wait_for_held(), whereas
// held answers notice the change at their next look at is_open().
void FakeHold::open() {
  std::lock_guard lk(m_);
  open_ = true;
  changed_.notify_all();
}

bool FakeHold::is_open() const {
  std::lock_guard lk(m_);
  return open_;
}

std::size_t FakeHold::held() const {
  std::lock_guard lk(m_);
  return held_;
}

// Returns false on timeout. It looks at the answers held now, not at a total: with n = 2, one
// answer that left before the second entered does not count.
bool FakeHold::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return changed_.wait_for(lk, timeout, [&] { return held_ >= n; });
}

// Called before the gate is first checked, so an answer meeting an open gate is counted briefly
// too. Each call needs its leave(), or the count stays too high.
void FakeHold::enter() {
  std::lock_guard lk(m_);
  ++held_;
  changed_.notify_all();
}

void FakeHold::leave() {
  std::lock_guard lk(m_);
  --held_;
  changed_.notify_all();
}

void FakeRoutes::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lk(table_->m);
  table_->routes[{method, path}] = std::move(handler);
}

void FakeRoutes::set_fallback(Handler handler) {
  std::lock_guard lk(table_->m);
  table_->fallback = std::move(handler);
}

// A body of exactly `limit` bytes is still kept whole. Requests already recorded are not changed.
void FakeRoutes::keep_bodies_up_to(std::size_t limit) {
  std::lock_guard lk(table_->m);
  table_->keep_bodies_up_to = limit;
}

unsigned short FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
  return impl_->use_tls ? "https://localhost:" + std::to_string(impl_->port)
                        : "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Applies to requests whose read starts afterwards; a kept-alive connection already waiting for
// its next request keeps the earlier limit for that one.
void FakeHttpServer::set_body_limit(std::uint64_t bytes) { impl_->body_limit = bytes; }

std::vector<FakeRequest> FakeRoutes::requests() const {
  std::lock_guard lk(table_->m);
  return table_->seen;
}

std::size_t FakeRoutes::request_count() const {
  std::lock_guard lk(table_->m);
  return table_->seen.size();
}

std::vector<FakeRequest> FakeRoutes::requests_to(const std::string& path) const {
  std::lock_guard lk(table_->m);
  std::vector<FakeRequest> out;
  for (const auto& r : table_->seen)
    if (r.path == path) out.push_back(r);
  return out;
}

// Counts everything in the record, including requests that arrived before the call, and returns
// false on timeout.
bool FakeRoutes::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(table_->m);
  return table_->cv.wait_for(lk, timeout, [&] { return table_->seen.size() >= n; });
}

// Later counts start from zero again, so a following wait_for_requests(1) waits for a new request.
// Routes and limits stay.
void FakeRoutes::clear_requests() {
  std::lock_guard lk(table_->m);
  table_->seen.clear();
}

}  // namespace vantorel::test
