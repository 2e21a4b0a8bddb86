// The relay client's requests as they go over the wire, recorded raw by a
// small server on 127.0.0.1: the clip and reel uploads and deletions keep
// their own header order and spelling, bodies and routes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/cloud.hpp"
#include "reels/cloud.hpp"
#include "relay/cloud_storage.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

// One request as it arrived: its request line, its header lines in order
// (as spelt) and its body.
struct RawRequest {
  std::string line;
  std::vector<std::string> headers;
  std::string body;
};

// Answers every request on its own connection: the upload-url routes with a
// presigned address on this server, the confirmations with a key, anything
// else with 200 and an empty object.
class RawRecorder {
public:
  RawRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawRecorder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lk(m_);
    return seen_;
  }

private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest r;
    std::size_t at = 0, length = 0;
    for (std::size_t eol; (eol = in.find("\r\n", at)) <= head_end; at = eol + 2) {
      const std::string l = in.substr(at, eol - at);
      if (r.line.empty()) {
        r.line = l;
        continue;
      }
      r.headers.push_back(l);
      std::string lower = l;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.starts_with("content-length:")) length = std::stoul(l.substr(15));
      if (lower.starts_with("expect:")) ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    }
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = "{}";
    if (r.line.find("/upload-url ") != std::string::npos)
      answer = R"({"presigned_url":")" + url() + R"(/store","content_type":"video/mp4","r2_key":"k/1"})";
    else if (r.line.find("/upload-confirm ") != std::string::npos)
      answer = R"({"r2_key":"k/1"})";
    {
      std::lock_guard lk(m_);
      seen_.push_back(std::move(r));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(answer.size()) + "\r\n\r\n" + answer;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<RawRequest> seen_;
};

template <class T>
T run(awaitable<T> body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return fut.get();
}

// The header lines a test cares about, in the order sent: the relay's
// own, the JSON body's type, and the store's content type.
std::vector<std::string> relay_headers(const RawRequest& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) {
    std::string lower = h.substr(0, h.find(':'));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "x-relay-code" || lower == "x-agent-token" || lower == "content-type") out.push_back(h);
  }
  return out;
}

struct WireCase {
  const char* name;
  relay::CloudKind kind;
  std::vector<std::string> lines;                 // request lines, in order
  std::vector<std::string> bodies;                // of the relay's two posts
  std::vector<std::vector<std::string>> headers;  // relay_headers of each request
};

TEST(RelayWire, UploadsAndDeletesKeepEachKindsForm) {
  TempDir dir;
  write_file(dir / "clip.mp4", "bytes");
  const relay::Access relay_base{"", "CODE-1", "tok-2"};
  const std::vector<std::string> clip_post = {"Content-Type: application/json", "x-relay-code: CODE-1",
                                              "x-agent-token: tok-2"};
  const std::vector<std::string> reel_post = {"x-relay-code: CODE-1", "x-agent-token: tok-2",
                                              "content-type: application/json"};
  const std::vector<std::string> store = {"content-type: video/mp4"};
  // A DELETE goes with an empty form body of the HTTP client's own.
  const std::vector<std::string> del = {"x-relay-code: CODE-1", "x-agent-token: tok-2",
                                        "Content-Type: application/x-www-form-urlencoded"};
  const std::vector<WireCase> cases = {
      {"clip",
       relay::CloudKind::Clip,
       {"POST /api/clips/upload-url HTTP/1.1", "PUT /store HTTP/1.1", "POST /api/clips/upload-confirm HTTP/1.1",
        "DELETE /api/clips/cloud/7 HTTP/1.1"},
       {R"({"clip_id":7,"filename":"clip.mp4","size_bytes":5})", R"({"clip_id":7,"r2_key":"k/1"})"},
       {clip_post, store, clip_post, del}},
      {"reel",
       relay::CloudKind::Reel,
       {"POST /api/reels/upload-url HTTP/1.1", "PUT /store HTTP/1.1", "POST /api/reels/upload-confirm HTTP/1.1",
        "DELETE /api/reels/cloud/7 HTTP/1.1"},
       {R"({"filename":"clip.mp4","reel_id":7,"size_bytes":5})", R"({"r2_key":"k/1","reel_id":7})"},
       {reel_post, store, reel_post, del}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRecorder server;
    asio::thread_pool pool(1);
    relay::Access relay = relay_base;
    relay.url = server.url() + "//";  // trailing slashes are dropped
    const std::string file = (dir / "clip.mp4").string();
    Result<std::string> key = c.kind == relay::CloudKind::Clip
                                  ? run(library::upload_clip_to_cloud(pool, relay, 7, file))
                                  : run(reels::upload_reel_file_to_cloud(pool, relay, file, 7));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, "k/1");
    auto gone = run(relay::send_cloud_delete(pool, relay, c.kind, 7));
    ASSERT_TRUE(gone) << gone.error().message;
    pool.join();

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.lines.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].line, c.lines[i]);
      EXPECT_EQ(relay_headers(seen[i]), c.headers[i]) << seen[i].line;
    }
    EXPECT_EQ(seen[0].body, c.bodies[0]);
    EXPECT_EQ(seen[1].body, "bytes");
    EXPECT_EQ(seen[2].body, c.bodies[1]);
    EXPECT_EQ(seen[3].body, "");
  }
}

}  // namespace
}  // namespace vantorel::test
