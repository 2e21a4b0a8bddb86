// The chat platforms' API calls against a fake that refuses them by echoing
// the credential it was sent (the Authorization header, the form's client
// secret, the request's form): every failure keeps its status and names
// the step, and holds none of the credentials in any encoding.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "chat/kick.hpp"
#include "chat/twitch_helix.hpp"
#include "chat/youtube.hpp"
#include "core/app_state.hpp"
#include "coro_runner.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "infra/http_client.hpp"
#include "infra/redactor.hpp"
#include "infra/url_query.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using test::FakeRequest;
using test::FakeResponse;

// The slash, plus and equals sign change under percent-encoding: in a form, "cs/ecret+9=" travels
// as "cs%2Fecret%2B9%3D". A plain search for the secret would miss that spelling, so the test also
// searches a decoded copy. Keep such characters in both values.
constexpr const char* kToken = "tok/helix+Secret=9";
constexpr const char* kClientSecret = "cs/ecret+9=";

// A refusal that repeats the request's credential: as text with 401, or as
// JSON with 400 that quotes the form as sent too.
FakeResponse echo(const FakeRequest& r, bool as_json) {
  // A request without an Authorization header is taken to carry its secret in the form. The
  // "Bearer " put before that secret gives both sources one shape, so the cut after the first
  // space below yields the bare credential either way.
  std::string credential = r.header("authorization").value_or("");
  if (credential.empty()) credential = "Bearer " + r.form()["client_secret"];
  if (!as_json) return FakeResponse::text(401, "Bad token: " + credential);
  const std::string bare = credential.substr(credential.find(' ') + 1);
  return FakeResponse::json(
      400, nlohmann::json{{"message", "Invalid token " + bare}, {"access_token", bare}, {"form", r.body}}.dump());
}

// One API call with the request to be refused. An empty prefix matches any text, so for those rows
// only the later checks say something about the wording.
struct Call {
  std::string name;
  std::string method, path;                                  // the refused request
  std::string prefix;                                        // how the failure begins
  std::function<awaitable<std::string>(http::Client&)> run;  // the failure's text, empty on success
};

std::string text_of(const Status& s) { return s ? std::string() : s.error().message; }

TEST(PlatformAnswers, ARefusalThatEchoesTheCredentialQuotesNoneOfIt) {
  test::FakeHttpServer api;
  test::ScopedEnv helix("VANTOREL_ENDPOINT_TWITCH_HELIX", api.url());
  test::ScopedEnv oauth("VANTOREL_ENDPOINT_TWITCH_OAUTH", api.url());
  test::ScopedEnv kick("VANTOREL_ENDPOINT_KICK_API", api.url());
  test::ScopedEnv youtube("VANTOREL_ENDPOINT_YOUTUBE_API", api.url());
  // The ban is given the login "bob", so this lookup has to succeed for the refusal to come from
  // the bans request.
  api.route("GET", "/helix/users",
            [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[{"id":"7","login":"bob"}]})"); });
  const TwitchConnection channel{kToken, "cid-1", "42", "chan"};

  // The lambdas are coroutines that reach their captures through the closure object, so the
  // closures must outlive each run. They do: this vector, and the channel and server it refers to,
  // last until the test ends.
  const std::vector<Call> calls = {
      {"helix ban", "POST", "/helix/moderation/bans", "helix ban failed (",
       [&](http::Client& c) -> awaitable<std::string> {
         co_return text_of(co_await twitch::helix_moderate_user(c, channel, "bob", std::nullopt));
       }},
      {"helix delete", "DELETE", "/helix/moderation/chat", "helix delete failed (",
       [&](http::Client& c) -> awaitable<std::string> {
         co_return text_of(co_await twitch::helix_delete_chat_message(c, channel, "m-1"));
       }},
      {"helix lookup", "GET", "/helix/streams", "",
       [&](http::Client& c) -> awaitable<std::string> {
         auto r = co_await twitch::helix_get(c, api.url() + "/helix/streams?user_login=chan", kToken, "cid-1");
         co_return r ? std::string() : r.error().message;
       }},
      {"app token", "POST", "/oauth2/token", "",
       [&](http::Client& c) -> awaitable<std::string> {
         auto r = co_await twitch::request_app_token(c, "cid-1", kClientSecret);
         co_return r ? std::string() : r.error().message;
       }},
      {"kick send", "POST", "/public/v1/chat", "kick send failed (",
       [&](http::Client& c) -> awaitable<std::string> {
         auto r = co_await kick_send_chat_message(c, kToken, 42, "hello");
         co_return r ? std::string() : r.error().message;
       }},
      {"youtube send", "POST", "/youtube/v3/liveChat/messages", "youtube send failed (",
       [&](http::Client& c) -> awaitable<std::string> {
         co_return text_of(co_await youtube_send_live_chat_message(c, kToken, "live-1", "hello"));
       }},
  };
  const std::vector<std::string> secrets = {kToken, kClientSecret};
  for (const auto& call : calls) {
    for (bool as_json : {false, true}) {
      SCOPED_TRACE(call.name + (as_json ? " JSON" : " text"));
      // Registering the same method and path again replaces the text answer with the JSON one. The
      // flag is captured by value because the handler stays in the server after this pass is over.
      api.route(call.method, call.path, [as_json](const FakeRequest& r) { return echo(r, as_json); });
      asio::io_context io;
      asio::thread_pool pool{1};
      std::string failure;
      test::run_on(io, [&]() -> awaitable<void> {
        // The client is local to the coroutine, so it is gone before the pool it works on is
        // joined.
        http::Client client(pool);
        failure = co_await call.run(client);
      });
      pool.join();
      // An empty text means the call succeeded, and the searches below would then pass without
      // proving anything.
      ASSERT_FALSE(failure.empty());
      EXPECT_TRUE(failure.starts_with(call.prefix)) << failure;
      if (as_json) {
        EXPECT_NE(failure.find("400 Bad Request"), std::string::npos) << failure;
        // The mark shows that the answer's body was quoted with the credential masked; a message
        // that merely dropped the body would also pass the searches below.
        EXPECT_NE(failure.find(kRedactedMark), std::string::npos) << failure;
      }
      const std::string decoded = url::percent_decode(failure, true);
      // Both secrets are looked for after every call, although a call sends just one of them.
      for (const auto& s : secrets) {
        EXPECT_EQ(failure.find(s), std::string::npos) << failure;
        EXPECT_EQ(decoded.find(s), std::string::npos) << failure;
      }
    }
  }
}

}  // namespace
}  // namespace vantorel
