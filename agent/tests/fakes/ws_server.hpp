#pragma once
// A fake WebSocket server on 127.0.0.1 for tests: plain ("ws://") or TLS
// ("wss://", with the shared test certificate). It runs on its own thread;
// the test drives each connection with blocking calls that have time limits.
//
//   FakeWsServer server({.tls = true});
//   test::ScopedEnv irc("VANTOREL_ENDPOINT_TWITCH_IRC", server.url());
//   ... start the client ...
//   auto conn = server.accept();                 // next connection after its handshake
//   ASSERT_TRUE(conn);
//   EXPECT_EQ(conn->recv(), "CAP REQ :...");     // next text or binary message
//   conn->send_text("PING :tmi.twitch.tv");
//   conn->drop();                                // cut the TCP connection (no close frame)
//
// recv() returns none after its time limit or when the client has gone;
// every message the client sent stays queued until read.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

// How long the server waits for the client's answer to its close frame.
inline constexpr std::chrono::milliseconds kCloseHandshakeLimit{3000};

class FakeRoutes;

struct FakeWsServerOptions {
  bool tls = false;
  // When not 0, every handshake is answered with this HTTP status (and no upgrade).
  int reject_status = 0;
  // When set, decides each handshake from its target and headers (lower-case
  // names): 0 upgrades, any other number is the HTTP status of the refusal.
  std::function<int(const std::string& target, const std::map<std::string, std::string>& headers)> admit = {};
  // When set, a request that is not a WebSocket upgrade is answered from
  // these routes (which must outlive the server), on a kept-alive connection.
  const FakeRoutes* http = nullptr;
  // When not 0, the receive buffer (bytes) of every accepted connection:
  // with freeze(), a client's writes stall after little data.
  int receive_buffer = 0;
  // When not 0, the port to listen on: a server that comes back where an
  // earlier one stopped.
  unsigned short port = 0;
};

// One message the client sent.
struct FakeWsMessage {
  bool binary = false;
  std::string data;
};

class FakeWsConnection {
public:
  struct Impl;
  explicit FakeWsConnection(std::shared_ptr<Impl> impl);
  ~FakeWsConnection();

  // The next message the client sent (text or binary payload); none on time-out or once the client is gone.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same with its frame type.
  std::optional<FakeWsMessage> recv_message(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Messages received and not yet read, without waiting.
  std::vector<std::string> drain();
  void send_text(std::string text);
  void send_binary(std::string bytes);
  // Sends a close frame (the close handshake). A client that has not
  // answered within kCloseHandshakeLimit has its connection cut.
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Sends a close frame and resets the TCP connection at once, as a server
  // that does not wait for the answer.
  void close_and_reset(std::uint16_t code, std::string reason);
  // Closes the TCP connection at once.
  void drop();
  // Stops answering without closing, as a peer behind a dead link: from now
  // on nothing is sent (pings go unanswered, send_* calls are dropped) and
  // what the client sends is read only to notice when it goes away
  // (is_closed(), wait_closed()).
  void go_silent();
  // Stops reading the socket after the message being read, as a peer that
  // no longer keeps up: once the kernel's buffers are full the client's
  // writes stall. thaw()
  // lets the connection read again, only to notice when the client has gone
  // (what it sent meanwhile is thrown away).
  void freeze();
  void thaw();
  // Reads again as before freeze(), what the client sent meanwhile included.
  void resume();
  // Sends a ping frame (payload at most 125 bytes) / the payload of the next
  // pong the client answered with; none on time-out or once the client is gone.
  void send_ping(std::string payload);
  std::optional<std::string> recv_pong(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the client has closed or dropped the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool is_closed() const;

  // The handshake request: its target ("/path?query") and headers (lower-case names).
  std::string target() const;
  std::optional<std::string> header(const std::string& name) const;

private:
  std::shared_ptr<Impl> impl_;
};

class FakeWsServer {
public:
  explicit FakeWsServer(FakeWsServerOptions options = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  unsigned short port() const;
  // "ws://127.0.0.1:PORT" or "wss://localhost:PORT".
  std::string url() const;
  // The next connection whose handshake completed, in order; none on time-out.
  std::shared_ptr<FakeWsConnection> accept(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Connections accepted so far (handshakes completed, rejected ones included).
  std::size_t connection_count() const;
  // Handshakes refused (reject_status or admit) so far.
  std::size_t refused_count() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::test
