/*
 * Tests the HTTP client that talks to the agent, from the request text to the reading of status
 * and body. The request builder and the status parser are called directly, while agent_fetch runs
 * against RawServer, a real socket server on a thread of its own. That server stores each request
 * before it answers, so a test can compare the received bytes once the call has returned.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge.hpp"

namespace vantorel::shell {
namespace {

// A one-connection-at-a-time server on 127.0.0.1 that answers every request
// with fixed bytes (or stays silent) and keeps what it received.
class RawServer {
public:
  explicit RawServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0, so the system picks a free one; getsockname below reads which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the members that serve() uses are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Set before the shutdown wakes accept(), so the loop ends instead of waiting for another
    // client. A silent connection ends when its client closes, and join() waits for that.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Read the head and, when announced, the body.
      std::string got;
      char buf[4096];
      for (;;) {
        // A request may arrive in pieces, so the buffer is searched again after each read.
        const std::size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          std::size_t want = 0;
          // 16 is the length of "Content-Length: ". With a head ending at 100 and a length of 18,
          // reading stops at 122 bytes, the 4 being the blank line's characters.
          if (auto p = got.find("Content-Length: "); p != std::string::npos) want = std::stoul(got.substr(p + 16));
          if (got.size() >= head + 4 + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Stored before the answer goes out; otherwise received() could still lack the request
        // after agent_fetch has returned.
        std::lock_guard lock(mutex_);
        received_ += got;
      }
      if (answer_) {
        ::send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
      } else {
        // Holds the connection open and discards input, so the client runs into its own time limit
        // instead of seeing a close.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {}
      }
      ::close(c);
    }
  }

  std::optional<std::string> answer_;
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
};

TEST(AgentBridge, RequestText) {
  // The token is joined with "?" or, after an existing query, with "&"; without a token nothing is
  // added. Content-Length counts bytes: the body with the accented letter has 17 characters but 18
  // bytes. A body without a method still goes out as GET.
  EXPECT_EQ(build_bridge_request({"/api/health", "GET", std::nullopt}, 9421, "tok"),
            "GET /api/health?token=tok HTTP/1.1\r\nHost: 127.0.0.1:9421\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_bridge_request({"/api/x?a=1", std::nullopt, ""}, 9420, ""),
            "GET /api/x?a=1&token= HTTP/1.1\r\nHost: 127.0.0.1:9420\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_bridge_request({"/api/pair", "POST", "{\"relay_url\":\"\u00e9\"}"}, 9420, std::nullopt),
            "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:9420\r\nContent-Type: application/json\r\n"
            "Content-Length: 18\r\nConnection: close\r\n\r\n{\"relay_url\":\"\u00e9\"}");
  EXPECT_EQ(build_bridge_request({"/p", std::nullopt, "{}"}, 1, std::nullopt).substr(0, 4), "GET ");
}

TEST(AgentBridge, Answers) {
  struct Case {
    std::string answer;
    std::optional<std::string> body;  // none: the call fails
    // Compared with the whole error text, not just its beginning.
    std::string error_prefix;
  };
  // Statuses 200, 204 and 399 give the body as the result, 400 and 401 an error that quotes it.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
      {"HTTP/1.1 399 Odd\r\n\r\nbody", "body", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"x\"}", std::nullopt, "HTTP 400: {\"error\":\"x\"}"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}", std::nullopt,
       "HTTP 401: {\"error\":\"unauthorized\"}"},
      // A status of 0 and broken answers are failures, not successes.
      {"HTTP/1.1 abc\r\n\r\nbody", std::nullopt, "read: the agent's answer has no valid status line"},
      {"garbage\r\n\r\nbody", std::nullopt, "read: the agent's answer has no valid status line"},
      {"HTTP/1.1 0 Zero\r\n\r\nbody", std::nullopt, "read: the agent's answer has no valid status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", std::nullopt, "read: incomplete answer from the agent"},
      {"", std::nullopt, "read: the agent closed the connection without an answer"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", std::nullopt, "read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    RawServer server(c.answer);
    auto got = agent_fetch({"/api/health", std::nullopt, std::nullopt}, server.port(), "tok");
    if (c.body) {
      ASSERT_TRUE(got) << c.answer << " -> " << got.error();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error(), c.error_prefix);
    }
    // The request line must be right in the failing cases too; rfind at position 0 tests for a
    // prefix.
    EXPECT_EQ(server.received().rfind("GET /api/health?token=tok HTTP/1.1\r\n", 0), 0u);
  }
}

TEST(AgentBridge, StatusField) {
  // The status is the second field, after any run of blanks, and a plus sign is accepted. A
  // missing field or a number as large as 70000 gives 0.
  EXPECT_EQ(answer_status("HTTP/1.1 200 OK"), 200);
  EXPECT_EQ(answer_status("HTTP/1.1\t +404  Not Found\r\n"), 404);
  EXPECT_EQ(answer_status("HTTP/1.1 70000 x"), 0);
  EXPECT_EQ(answer_status("HTTP/1.1"), 0);
  EXPECT_EQ(answer_status(""), 0);
}

TEST(AgentBridge, BodyIsSentWithItsLength) {
  RawServer server(std::string("HTTP/1.1 200 OK\r\n\r\n{\"display_code\":\"A\"}"));
  auto got = agent_fetch({"/api/pair", "POST", "{\"relay_url\":\"https://r\"}"}, server.port(), std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // Comparing the whole text is free of timing, since the server reads all 25 body bytes before it
  // answers.
  EXPECT_EQ(server.received(),
            "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
                "{\"relay_url\":\"https://r\"}");
}

TEST(AgentBridge, SilentAgentEndsTheCallAfterTheReadLimit) {
  RawServer silent(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto got =
      agent_fetch({"/api/health", std::nullopt, std::nullopt}, silent.port(), "tok", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // EAGAIN, number 11 on Linux, is what a socket read reports when its receive time limit runs
  // out.
  EXPECT_EQ(got.error(), "read: Resource temporarily unavailable (os error 11)");
  // Ten milliseconds below the limit, to allow for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  // The default limit is checked as a constant, so the test need not wait ten seconds.
  EXPECT_EQ(kBridgeReadTimeout, std::chrono::seconds(10));
}

TEST(AgentBridge, NobodyListening) {
  std::uint16_t port;
  {
    // Starting and ending a server yields a port number on which nothing listens any more.
    RawServer gone(std::string(""));
    port = gone.port();
  }
  auto got = agent_fetch({"/api/health", std::nullopt, std::nullopt}, port, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "connect: Connection refused (os error 111)");
}

}  // namespace
}  // namespace vantorel::shell
