// The pairing routes on an in-process server against a fake relay on this
// machine: the start's refusals, which leave the state as it was, the
// poller's patience with bad answers and its end after thirty polls, and
// the unlink of an agent that was never paired.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.hpp"
#include "fakes/fake_relay_http.hpp"
#include "fakes/http_server.hpp"
#include "relay/pairing.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Server, relay and agent for one test. The order of the fields matters: relay is built on server,
// and since members are destroyed in reverse, the agent goes first, so a poller still running at
// the end of a test never outlives the relay it asks.
struct PairingRig {
  FakeHttpServer server;  // plain http on 127.0.0.1
  FakeRelayHttp relay{server};
  std::unique_ptr<TestServer> agent;

  // Sets the poll period through the configuration hook before the server starts. At the default
  // 20 ms, thirty polls take about 600 ms at the least, so a test that needs a pairing to stay
  // pending for longer passes a larger value.
  explicit PairingRig(std::uint32_t poll_ms = 20) {
    ServerSetup setup;
    setup.configure = [poll_ms](Config& c) { c.pair_poll_ms = poll_ms; };
    agent = std::make_unique<TestServer>(std::move(setup));
    agent->start();
  }
  Response post_pair(const std::string& url) {
    return fetch(agent->port, "POST", "/api/pair", {bearer(), "content-type: application/json"},
                 json{{"relay_url", url}}.dump());
  }
  // Throws when the body is not JSON, which ends the test at once.
  json status() { return json::parse(fetch(agent->port, "GET", "/api/pair/status", {bearer()}).body); }
  // Checks the condition before the deadline, so it runs at least once. False means the time ran
  // out, hence the ASSERT_TRUE around the calls.
  bool wait(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// Compared as a whole object: member order is of no matter, but a null member that is left out or
// an extra one makes the comparison fail.
const json kIdle = json::parse(R"({"status":"idle","display_code":null,"recovery_code":null})");

TEST(PairingRoutes, AFailedStartAnswers500AndLeavesTheStateAsItWas) {
  PairingRig rig;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_start;
  };
  // Only the start of each error is fixed, because what follows may be the JSON parser's own
  // wording. The doubled key has its own row since a parser that keeps one of the two values would
  // accept that reply.
  const std::vector<Case> cases = {
      {"relay down", 503, "try later", "Relay returned 503 Service Unavailable: try later"},
      {"no session id", 200, R"({"display_code":"D","expires_at":"E"})", "Invalid relay response: missing field"},
      {"key twice", 200, R"({"session_id":"a","session_id":"b","display_code":"D","expires_at":"E"})",
       "Invalid relay response: duplicate field"},
      {"not JSON", 200, "<html>", "Invalid relay response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round puts its handler in place of the one before. It holds a reference into cases,
    // which lives until the end of the test, and the last one stays until the route is set again
    // below.
    rig.server.route("POST", "/api/pair/init",
                     [&c](const FakeRequest&) { return FakeResponse::json(c.status, c.body); });
    auto r = rig.post_pair(rig.server.url() + "///");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(c.error_start)) << r.body;
    EXPECT_EQ(rig.status(), kIdle);
  }
  // One "/" before "api" whatever the address ends with.
  for (const auto& r : rig.server.requests()) EXPECT_EQ(r.target, "/api/pair/init");

  // No address at all, and a port where no listener is expected: both fail before any HTTP answer,
  // so the error has a different start from the ones above.
  for (const std::string& url : {std::string(), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    auto r = rig.post_pair(url);
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("Could not reach relay: ")) << r.body;
    EXPECT_EQ(rig.status(), kIdle);
  }
  // A body without relay_url never reaches the handler.
  auto r = fetch(rig.agent->port, "POST", "/api/pair", {bearer(), "content-type: application/json"}, "{}");
  EXPECT_EQ(r.status, 422u);

  // Extra members of the init reply are of no matter.
  rig.server.route("POST", "/api/pair/init", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"session_id":"s9","display_code":"D9","expires_at":"E9","extra":[1]})");
  });
  r = rig.post_pair(rig.server.url());
  EXPECT_EQ(r.status, 200u);
  // Compared as text, which fixes the member order and shows that session_id is not handed to the
  // client.
  EXPECT_EQ(r.body, R"({"display_code":"D9","expires_at":"E9"})");
}

