#pragma once
// The Twitch an agent's chat and statistics talk to in a test: the IRC
// WebSocket, Helix (the token's user, no live stream, no followers), the
// app-token and token-validation endpoints and the channel page, all over TLS.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {

struct FakeTwitch {
  FakeWsServer irc{{.tls = true, .receive_buffer = 64 * 1024}};  // small: a frozen connection backs up soon
  FakeHttpServer helix{{.tls = true}}, oauth{{.tls = true}}, web{{.tls = true}};

  // A user lookup by name answers `channel_login` (id 42); without one, every
  // lookup answers the token's user.
  // What the validation endpoint says of a token it knows.
  struct TokenUser {
    std::string login;
    std::string user_id;
    std::vector<std::string> scopes;
    std::string client_id = "cid";
  };

  explicit FakeTwitch(std::optional<std::string> channel_login = std::nullopt) {
    // GET /oauth2/validate with "Authorization: OAuth <token>": the token's
    // user, client id and scopes, or 401 for a token it does not know.
    oauth.route("GET", "/oauth2/validate", [tokens = tokens_](const FakeRequest& r) {
      const std::string auth = r.header("authorization").value_or("");
      std::lock_guard lock(tokens->m);
      auto it = auth.starts_with("OAuth ") ? tokens->users.find(auth.substr(6)) : tokens->users.end();
      if (it == tokens->users.end())
        return FakeResponse::json(401, R"({"status":401,"message":"invalid access token"})");
      const TokenUser& u = it->second;
      return FakeResponse::json(200, nlohmann::json{{"client_id", u.client_id},
                                                    {"login", u.login},
                                                    {"user_id", u.user_id},
                                                    {"scopes", u.scopes},
                                                    {"expires_in", 5000000}}
                                         .dump());
    });
    helix.route("GET", "/helix/users", [channel_login](const FakeRequest& r) {
      if (r.query.empty() || !channel_login)
        return FakeResponse::json(200, R"({"data":[{"id":"1","login":"streamer"}]})");
      return FakeResponse::json(200, R"({"data":[{"id":"42","login":")" + *channel_login + R"("}]})");
    });
    helix.route("GET", "/helix/streams", [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[]})"); });
    helix.route("GET", "/helix/channels/followers",
                [](const FakeRequest&) { return FakeResponse::json(200, R"({"total":0,"data":[]})"); });
  }

  // From now on the validation endpoint answers `user` for `token`.
  void accept_token(const std::string& token, TokenUser user) const {
    std::lock_guard lock(tokens_->m);
    tokens_->users[token] = std::move(user);
  }

  // Points `agent`'s Twitch at these fakes, joining `channel` with `token`.
  void serve(RunningAgent& agent, const std::string& channel, const std::string& token) const {
    agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
    agent.env["VANTOREL_TWITCH_CHANNEL"] = channel;
    agent.env["VANTOREL_TWITCH_TOKEN"] = token;
    agent.env["VANTOREL_TWITCH_CLIENT_ID"] = "cid";
    point_twitch_at(agent.env, irc.url(), helix.url(), oauth.url(), web.url());
  }

private:
  struct Tokens {
    std::mutex m;
    std::map<std::string, TokenUser> users;
  };
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
};

}  // namespace vantorel::test
