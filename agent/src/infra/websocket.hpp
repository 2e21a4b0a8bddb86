#pragma once
// A WebSocket client on Boost.Beast, for "ws://" and "wss://" addresses.
//
// TLS ("wss://"): the peer's certificate chain is verified against the
// system's trust store, or the file in SSL_CERT_FILE (and directory
// SSL_CERT_DIR) when set (read through env::get); the host name is sent as
// SNI and checked against the certificate. There is no way to turn that off.
//
// One connection is owned by one task. Internally a read loop runs on the
// connection's own strand and hands every received message to a bounded
// queue, so:
//   - read() may be raced against other awaitables with `||` or cancelled:
//     a cancelled read loses nothing that was not already handed to it and
//     ends with the operation_aborted exception;
//   - sends may run while a read is waiting (they are serialised); a send
//     is not cancelled by its race: abort() ends one that must not wait;
//   - ping frames are answered by the WebSocket layer itself.
// Destroying the connection closes the socket at once (no close handshake);
// call close() first for a clean close.
//
// Usage:
//   auto c = co_await ws::Connection::connect("wss://host:443/path?x=1",
//                                              {.headers = {{"Cookie", "a=b"}}});
//   if (!c) ... c.error().message ...;
//   co_await (*c)->send_text("hello");
//   for (;;) {
//     ws::Incoming in = co_await (*c)->read();
//     if (in.kind == ws::Incoming::Kind::text) ... in.data ...;
//     else if (in.is_end()) break;   // closed, ended or error
//   }
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::ws {

struct Header {
  std::string name;
  std::string value;
};

struct ConnectOptions {
  // Extra headers of the opening handshake (User-Agent, Cookie, Origin, ...).
  std::vector<Header> headers;
  // Limit for resolve + TCP connect + TLS + WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{15000};
  // The largest message accepted; a larger one ends the connection with an error.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // When not 0: the connection sends a ping after half this much silence and
  // ends with an error ("the server stayed silent for Ns ...") when the
  // server stays silent for the whole of it. Every chat connector sets its own.
  std::chrono::milliseconds idle_timeout{0};
  // Messages received but not yet read; when full the connection stops reading.
  std::size_t read_queue = 256;
  // When not 0: a send that has not gone out whole after this long fails
  // ("websocket: write stalled for Ns") and the connection is closed, as a
  // peer that stopped reading is gone.
  std::chrono::milliseconds write_timeout{0};
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One thing read from the connection.
struct Incoming {
  enum class Kind {
    text,    // a text message; data = its payload
    binary,  // a binary message; data = its payload
    closed,  // the server sent a close frame (close holds it when it had a code)
    ended,   // the stream ended without a close frame
    error,   // a read error; data = the error text
  };
  Kind kind = Kind::ended;
  std::string data;
  std::optional<CloseFrame> close;

  bool is_message() const { return kind == Kind::text || kind == Kind::binary; }
  bool is_end() const { return !is_message(); }
};

// Debug rendering of a close frame: "Some(CloseFrame { code: 1000, reason: \"bye\" })", or "None".
std::string describe_close(const std::optional<CloseFrame>& close);

class Connection {
public:
  // Opens a connection; the error names the stage that failed ("resolve",
  // "connect", "tls handshake", "websocket handshake: HTTP 403 Forbidden").
  // A handshake answered 401 or 403 fails with the kind Forbidden.
  static awaitable<Result<std::unique_ptr<Connection>>> connect(std::string url, ConnectOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next message or end. After an end, every further read repeats it.
  awaitable<Incoming> read();
  // The next received message or end if one is already there, without waiting.
  std::optional<Incoming> try_read();

  awaitable<Status> send_text(std::string text);
  awaitable<Status> send_binary(std::string bytes);
  awaitable<Status> send_ping(std::string payload = {});
  // Sends a close frame and waits (up to 5 s) for the server's; then the socket is closed.
  awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});
  // Closes the socket now, without a close frame: a send or read in
  // progress ends at once with an error (and the reads with the end).
  // Safe to call from any thread, any number of times.
  void abort();

  // The status and headers of the server's handshake answer (101 on success).
  int handshake_status() const;
  const std::vector<Header>& handshake_headers() const;

  struct Impl;

private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::ws
