// The HTTP server inside the real agent binary: the token it prints opens
// the API, the overlay page and the event stream; GET / sends a local
// browser to the dashboard address with the token.
#include <signal.h>

#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

TEST(AgentBinary, ServesTheApiWithItsOwnToken) {
  TempDir dir;
  auto port = free_port();
  auto env = agent_env(dir.path(), port);
  env["VANTOREL_RESOURCE_DIR"] = (dir / "no-resources").string();
  Process agent({VANTOREL_AGENT_BIN}, env, dir.path());
  auto line = agent.wait_stdout_line("VANTOREL_TOKEN=", 15s);
  ASSERT_TRUE(line) << agent.stderr_text();
  std::string token = line->substr(15);
  ASSERT_TRUE(agent.wait_stderr("HTTP server listening", 15s)) << agent.stderr_text();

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

}  // namespace
}  // namespace vantorel::test
