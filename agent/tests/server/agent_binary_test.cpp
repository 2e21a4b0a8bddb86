// The HTTP server inside the real agent binary: the token it prints opens
// the API, the overlay page and the event stream; GET / sends a local
// browser to the dashboard address with the token; idle connections that
// exhaust its descriptors do not lock everyone out.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

// The agent on `port` with its data in `dir` and no dashboard files.
Process start_agent(TempDir& dir, unsigned short port) {
  auto env = agent_env(dir.path(), port);
  env["VANTOREL_RESOURCE_DIR"] = (dir / "no-resources").string();
  return Process({VANTOREL_AGENT_BIN}, env, dir.path());
}

// The token of its first stdout line, once the agent's server listens.
std::string token_of_listening(Process& agent) {
  auto line = agent.wait_stdout_line("VANTOREL_TOKEN=", 15s);
  EXPECT_TRUE(line) << agent.stderr_text();
  if (!line) return {};
  EXPECT_TRUE(agent.wait_stderr("HTTP server listening", 15s)) << agent.stderr_text();
  return line->substr(15);
}

TEST(AgentBinary, ServesTheApiWithItsOwnToken) {
  TempDir dir;
  auto port = free_port();
  Process agent = start_agent(dir, port);
  const std::string token = token_of_listening(agent);
  ASSERT_FALSE(token.empty());

  auto health = fetch(port, "GET", "/api/health", {"authorization: Bearer " + token});
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find("\"version\":\"0.2.21\""), std::string::npos);
  EXPECT_EQ(fetch(port, "GET", "/api/health").status, 401u);

  auto root = fetch(port, "GET", "/", {"host: 127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(root.status, 303u);
  EXPECT_EQ(root.header("location"), "/?token=" + token);

  auto page = fetch(port, "GET", "/overlay/chat?token=" + token);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>Vantorel Overlay</title>"), std::string::npos);

  Client events(port);
  events.send(request_text("GET", "/api/events?token=" + token));
  ASSERT_EQ(events.read_head().status, 200u);
  auto snapshot = events.read_chunked_until("event: stream-stats");
  EXPECT_EQ(snapshot.rfind("event: status\n", 0), 0u) << snapshot;

  // The token never reaches the log, not even from a query.
  EXPECT_EQ(agent.stderr_text().find(token), std::string::npos);
  agent.signal(SIGKILL);
  agent.wait_exit(20s);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(AgentBinary, IdleConnectionsThatExhaustDescriptorsDoNotLockOthersOut) {
  TempDir dir;
  auto port = free_port();
  Process agent = start_agent(dir, port);
  const std::string token = token_of_listening(agent);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(fetch(port, "GET", "/api/health", {"authorization: Bearer " + token}).status, 200u);

  // Leave the agent room for a few more descriptors only.
  std::size_t open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd")) {
    (void)e;
    ++open_now;
  }
  rlimit lim{};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = open_now + 24;
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  // Kept-alive connections, more than the agent can hold (each idles for a
  // minute once answered); then one more request.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    idle.back()->send(request_text("GET", "/api/health", {"authorization: Bearer " + token}));
  }
  Client c(port);
  c.send(request_text("GET", "/api/health", {"authorization: Bearer " + token}));
  EXPECT_EQ(c.read_response(false, 20s).status, 200u) << agent.stderr_text();
  // The shortage is logged once, not at every failed accept.
  EXPECT_EQ(count_of(agent.stderr_text(), "out of file descriptors"), 1u) << agent.stderr_text();
  EXPECT_EQ(count_of(agent.stderr_text(), "accept error"), 0u) << agent.stderr_text();
  agent.signal(SIGKILL);
  agent.wait_exit(5s);
}

}  // namespace
}  // namespace vantorel::test