TEST(PairingRoutes, ThePollerRidesOutBadAnswersAndGivesUpAfterThirtyPolls) {
  // The five answers below use up at least ten of the thirty polls. A period of 50 ms leaves the
  // 20 ms checks of wait() enough room to get through them before the pairing expires.
  PairingRig rig(50);
  ASSERT_EQ(rig.post_pair(rig.server.url()).status, 200u);
  // A refused poll, one that is no JSON, "complete" without its token and a
  // status in another case: each is followed by the next poll.
  const std::vector<std::pair<int, std::string>> answers = {
      {500, "{}"},
      {200, "nope"},
      {200, R"({"status":"complete","relay_code":"RC"})"},
      {200, R"({"status":"complete","relay_code":"RC","agent_token":null})"},
      {200, R"({"status":"Complete"})"}};
  for (const auto& [status, body] : answers) {
    const std::size_t seen = rig.relay.polls_of("sess-1").size();
    rig.relay.set_poll_answer("sess-1", status, body);
    // The first new poll normally fetches this answer; the second can only come if the poller went
    // on after it.
    ASSERT_TRUE(rig.wait([&] { return rig.relay.polls_of("sess-1").size() >= seen + 2; })) << body;
    EXPECT_EQ(rig.status()["status"], "pending");
  }
  // The last answer, "Complete", stays in place, so the remaining polls run out on it.
  ASSERT_TRUE(rig.wait([&] { return rig.status()["status"] == "expired"; }));
  EXPECT_EQ(rig.status(), json::parse(R"({"status":"expired","display_code":null,"recovery_code":null})"));
  const auto polls = rig.relay.polls_of("sess-1");
  ASSERT_EQ(polls.size(), static_cast<std::size_t>(relay::kPairPollAttempts));
  // The counter in the query starts at 0, so the thirtieth poll carries 29.
  EXPECT_EQ(polls.back(), "/api/pair/poll/sess-1?_=29");
  // Two poll periods, long enough for a thirty-first poll to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.relay.polls_of("sess-1").size(), polls.size()) << "no poll after the last";
  // The "complete" answers without a usable token left no relay settings in the running agent.
  EXPECT_FALSE(rig.agent->state->settings_watches->relay.get());
}

TEST(PairingRoutes, ExpiredAtTheRelayEndsThePairing) {
  PairingRig rig;
  ASSERT_EQ(rig.post_pair(rig.server.url()).status, 200u);
  rig.relay.expire_pairing("sess-1");
  ASSERT_TRUE(rig.wait([&] { return rig.status()["status"] == "expired"; }));
  const std::size_t polls = rig.relay.polls_of("sess-1").size();
  // Five periods of this rig's poller.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.relay.polls_of("sess-1").size(), polls);
}

TEST(PairingRoutes, UnlinkOfANeverPairedAgentWritesEmptyRows) {
  PairingRig rig;
  auto r = fetch(rig.agent->port, "POST", "/api/pair/unlink", {bearer()});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto conn = db::open_db(rig.agent->state->db_path);
  ASSERT_TRUE(conn);
  // Here value() takes off the outer result only, and an empty optional does not equal "", so the
  // row has to exist and hold an empty string.
  EXPECT_EQ(conn->query_value<std::string>("SELECT value FROM config WHERE key = 'relay_url'").value(), "");
  EXPECT_EQ(conn->query_value<std::string>("SELECT value FROM config WHERE key = 'relay_code'").value(), "");
  EXPECT_EQ(rig.status(), kIdle);
}

}  // namespace
}  // namespace vantorel::test
