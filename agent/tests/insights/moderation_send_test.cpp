// Chat sending to Kick and YouTube through fake platform APIs, the platform
// choice, and the echo of a sent line into the agent's chat feed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "moderation_rig.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;

// A fake Kick API with an agent server pointed at it and configured to send. The members are built
// in the order kick, env, rig, because the variable needs the fake's URL and the server comes
// after the variable.
struct KickRig {
  explicit KickRig(std::optional<std::string> kick_channel = std::nullopt)
      : env("VANTOREL_ENDPOINT_KICK_API", kick.url()), rig(setup(std::move(kick_channel))) {
    kick.route("POST", "/public/v1/chat", [](const FakeRequest&) {
      return FakeResponse::json(201, R"({"data":{"is_sent":true,"message_id":"k1"},"message":"OK"})");
    });
    change_config(*rig.server.state, [](Config& c) { c.kick_token = "kick-tok"; });
    // The leading plus is deliberate: the id is configured as text and must reach Kick as a JSON
    // number.
    change_config(*rig.server.state, [](Config& c) { c.kick_broadcaster_id = "+42"; });
    rig.start();
  }
  static ServerSetup setup(std::optional<std::string> kick_channel) {
    ServerSetup s;
    // The optional is captured by value because the function outlives this call. ModerationServer
    // runs it after setting its own Twitch defaults, so it only adds the Kick channel.
    s.configure = [kick_channel](Config& c) { c.kick_channel = kick_channel; };
    return s;
  }
  FakeHttpServer kick;
  ScopedEnv env;
  ModerationServer rig;
};

TEST(ModerationSend, KickGetsTheLineAndTheEchoCarriesTheSender) {
  // The two rounds cover the two names an echo can carry: without a channel it is "you", with one
  // it is "kchan".
  for (const std::optional<std::string>& channel :
       {std::optional<std::string>(), std::optional<std::string>("kchan")}) {
    SCOPED_TRACE(channel.value_or("<none>"));
    KickRig k(channel);
    auto r = k.rig.post("/api/chat/send", R"({"message":"hi \"kick\"","platform":"kick"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"sent"})");
    auto seen = k.kick.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/public/v1/chat");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer kick-tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // "+42" is the number 42.
    EXPECT_EQ(json::parse(seen[0].body),
              (json{{"broadcaster_user_id", 42}, {"content", "hi \"kick\""}, {"type", "user"}}));

    // The feed was subscribed when ModerationServer was constructed, before the POST, so the echo
    // cannot be missed; next_chat waits up to ten seconds for it.
    auto echo = k.rig.next_chat();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->platform, Platform::Kick);
    EXPECT_EQ(echo->username, channel.value_or("you"));
    EXPECT_EQ(echo->display_name, channel.value_or("you"));
    EXPECT_EQ(echo->message, "hi \"kick\"");
    // The echo marks the sender as a moderator but claims nothing else: no subscription, badges,
    // emotes or colour.
    EXPECT_TRUE(echo->is_mod);
    EXPECT_FALSE(echo->is_sub);
    EXPECT_FALSE(echo->badges || echo->emotes || echo->color);
    // The id Kick gave the line: its own feed's copy is known by it.
    EXPECT_EQ(echo->message_id, std::optional<std::string>("k1"));
    // The timestamp is in Unix milliseconds. A minute of tolerance catches a wrong unit without
    // depending on how fast the test runs.
    EXPECT_NEAR(static_cast<double>(echo->timestamp), static_cast<double>(now_unix_ms()), 60000.0);
  }
}

