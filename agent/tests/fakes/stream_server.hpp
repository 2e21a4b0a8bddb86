#pragma once
// A fake HTTP/1.1 server on 127.0.0.1 for the HTTP client's own tests:
// bodies of any size streamed both ways without holding them, and answers
// that come slowly or never. The path chooses the answer, the query gives
// its numbers:
//
//   /never...                       (any path that begins so) reads the request and whatever
//                                   follows it, never answers
//   /drip?bytes=N&every_ms=M        200 with N bytes, one every M ms
//   /source?bytes=N[&drop_at=K]     200 with N bytes, byte i being pattern_byte(i);
//                                   with drop_at the connection closes after K of them
//   ...&gguf=1                      (with /source or /drip) the body starts "GGUF", a model
//                                   file's header, in place of its first four pattern bytes
//   /sink                           reads the whole body (Content-Length or chunked),
//                                   answers 200 with its byte count as the body
//   anything else                   404
//
// Every request is recorded as it arrives; its body's byte count and first
// kKeptBodyBytes bytes once the body is read. Keep-alive; one thread.
//
//   FakeStreamServer server;
//   co_await client.get(server.url() + "/source?bytes=1048576");
//   server.requests().back().body_bytes;
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::test {

struct StreamRequest {
  std::string method;
  std::string target;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t body_bytes = 0;
  std::string body_head;   // the first kKeptBodyBytes bytes of the body
  bool body_read = false;  // the whole body arrived

  std::optional<std::string> header(const std::string& name) const;
};

class FakeStreamServer {
public:
  static constexpr std::size_t kKeptBodyBytes = std::size_t{1} << 20;
  static char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

  FakeStreamServer();
  ~FakeStreamServer();
  FakeStreamServer(const FakeStreamServer&) = delete;
  FakeStreamServer& operator=(const FakeStreamServer&) = delete;

  unsigned short port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  std::vector<StreamRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Connections the server holds open now.
  std::size_t open_connections() const;
  // Waits until the server holds at most `n` connections.
  bool wait_for_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::test
