#include <gtest/gtest.h>

#include <fstream>

#include "common/test_files.hpp"
#include "logs.hpp"
#include "supervisor.hpp"
#include "support.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::ScopedEnv;
using test_files::TempDir;

// An agent stand-in written as a shell script; `tail` is what it does after
// its output (exit with a code, or wait to be killed).
class Supervisor : public testing::Test {
protected:
  void write_agent(const std::string& tail) {
    program.executable = dir / "vantorel-agent";
    test_files::write_file(program.executable,
                           "#!/bin/sh\n"
                           "env > \"$(dirname \"$0\")/env.txt\"\n"
                           "echo 'agent says hello'\n"
                           "echo '  VANTOREL_TOKEN=tok en  '\n"
                           "echo 'VANTOREL_TOKEN=on stderr is ordinary' >&2\n"
                           "printf 'no line feed' >&2\n" +
                               tail);
    fs::permissions(program.executable, fs::perms::owner_all);
    program.resource_dir = dir.path().string();
    state.log_file = setup_log_file(dir / "logs");
  }
  std::string log_text() {
    for (const auto& e : fs::directory_iterator(dir / "logs")) return test_files::read_file(e.path());
    return {};
  }

  TempDir dir;
  AgentProgram program;
  AgentState state;
};

TEST_F(Supervisor, OutputGoesToTheLogAndTheTokenOnlyToTheSlot) {
  write_agent("exit 3\n");
  ScopedEnv force("VANTOREL_FORCE_SETUP", std::nullopt);
  EXPECT_EQ(get_agent_port(state), 9420);
  ASSERT_TRUE(start_agent(state, program));
  ASSERT_TRUE(eventually([&] { return log_text().find("[agent] exited: ") != std::string::npos; })) << log_text();
  EXPECT_EQ(log_text(),
            "agent says hello\n"
            "[stderr] VANTOREL_TOKEN=on stderr is ordinary\n"
            "[stderr] no line feed"
            "[agent] exited: code 3, signal none\n");
  EXPECT_EQ(get_api_token(state), "tok en");
  // The agent that ended by itself is still held and not restarted.
  EXPECT_TRUE(agent_held(state));
  ASSERT_TRUE(start_agent(state, program));
  const std::string env = test_files::read_file(dir / "env.txt");
  EXPECT_NE(env.find("VANTOREL_PORT=" + std::to_string(get_agent_port(state)) + "\n"), std::string::npos);
  EXPECT_NE(env.find("VANTOREL_RESOURCE_DIR=" + dir.path().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("VANTOREL_FORCE_SETUP=\n"), std::string::npos);
  EXPECT_GE(get_agent_port(state), 9420);
  EXPECT_LE(get_agent_port(state), 9519);
}

TEST_F(Supervisor, StopKillsAndTheTokenStaysUntilTheNextLine) {
  write_agent("exec sleep 60\n");
  ScopedEnv force("VANTOREL_FORCE_SETUP", "1");
  ASSERT_TRUE(start_agent(state, program));
  ASSERT_TRUE(eventually([&] { return get_api_token(state).has_value(); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "env.txt"); }));
  EXPECT_NE(test_files::read_file(dir / "env.txt").find("VANTOREL_FORCE_SETUP=1\n"), std::string::npos);
  ASSERT_TRUE(stop_agent(state));
  EXPECT_FALSE(agent_held(state));
  ASSERT_TRUE(eventually([&] { return log_text().find("[agent] exited: code none, signal 9\n") != std::string::npos; }))
      << log_text();
  EXPECT_EQ(get_api_token(state), "tok en");
  EXPECT_TRUE(stop_agent(state));  // nothing held: success
}

TEST_F(Supervisor, MissingAgentIsAnErrorAndNothingIsStored) {
  program.executable = dir / "vantorel-agent";
  auto started = start_agent(state, program);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_FALSE(agent_held(state));
  EXPECT_EQ(get_agent_port(state), 9420);
}

TEST(DashboardWait, WaitsForTheTokenAsWellAsThePort) {
  using namespace std::chrono_literals;
  struct Case {
    int port_taken_at;   // try from which the port no longer binds (-1: never)
    int token_at;        // try at which the token line has arrived (-1: never)
    int expected_tries;  // probes made
    bool token;
  };
  const Case cases[] = {
      {0, 0, 1, true},     // listening with its token: at once
      {0, 3, 4, true},     // the port bound before the token line: wait for the line
      {2, 0, 3, true},     // the token first, then the port
      {0, -1, 20, false},  // a program that never prints a token: 20 tries, then without one
      {-1, 0, 20, true},   // never listens: 20 tries, with the token captured
  };
  for (const auto& c : cases) {
    TokenSlot slot;
    int tries = 0;
    auto token = wait_for_agent_ready(
        9421, slot,
        [&](std::uint16_t port) {
          EXPECT_EQ(port, 9421);
          if (c.token_at >= 0 && tries >= c.token_at) slot.set("tok");
          const bool taken = c.port_taken_at >= 0 && tries >= c.port_taken_at;
          ++tries;
          return !taken;
        },
        1ms);
    EXPECT_EQ(tries, c.expected_tries) << c.port_taken_at << "/" << c.token_at;
    EXPECT_EQ(token.has_value(), c.token);
  }
}

}  // namespace
}  // namespace vantorel::shell
