#pragma once
// The relay link's client of the agent's own HTTP API on
// 127.0.0.1:<port>: one kept-alive connection per relay connection, reused
// by every proxied request, over plain HTTP/1.1 (the API never leaves the
// machine). An answer is read either whole (ordinary routes) or piece by
// piece as it arrives (file routes), so a file is never held in memory and
// no thread waits on it: each piece is handed on before the next is read.
//
// A request's body goes out while its answer is awaited, so an answer that
// the API gives without reading the body (one over its body limit) comes
// back as the API wrote it.
//
// Every read and write has a stall limit; a request on a kept-alive
// connection that the server closed meanwhile is sent again once on a new
// connection when no byte of the answer had come.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::relay {

struct LocalHeader {
  std::string name;  // lower case
  std::string value;
};

struct LocalHead {
  int status = 0;
  std::vector<LocalHeader> headers;
};

struct LocalAnswer {
  LocalHead head;
  std::string body;
};

class LocalApi {
public:
  // Ordinary answers larger than this fail the request.
  static constexpr std::size_t kMaxBody = std::size_t{64} << 20;
  static constexpr std::size_t kPiece = std::size_t{256} << 10;

  LocalApi(asio::any_io_executor ex, std::uint16_t port,
           std::chrono::milliseconds stall_limit = std::chrono::seconds(120));
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // One request with its whole answer.
  awaitable<Result<LocalAnswer>> send(std::string method, std::string target, std::vector<LocalHeader> headers,
                                      std::string body);

  // Sends a GET and reads the answer's head; the body follows through
  // next_piece(). A stream must be read to its end (or abandoned by the
  // next request, which then opens a new connection).
  awaitable<Result<LocalHead>> open(std::string target, std::vector<LocalHeader> headers);
  // The next piece of the open answer's body behind `prefix` (so that a
  // piece is read straight into the frame it goes out in); `prefix` alone
  // at its end. An answer that breaks off (fewer bytes than announced, a
  // reset) is an error.
  awaitable<Result<std::string>> next_piece(std::string_view prefix = {});

  // Ends the request in progress at once (its operations fail) and every
  // later one; for a link that is being dropped. On the executor the API runs on.
  void abort();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::relay
