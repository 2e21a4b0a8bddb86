/*
 * Looks for a port by briefly listening on loopback. The probe is closed before the answer is
 * returned, so the answer reserves nothing.
 */
#include "ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel::shell {

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

std::uint16_t choose_agent_port(const std::function<bool(std::uint16_t)>& is_free) {
  // The counter is wider than 16 bits, so the loop would end even with 65535 as the last port.
  for (unsigned port = kFirstAgentPort; port <= kLastAgentPort; ++port)
    if (is_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  return kFirstAgentPort;
}

}  // namespace vantorel::shell
