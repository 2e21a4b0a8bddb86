#pragma once
// Loopback sockets of the benchmarks: a port that was free a moment ago, for
// a benchmark's server, and a client connection to one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vantorel::bench {

inline unsigned short pick_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  unsigned short p = ntohs(a.sin_port);
  ::close(s);
  return p;
}

// A socket listening on 127.0.0.1:`port` (SO_REUSEADDR) with `backlog`
// queued connects; the program aborts when it cannot listen.
inline int listen_loopback(unsigned short port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) std::abort();
  return fd;
}

// A connected TCP socket to 127.0.0.1:`port` with Nagle off; -1 when refused.
inline int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The status and body of one answer (status 0 when none came).
struct KeepAliveReply {
  int status = 0;
  std::string body;
};

// One request on a keep-alive connection, its answer read by its
// Content-Length.
inline KeepAliveReply keep_alive_exchange(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    resp.append(buf, static_cast<std::size_t>(n));
    const auto end = resp.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const auto cl = resp.find("content-length: ");
    if (cl == std::string::npos || cl > end) return {};
    const std::size_t len = std::strtoul(resp.c_str() + cl + 16, nullptr, 10);
    if (resp.size() - end - 4 < len) continue;
    KeepAliveReply reply;
    if (resp.starts_with("HTTP/1.1 ") && resp.size() > 12) reply.status = std::atoi(resp.c_str() + 9);
    reply.body = resp.substr(end + 4, len);
    return reply;
  }
}

// One keep-alive GET; the body of its answer (empty on failure).
inline std::string keep_alive_get(int fd, const std::string& request) { return keep_alive_exchange(fd, request).body; }

}  // namespace vantorel::bench
