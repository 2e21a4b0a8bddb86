// The running agent connecting a YouTube account the way the dashboard and
// the browser do: the connect route's address, the platform's redirect back
// to the callback page without a token, the code exchanged at the fake
// Google token endpoint, the account listed and the event on the stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "oauth_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

TEST(OAuthAgent, YoutubeLoginFromConnectToListedAccount) {
  FakeHttpServer google;
  google.route("POST", "/token", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"access_token":"ya29.live","refresh_token":"1//refresh","expires_in":3599})");
  });
  RunningAgent agent;
  agent.env["VANTOREL_ENDPOINT_GOOGLE_ACCOUNTS"] = google.url();
  agent.env["VANTOREL_ENDPOINT_GOOGLE_OAUTH"] = google.url();
  agent.env["GOOGLE_CLIENT_ID"] = "agent-client.apps.example";
  agent.env["GOOGLE_CLIENT_SECRET"] = "agent-secret-77";
  ASSERT_TRUE(agent.start());
  EventStreamReader events(agent.port, agent.token);
  ASSERT_EQ(events.status, 200u);

  auto connect = agent.request("POST", "/api/social-accounts/connect/youtube");
  ASSERT_EQ(connect.status, 200u) << connect.body;
  const std::string url = json::parse(connect.body).at("auth_url");
  ASSERT_TRUE(url.starts_with(google.url() + "/o/oauth2/v2/auth?client_id=agent-client.apps.example&")) << url;
  const std::string redirect =
      "http://localhost:" + std::to_string(agent.port) + "/api/social-accounts/callback/youtube";
  EXPECT_EQ(query_value(url, "redirect_uri"), redirect);
  const std::string st = query_value(url, "state").value_or("");
  ASSERT_EQ(st.size(), 43u);

  // The platform sends the browser back: no token, the code and the state.
  auto page = fetch(agent.port, "GET", "/api/social-accounts/callback/youtube?code=4%2F0Aco&scope=x&state=" + st);
  EXPECT_EQ(page.status, 200u) << page.body << agent.log();
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("type: 'oauth_complete'"), std::string::npos);

  auto exchanged = google.requests_to("/token");
  ASSERT_EQ(exchanged.size(), 1u);
  auto form = exchanged[0].form();
  EXPECT_EQ(form["code"], "4/0Aco");
  EXPECT_EQ(form["redirect_uri"], redirect);
  EXPECT_EQ(form["client_secret"], "agent-secret-77");
  EXPECT_EQ(form["code_verifier"].size(), 128u);

  auto frame = events.wait_for("social-account-connected", [](const json&) { return true; });
  ASSERT_TRUE(frame) << agent.log();
  EXPECT_EQ(frame->data, (json{{"platform", "youtube"}, {"username", ""}}));

  auto list = agent.get_json("/api/social-accounts");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["platform"], "youtube");
  EXPECT_EQ(list[0]["scopes"], "youtube.upload");
  EXPECT_TRUE(list[0]["username"].is_null());

  // The same state does not work twice.
  auto again = fetch(agent.port, "GET", "/api/social-accounts/callback/youtube?code=4%2F0Aco&state=" + st);
  EXPECT_EQ(again.status, 400u);
  EXPECT_NE(again.body.find("Connection failed: unknown or expired OAuth state"), std::string::npos);
  // Neither the code, the tokens nor the secret show in the agent's output.
  const std::string log = agent.log();
  for (const std::string secret : {"ya29.live", "1//refresh", "agent-secret-77", "4/0Aco", "4%2F0Aco", st.c_str()})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace vantorel::test