TEST(ModerationSend, KickRefusesBeforeAnyRequestWhenNotConfigured) {
  KickRig k;
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> broadcaster;
    unsigned status;
    const char* error;
  };
  // The first row has a valid id, so its error shows that the missing token is reported first. A
  // missing setting is 503, while an id that is present but unusable is 500. Spaces, a minus sign,
  // trailing letters, a lone plus and an empty string are not accepted, and 18446744073709551616
  // is 2^64, one more than 64 unsigned bits can hold.
  const Case cases[] = {
      {std::nullopt, "42", 503, "kick OAuth token not configured"},
      {"t", std::nullopt, 503, "kick broadcaster ID not configured"},
      {"t", "-42", 500, "kick broadcaster ID is not a valid number"},
      {"t", " 42", 500, "kick broadcaster ID is not a valid number"},
      {"t", "42a", 500, "kick broadcaster ID is not a valid number"},
      {"t", "+", 500, "kick broadcaster ID is not a valid number"},
      {"t", "", 500, "kick broadcaster ID is not a valid number"},
      {"t", "18446744073709551616", 500, "kick broadcaster ID is not a valid number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broadcaster.value_or("<none>"));
    // The server keeps running while its settings change, so each send must read the token and the
    // id afresh.
    change_config(*k.rig.server.state, [&](Config& cfg) {
      cfg.kick_token = c.token;
      cfg.kick_broadcaster_id = c.broadcaster;
    });
    auto r = k.rig.post("/api/chat/send", R"({"message":"x","platform":"kick"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
  }
  EXPECT_EQ(k.kick.request_count(), 0u);
  // The wait is short because nothing is expected; the default limit would cost ten seconds.
  EXPECT_FALSE(k.rig.next_chat(std::chrono::milliseconds(100))) << "nothing is echoed after a failure";

  // The largest id is still a number.
  change_config(*k.rig.server.state, [](Config& c) { c.kick_token = "t"; });
  change_config(*k.rig.server.state, [](Config& c) { c.kick_broadcaster_id = "18446744073709551615"; });
  EXPECT_EQ(k.rig.post("/api/chat/send", R"({"message":"x","platform":"kick"})").status, 200u);
  ASSERT_EQ(k.kick.request_count(), 1u);
  // Read as an unsigned 64-bit value, since 2^64 - 1 does not fit a signed one and a detour
  // through a signed or floating type would change it.
  EXPECT_EQ(json::parse(k.kick.requests()[0].body)["broadcaster_user_id"].get<std::uint64_t>(),
            18446744073709551615ull);
}

TEST(ModerationSend, KickFailuresAreBadGatewayAndNotEchoed) {
  KickRig k;
  k.kick.route("POST", "/public/v1/chat", [](const FakeRequest&) { return FakeResponse::text(401, "no"); });
  auto r = k.rig.post("/api/chat/send", R"({"message":"x","platform":"kick"})");
  EXPECT_EQ(r.status, 502u);
  // The plain text "no" is not JSON, so null stands in its place.
  EXPECT_EQ(error_of(r), "kick send failed (401 Unauthorized): null");
  k.kick.route("POST", "/public/v1/chat",
               [](const FakeRequest&) { return FakeResponse::json(599, R"({"b":1,"a":2})"); });
  r = k.rig.post("/api/chat/send", R"({"message":"x","platform":"kick"})");
  // 599 has no standard reason phrase, so a placeholder fills the brackets. The body comes back
  // with its keys sorted, a before b, though Kick sent b first.
  EXPECT_EQ(error_of(r), R"(kick send failed (599 <unknown status code>): {"a":2,"b":1})");
  k.kick.route("POST", "/public/v1/chat", [](const FakeRequest&) {
    FakeResponse f;
    // With drop set there is no answer to quote, so the error is the one for a failed request and
    // names no status.
    f.drop = true;
    return f;
  });
  r = k.rig.post("/api/chat/send", R"({"message":"x","platform":"kick"})");
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(error_of(r).starts_with("kick API request failed: ")) << r.body;
  // One check at the end covers the three failed sends above, as an echo from any of them would
  // still be waiting in the feed.
  EXPECT_FALSE(k.rig.next_chat(std::chrono::milliseconds(100)));
}

// The rig starts with neither a token nor a live chat id, so each test adds just the part it
// needs. The member order matters as in KickRig.
struct YouTubeRig {
  YouTubeRig() : env("VANTOREL_ENDPOINT_YOUTUBE_API", api.url()) {
    api.route("POST", "/youtube/v3/liveChat/messages",
              [](const FakeRequest&) { return FakeResponse::json(200, R"({"id":"yt1"})"); });
    rig.start();
  }
  FakeHttpServer api;
  ScopedEnv env;
  ModerationServer rig;
};

TEST(ModerationSend, YouTubeNeverReportsALineSentWithoutALiveChat) {
  YouTubeRig y;
  auto r = y.rig.post("/api/chat/send", R"({"message":"x","platform":"youtube"})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(error_of(r), "youtube OAuth token not configured");

  // With the token in place the next check shows: the id of a live chat is also needed, and
  // without it the send stops before any request.
  change_config(*y.rig.server.state, [](Config& c) { c.youtube_token = "yt-tok"; });
  r = y.rig.post("/api/chat/send", R"({"message":"x","platform":"youtube"})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(error_of(r), "youtube live chat not active");
  EXPECT_EQ(y.api.request_count(), 0u);
  EXPECT_FALSE(y.rig.next_chat(std::chrono::milliseconds(100)));
}

TEST(ModerationSend, YouTubeInsertsIntoTheKnownLiveChat) {
  YouTubeRig y;
  change_config(*y.rig.server.state, [](Config& c) { c.youtube_token = "yt-tok"; });
  // The chat id lives in the server's shared state and not in the configuration, so it is set
  // there directly.
  y.rig.server.state->youtube_live_chat_id.set("live-9");
  auto r = y.rig.post("/api/chat/send", R"({"message":"hello yt","platform":"youtube"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"status":"sent"})");
  auto seen = y.api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The target includes the query string, so this also pins part=snippet.
  EXPECT_EQ(seen[0].target, "/youtube/v3/liveChat/messages?part=snippet");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer yt-tok");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"snippet":{"liveChatId":"live-9","textMessageDetails":{"messageText":"hello yt"},)"
                        R"("type":"textMessageEvent"}})"));
  // Taking this echo out of the feed matters for the end of the test, where an empty feed must
  // mean that the failed send added nothing.
  auto echo = y.rig.next_chat();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->platform, Platform::YouTube);
  EXPECT_EQ(echo->username, "you");
  EXPECT_EQ(echo->message, "hello yt");

  y.api.route("POST", "/youtube/v3/liveChat/messages",
              [](const FakeRequest&) { return FakeResponse::json(403, R"({"error":{"message":"é","code":403}})"); });
  r = y.rig.post("/api/chat/send", R"({"message":"again","platform":"youtube"})");
  EXPECT_EQ(r.status, 502u);
  // The accented letter is quoted as it is and not as an escape, and keys are sorted inside the
  // nested object too, with code before message.
  EXPECT_EQ(error_of(r), R"(youtube send failed (403 Forbidden): {"error":{"code":403,"message":"é"}})");
  EXPECT_FALSE(y.rig.next_chat(std::chrono::milliseconds(100)));
}

