// The default keyword rules and catch phrases through the assembled agent:
// written with their tables at the first start, and a default the user
// deleted stays deleted over restarts, killed or orderly.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fakes/running_agent.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The values of `key` in the rows of a list route, in its order.
std::vector<std::string> column(const json& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value(key, ""));
  return out;
}

// The id of the row whose `key` is `value` (0 when none is).
std::int64_t id_of(const json& rows, const char* key, const std::string& value) {
  for (const auto& r : rows)
    if (r.value(key, "") == value) return r.value("id", std::int64_t{0});
  return 0;
}

TEST(SeedRules, ADeletedDefaultStaysDeletedAfterRestarts) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  const json rules = agent.get_json("/api/keyword-rules");
  EXPECT_EQ(column(rules, "pattern"),
            (std::vector<std::string>{"CLIP IT", "CLIP", "POG", "POGGERS", "LUL", "OMEGALUL", "KEKW", "clip that"}));
  const json phrases = agent.get_json("/api/catch-phrases");
  EXPECT_EQ(column(phrases, "phrase"), (std::vector<std::string>{"go to sleep my sweet child", "not today bitch"}));

  const std::int64_t pog = id_of(rules, "pattern", "POG");
  const std::int64_t phrase = id_of(phrases, "phrase", "not today bitch");
  ASSERT_GT(pog, 0);
  ASSERT_GT(phrase, 0);
  ASSERT_EQ(agent.request("DELETE", "/api/keyword-rules/" + std::to_string(pog)).status, 200u);
  ASSERT_EQ(agent.request("DELETE", "/api/catch-phrases/" + std::to_string(phrase)).status, 200u);
  const std::vector<std::string> kept_rules{"CLIP IT", "CLIP", "POGGERS", "LUL", "OMEGALUL", "KEKW", "clip that"};

  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "orderly");
    if (killed) {
      agent.proc->signal(SIGKILL);
      ASSERT_TRUE(agent.proc->wait_exit(20s));
    } else {
      ASSERT_EQ(agent.stop(), 0);
    }
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(column(agent.get_json("/api/keyword-rules"), "pattern"), kept_rules);
    EXPECT_EQ(column(agent.get_json("/api/catch-phrases"), "phrase"),
              std::vector<std::string>{"go to sleep my sweet child"});
  }
  // The pattern written again is the user's own rule, with an id of its own.
  auto made = agent.request("POST", "/api/keyword-rules", R"({"pattern":"POG"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(json::parse(made.body), (json{{"id", 9}}));
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace vantorel::test
