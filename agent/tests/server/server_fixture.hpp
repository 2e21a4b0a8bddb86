#pragma once
// A real HTTP server on 127.0.0.1 for the server tests: run_http_server on
// its own io_context with a complete AppState from the agent's factory (real
// SQLite file, real chat hub and clip engine state), and a small blocking
// HTTP client with time limits on every read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/schema.hpp"
#include "model/obs_status.hpp"
#include "server/listener.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {

inline constexpr const char* kToken = "tok-ABC_123";

struct ServerSetup {
  std::chrono::milliseconds keepalive{15000};
  server::ServerOptions options;  // deadlines and limits (the keep-alive period comes from `keepalive`)
  std::string host = "127.0.0.1";
  std::optional<std::filesystem::path> dashboard;  // a directory to serve (via the data dir's "dashboard")
  std::optional<server::RouteRegistry> handlers;
  std::function<void(Config&)> configure;  // last changes to the configuration
};

class TestServer {
  // Declared first so that they outlive the state, whose channels use them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_;

public:
  explicit TestServer(ServerSetup setup = {}) : io_(4), pool_(2) {
    Config cfg;
    cfg.host = setup.host;
    cfg.data_dir = (dir / "data").string();
    std::filesystem::create_directories(cfg.data_dir);
    if (setup.dashboard) std::filesystem::create_directory_symlink(*setup.dashboard, dir / "data" / "dashboard");
    if (setup.configure) setup.configure(cfg);
    state = make_test_state(io_.get_executor(), pool_, std::move(cfg), kToken);
    shutdown = state->shutdown_flag;
    setup_ = std::move(setup);
  }

  ~TestServer() { stop(); }

  // Starts serving (on `on_port`, else a free port); returns once the
  // listener is bound. May be called again after stop_server().
  void start(unsigned short on_port = 0) {
    port = on_port ? on_port : free_port();
    addr = "127.0.0.1:" + std::to_string(port);
    if (shutdown->get()) shutdown->send(false);  // started again after stop_server()
    result_ = std::promise<Status>();
    result_future_ = result_.get_future();
    stopped_ = false;
    server::ServerRun run;
    run.options = setup_.options;
    run.options.sse_keepalive = setup_.keepalive;
    if (setup_.handlers) run.handlers = *setup_.handlers;
    auto bound = std::make_shared<std::promise<void>>();
    auto fut = bound->get_future();
    run.on_listening = [bound](std::uint16_t) { bound->set_value(); };
    asio::co_spawn(io_, server::run_http_server(state, addr, std::move(run)),
                   [this, bound](std::exception_ptr e, Status st) {
                     if (e) st = fail("exception");
                     result_.set_value(st);
                     try {
                       bound->set_value();  // a failed bind also releases start()
                     } catch (...) {}
                   });
    if (threads_.empty())
      for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    fut.wait();
    started_ = true;
  }

  // Sets the shutdown flag and waits for run_http_server to return. May be
  // called again after a time-out; never throws.
  Status stop_server(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    if (stopped_) return stop_status_;
    shutdown->send(true);
    if (!result_future_.valid() || result_future_.wait_for(limit) != std::future_status::ready)
      return fail("server did not stop");
    stopped_ = true;
    stop_status_ = result_future_.get();
    return stop_status_;
  }

  void stop() {
    if (!threads_.empty()) {
      if (started_ && !stopped_) {
        // A server that does not drain is a fault of its own: say so before
        // the io_context takes the still-running connections down.
        auto st = stop_server();
        if (!st && st.error().message == "server did not stop") ADD_FAILURE() << "the server did not drain in time";
      }
      work_.reset();
      io_.stop();
      for (auto& t : threads_) t.join();
      threads_.clear();
    }
  }

  asio::io_context& io() { return io_; }

  TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Watch<bool>> shutdown;
  unsigned short port = 0;
  std::string addr;

private:
  ServerSetup setup_;
  std::vector<std::thread> threads_;
  std::promise<Status> result_;
  std::future<Status> result_future_;
  Status stop_status_;
  bool started_ = false;
  bool stopped_ = false;
};

