#pragma once
// The Twitch an agent's chat and statistics talk to in a test: the IRC
// WebSocket, Helix (the token's user, no live stream, no followers), the
// app-token endpoint and the channel page, all over TLS.
#include <optional>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {

struct FakeTwitch {
  FakeWsServer irc{{.tls = true}};
  FakeHttpServer helix{{.tls = true}}, oauth{{.tls = true}}, web{{.tls = true}};

  // A user lookup by name answers `channel_login` (id 42); without one, every
  // lookup answers the token's user.
  explicit FakeTwitch(std::optional<std::string> channel_login = std::nullopt) {
    helix.route("GET", "/helix/users", [channel_login](const FakeRequest& r) {
      if (r.query.empty() || !channel_login)
        return FakeResponse::json(200, R"({"data":[{"id":"1","login":"streamer"}]})");
      return FakeResponse::json(200, R"({"data":[{"id":"42","login":")" + *channel_login + R"("}]})");
    });
    helix.route("GET", "/helix/streams", [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[]})"); });
    helix.route("GET", "/helix/channels/followers",
                [](const FakeRequest&) { return FakeResponse::json(200, R"({"total":0,"data":[]})"); });
  }

  // Points `agent`'s Twitch at these fakes, joining `channel` with `token`.
  void serve(RunningAgent& agent, const std::string& channel, const std::string& token) const {
    agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
    agent.env["VANTOREL_TWITCH_CHANNEL"] = channel;
    agent.env["VANTOREL_TWITCH_TOKEN"] = token;
    agent.env["VANTOREL_TWITCH_CLIENT_ID"] = "cid";
    point_twitch_at(agent.env, irc.url(), helix.url(), oauth.url(), web.url());
  }
};

}  // namespace vantorel::test
