/*
 * Checks how the agent's port is picked and how a port is tested for being free. The choice runs
 * against a fake probe that records each port asked for; the probe itself runs against real
 * loopback sockets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "ports.hpp"

namespace vantorel::shell {
namespace {

TEST(AgentPort, FirstFreePortOfTheRangeIsChosen) {
  struct Case {
    std::set<std::uint16_t> taken;
    std::uint16_t expected;
  };
  std::set<std::uint16_t> all;
  for (unsigned p = 9420; p <= 9519; ++p) all.insert(static_cast<std::uint16_t>(p));
  const Case cases[] = {
      {{}, 9420}, {{9420}, 9421}, {{9420, 9421, 9423}, 9422}, {all, 9420},  // none free: the default, no second pass
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> asked;
    // True means free, so a port in the taken set makes the search go on.
    const auto port = choose_agent_port([&](std::uint16_t p) {
      asked.push_back(p);
      return !c.taken.contains(p);
    });
    EXPECT_EQ(port, c.expected);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 9420);
    // Each port follows the previous one, so none is skipped or asked twice; with all taken the
    // search ends at 9519.
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], asked[i - 1] + 1);
    EXPECT_LE(asked.back(), 9519);
  }
}

// Bound with SO_REUSEADDR, as the agent binds its listener.
int listener_on_free_port(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(AgentPort, ListeningPortIsTakenAndLingeringConnectionsAreNot) {
  std::uint16_t port = 0;
  const int listener = listener_on_free_port(port);
  EXPECT_FALSE(port_is_free(port));

  // A connection closed by the listening side first leaves that side in
  // TIME_WAIT on the port; the agent binds over it with SO_REUSEADDR.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char byte;
  // Zero bytes is end of stream: the accepted side's close has arrived before the client closes,
  // which puts TIME_WAIT on the listener's port.
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  ::close(listener);
  EXPECT_TRUE(port_is_free(port));
}

}  // namespace
}  // namespace vantorel::shell