TEST(ModerationSend, OnlyTheThreePlatformsInLowerCaseAreAccepted) {
  FakeHttpServer any;
  // Both endpoints lead to the same fake, so one request count at the end speaks for Kick and
  // YouTube together.
  ScopedEnv kick("VANTOREL_ENDPOINT_KICK_API", any.url()), yt("VANTOREL_ENDPOINT_YOUTUBE_API", any.url());
  ModerationServer rig;
  // Kick and YouTube are fully configured, so a spelling accepted by mistake would get through to
  // the fake and be counted, not stop at a missing setting.
  change_config(*rig.server.state, [](Config& c) { c.kick_token = "t"; });
  change_config(*rig.server.state, [](Config& c) { c.kick_broadcaster_id = "1"; });
  change_config(*rig.server.state, [](Config& c) { c.youtube_token = "t"; });
  rig.server.state->youtube_live_chat_id.set("c");
  rig.start();
  // "KICK" and " youtube" show that the name is neither folded to lower case nor trimmed. An empty
  // string is an unsupported platform, unlike a missing or null one, and its error simply ends
  // after the colon and space.
  for (const char* platform : {"Twitch", "tiktok", "KICK", " youtube", ""}) {
    SCOPED_TRACE(platform);
    auto r = rig.post("/api/chat/send", json({{"message", "x"}, {"platform", platform}}).dump());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r), std::string("unsupported platform: ") + platform);
  }
  // No platform, or null, is Twitch (here without a chat connection).
  for (const char* body : {R"({"message":"x"})", R"({"message":"x","platform":null})"}) {
    auto r = rig.post("/api/chat/send", body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(error_of(r), "twitch IRC not connected");
  }
  for (const char* body : {R"({"platform":"kick"})", R"({"message":5})", R"({"message":"x","platform":3})"})
    EXPECT_EQ(rig.post("/api/chat/send", body).status, 422u) << body;
  // The empty content type makes post leave the header out altogether, and a valid JSON body does
  // not make up for that.
  EXPECT_EQ(rig.post("/api/chat/send", R"({"message":"x"})", "").status, 415u);
  EXPECT_EQ(any.request_count(), 0u);
}

}  // namespace
}  // namespace vantorel::test
