#include "fakes/http_server.hpp"
#include "fakes/completion.hpp"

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

std::map<std::string, std::string> parse_pairs(std::string_view s) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_pair_list(s)) out.emplace(std::move(k), std::move(v));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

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

struct FakeHttpServer::Impl : LoopbackServer {
  std::shared_ptr<ssl::context> tls;
  bool use_tls = false;
  std::optional<std::size_t> keep_bodies_up_to;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = [](const FakeRequest&) { return FakeResponse::json(404, R"({"error":"not found"})"); };
  std::vector<FakeRequest> seen;
  std::vector<std::function<void()>> closers;

  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lk(m);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    return fallback;
  }
};

namespace {

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<FakeHttpServer::Impl> server, std::shared_ptr<Stream> stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, tuple_awaitable);
    (void)n;
    if (ec) co_return;
    auto& req = parser.get();
    FakeRequest fr;
    fr.method = std::string(req.method_string());
    fr.target = std::string(req.target());
    auto q = fr.target.find('?');
    fr.path = fr.target.substr(0, q);
    fr.query = q == std::string::npos ? std::string() : fr.target.substr(q + 1);
    for (const auto& f : req) fr.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    fr.body = std::move(req.body());
    fr.body_size = fr.body.size();
    fr.body_sha256 = sha256_hex(fr.body);
    {
      std::lock_guard lk(server->m);
      if (server->keep_bodies_up_to && fr.body.size() > *server->keep_bodies_up_to) {
        std::string body = std::move(fr.body);
        fr.body.clear();
        FakeRequest record = fr;
        record.body_kept = false;
        server->seen.push_back(std::move(record));
        fr.body = std::move(body);
      } else {
        server->seen.push_back(fr);
      }
      server->cv.notify_all();
    }
    FakeResponse out = server->find(fr.method, fr.path)(fr);
    if (out.delay.count() > 0) {
      // Cancelled when the server stops, so that a long delay does not keep
      // this session (and through it the server) alive.
      auto t = std::make_shared<asio::steady_timer>(server->ioc, out.delay);
      {
        std::lock_guard lk(server->m);
        server->closers.push_back([w = std::weak_ptr<asio::steady_timer>(t)] {
          if (auto timer = w.lock()) timer->cancel();
        });
      }
      co_await t->async_wait(tuple_awaitable);
    }
    if (out.drop) co_return;
    if (out.cut_off) {
      std::string raw = "HTTP/1.1 " + std::to_string(out.status) + " " +
                        std::string(http::obsolete_reason(static_cast<http::status>(out.status))) + "\r\n";
      for (const auto& [k, v] : out.headers) raw += k + ": " + v + "\r\n";
      raw += "Content-Length: " + std::to_string(out.body.size() + 1024) + "\r\n\r\n" + out.body;
      co_await asio::async_write(*stream, asio::buffer(raw), tuple_awaitable);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, res, tuple_awaitable);
    (void)wn;
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeHttpServer::Impl> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    if (server->use_tls) {
      auto stream =
          std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *server->tls);
      {
        std::lock_guard lk(server->m);
        std::weak_ptr<beast::ssl_stream<beast::tcp_stream>> w = stream;
        server->closers.push_back([w] {
          if (auto s = w.lock()) beast::get_lowest_layer(*s).close();
        });
      }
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
      {
        std::lock_guard lk(server->m);
        std::weak_ptr<beast::tcp_stream> w = stream;
        server->closers.push_back([w] {
          if (auto s = w.lock()) s->close();
        });
      }
      asio::co_spawn(server->ioc, serve(server, stream), asio::detached);
    }
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->use_tls = options.tls;
  impl_->keep_bodies_up_to = options.keep_bodies_up_to;
  if (options.tls) impl_->tls = make_server_context(shared_test_certificate());
  impl_->listen();
  asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
  impl_->run();
}

FakeHttpServer::~FakeHttpServer() {
  auto impl = impl_;
  impl->stop([impl] {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(impl->m);
      closers = impl->closers;
    }
    for (auto& c : closers) c();
  });
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lk(impl_->m);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::set_fallback(Handler handler) {
  std::lock_guard lk(impl_->m);
  impl_->fallback = std::move(handler);
}

unsigned short FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
  return impl_->use_tls ? "https://localhost:" + std::to_string(impl_->port)
                        : "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen.size();
}

std::vector<FakeRequest> FakeHttpServer::requests_to(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seen.size() >= n; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->m);
  impl_->seen.clear();
}

}  // namespace vantorel::test