struct Response {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

// One TCP connection to the server with time-limited reads.
class Client {
public:
  // `receive_buffer`: the socket's receive buffer size in bytes (0: the system's).
  explicit Client(unsigned short port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view raw) {
    while (!raw.empty()) {
      auto n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads more bytes into the pending buffer; false on time-out or end.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One whole response (HEAD: `head_only`); status 0 when none arrived in time.
  Response read_response(bool head_only = false, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    if (head_only) parser.skip(true);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!pending_.empty()) {
        boost::beast::error_code ec;
        auto used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return {};
        if (parser.is_done()) break;
        if (ec != http::error::need_more && used > 0) continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      if (!fill(left)) {
        if (eof_) {
          boost::beast::error_code ec;
          parser.put_eof(ec);
          if (parser.is_done()) break;
        }
        return {};
      }
    }
    Response r;
    auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(f.value()));
    }
    r.body = msg.body();
    return r;
  }

  // Reads a response head only (for streams), leaving the body bytes pending.
  Response read_head(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return {};
    }
    auto end = pending_.find("\r\n\r\n");
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    Response r;
    std::size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    r.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
    while (pos != std::string::npos) {
      auto next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
      }
      pos = next;
    }
    return r;
  }

  // Chunked body bytes decoded so far, waiting until they contain `needle`
  // (or the time runs out). Returns everything decoded since the last call.
  std::string read_chunked_until(std::string_view needle,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      decode_chunks();
      if (decoded_.find(needle) != std::string::npos) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) break;
    }
    std::string out = std::move(decoded_);
    decoded_.clear();
    return out;
  }
  bool stream_ended() const { return last_chunk_; }

  // The rest of a chunked body, decoded: up to its last chunk, the end of
  // the connection or the time-out, whichever comes first (stream_ended()
  // tells the first apart). Unlike read_chunked_until it never searches
  // what it read, so a body of any size costs its length.
  std::string read_chunked_body(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      decode_chunks();
      if (last_chunk_) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) break;
    }
    std::string out = std::move(decoded_);
    decoded_.clear();
    return out;
  }

  // True when the server closes the connection within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!fill(left) && !eof_) return false;
    }
    return true;
  }

  void close_now() {
    ::close(fd_);
    fd_ = -1;
  }

private:
  void decode_chunks() {
    for (;;) {
      auto crlf = pending_.find("\r\n");
      if (crlf == std::string::npos) return;
      std::size_t len = std::stoul(pending_.substr(0, crlf), nullptr, 16);
      if (pending_.size() < crlf + 2 + len + 2) return;
      decoded_.append(pending_, crlf + 2, len);
      pending_.erase(0, crlf + 2 + len + 2);
      if (len == 0) {
        last_chunk_ = true;
        return;
      }
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool last_chunk_ = false;
  std::string pending_;
  std::string decoded_;
};

// A whole request: `method target`, extra header lines, an optional body.
inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {}, std::string_view body = {},
                                bool with_length = true) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& h : headers)
    if (h == "-host" || (h.size() >= 5 && (h.compare(0, 5, "host:") == 0 || h.compare(0, 5, "Host:") == 0)))
      has_host = true;  // "-host": send no host header at all
  if (!has_host) r.append("host: 127.0.0.1\r\n");
  for (const auto& h : headers)
    if (h != "-host") r.append(h).append("\r\n");
  if (with_length && (!body.empty() || method == "POST" || method == "PUT"))
    r.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

inline std::string bearer() { return std::string("authorization: Bearer ") + kToken; }

// One request on a fresh connection.
inline Response fetch(unsigned short port, std::string_view method, std::string_view target,
                      const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  Client c(port);
  c.send(request_text(method, target, headers, body));
  return c.read_response(method == "HEAD");
}

}  // namespace vantorel::test
