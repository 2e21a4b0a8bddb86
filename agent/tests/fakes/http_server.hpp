#pragma once
// A fake HTTP/1.1 server on 127.0.0.1 for tests: plain or TLS (with the
// shared test certificate; the client trusts it through SSL_CERT_FILE).
// Keep-alive, any method, routes by method and path (the target without its
// query), every request recorded. Handlers run on the server's own thread.
//
//   FakeHttpServer helix;
//   helix.route("GET", "/helix/users", [](const FakeRequest& r) {
//     return FakeResponse::json(200, R"({"data":[{"id":"42"}]})");
//   });
//   test::ScopedEnv env("VANTOREL_ENDPOINT_TWITCH_HELIX", helix.url());
//   ...
//   auto seen = helix.requests();        // what arrived, in order
//
// A path without a route gets the fallback handler (404 by default).
//
// Large uploads: after keep_bodies_up_to(limit), the record of a request whose
// body is longer keeps only its size and SHA-256 (the handler still sees the
// whole body), so that hundreds of megabytes never pile up in a test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                           // without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty in the record when it was too long to keep
  std::size_t body_size = 0;
  std::string body_sha256;  // hex
  bool body_kept = true;

  // The query's parameters in the order sent, percent-decoded.
  std::vector<std::pair<std::string, std::string>> query_items() const;

  std::optional<std::string> header(const std::string& name) const;
  // A query parameter, percent-decoded ("+" as a space).
  std::optional<std::string> query_param(const std::string& name) const;
  // The fields of a form-encoded body, percent-decoded.
  std::map<std::string, std::string> form() const;
};

// A gate that holds answers back: an answer with `hold` set waits, its
// connection silent, until the gate opens (or the server stops). It tells
// how many answers it holds at the moment.
//
//   auto gate = std::make_shared<FakeHold>();
//   FakeResponse r = FakeResponse::json(200, "{}");
//   r.hold = gate;                 // ... requests pile up ...
//   gate->wait_for_held(4);
//   gate->open();
class FakeHold {
public:
  void open();
  bool is_open() const;
  std::size_t held() const;
  // Waits until at least `n` answers are held at once.
  bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Used by the server around a held answer.
  void enter();
  void leave();

private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t held_ = 0;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included when wanted
  std::chrono::milliseconds delay{0};                        // wait before answering
  bool drop = false;                                         // close the connection without an answer
  // Send the status line, the headers and the body, announced a kilobyte
  // longer than it is, and close the connection: an answer that breaks off.
  // (A client may send a request again after a bare close of a kept-alive
  // connection, never after this.)
  bool cut_off = false;
  // Held unanswered until this gate opens.
  std::shared_ptr<FakeHold> hold{};

  static FakeResponse json(int status, std::string body);
  static FakeResponse html(int status, std::string body);
  static FakeResponse text(int status, std::string body);
};

// The route table and request record of a fake HTTP server: routes by
// method and path (the target without its query), every request recorded.
// FakeHttpServer serves it alone; FakeRelay serves it beside its WebSocket.
class FakeRoutes {
public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  FakeRoutes();
  virtual ~FakeRoutes();
  FakeRoutes(const FakeRoutes&) = delete;
  FakeRoutes& operator=(const FakeRoutes&) = delete;

  // Replaces the route of (method, path); "*" as method matches any.
  void route(const std::string& method, const std::string& path, Handler handler);
  void set_fallback(Handler handler);
  // From now on a request whose body is longer than `limit` bytes is
  // recorded with its size and SHA-256 but without the body.
  void keep_bodies_up_to(std::size_t limit);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Requests whose path is `path`.
  std::vector<FakeRequest> requests_to(const std::string& path) const;
  // Waits until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear_requests();

  // Records `request` and answers it from the table (on the server's thread).
  FakeResponse answer(FakeRequest request) const;

  struct Table;

protected:
  std::shared_ptr<Table> table_;
};

struct FakeHttpServerOptions {
  bool tls = false;
};

class FakeHttpServer : public FakeRoutes {
public:
  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  ~FakeHttpServer() override;

  unsigned short port() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string url() const;
  // The longest request body read from now on (64 MiB unless set); a
  // longer one closes the connection.
  void set_body_limit(std::uint64_t bytes);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::test
