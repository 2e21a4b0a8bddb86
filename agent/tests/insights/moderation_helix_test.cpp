// Bans, timeouts and message deletion through a fake Helix API: the lookup,
// the ban and the delete requests as Helix receives them, and the answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "moderation_rig.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;

// A Helix that knows one viewer ("bob", id "7") and accepts bans and deletes.
struct HelixRig {
  // The initialisers run in member order: the fake server first, then the variable that holds its
  // URL, then the ModerationServer. The user lookup and the ban are separate routes, so a test can
  // replace one answer by calling route again and keep the others.
  HelixRig() : env("VANTOREL_ENDPOINT_TWITCH_HELIX", helix.url()) {
    helix.route("GET", "/helix/users", [](const FakeRequest& r) {
      if (r.query_param("login") == std::optional<std::string>("bob"))
        return FakeResponse::json(200, R"({"data":[{"id":"7","login":"bob"}]})");
      // An empty data array with status 200 is how this fake says that a login has no user; it is
      // not an HTTP failure.
      return FakeResponse::json(200, R"({"data":[]})");
    });
    helix.route("POST", "/helix/moderation/bans", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    helix.route("DELETE", "/helix/moderation/chat", [](const FakeRequest&) { return FakeResponse::text(204, ""); });
    // The name has to match the channel ModerationServer configures, "chan", because a record of
    // another channel is refused with 503. The id "42" is what the tests later find as
    // broadcaster_id and moderator_id.
    rig.set_channel_record("chan", "42");
    rig.start();
  }
  // Keep the three members in this order. The variable needs the URL of a constructed fake, and on
  // destruction the agent's server goes first, then the variable, then the fake it was talking to.
  FakeHttpServer helix;
  ScopedEnv env;
  ModerationServer rig;
};

// Both values come from the record that set_channel_record publishes. The token is set nowhere
// else in these tests, so finding it here shows that the request took its credentials from the
// record.
void expect_helix_headers(const FakeRequest& r) {
  EXPECT_EQ(r.header("authorization"), "Bearer tok-helix");
  EXPECT_EQ(r.header("client-id"), "cid-1");
}

// Each call must produce exactly two Helix requests in order: a GET that turns the login into an
// id, then a POST that bans that id. The broadcaster's id stands in both query keys, so the
// broadcaster is also the acting moderator.
TEST(ModerationHelix, BanAndTimeoutLookUpTheUserAndActAsTheBroadcaster) {
  HelixRig h;
  struct Case {
    const char* route;
    const char* body;
    const char* answer;
    json ban_data;
  };
  // A timeout with a missing or null duration falls back to 600, while an explicit 0 is passed on
  // as 0 and does not count as missing. 4294967295 is the largest value of 32 unsigned bits and
  // has to arrive unchanged; one more is refused with 422 in the bad-body test below.
  const Case cases[] = {
      {"/api/chat/ban", R"({"username":"bob"})", R"({"status":"banned"})", {{"user_id", "7"}}},
      // BanUserBody has no duration: still a permanent ban.
      {"/api/chat/ban", R"({"username":"bob","duration":30})", R"({"status":"banned"})", {{"user_id", "7"}}},
      {"/api/chat/timeout",
       R"({"username":"bob"})",
       R"({"status":"timed_out"})",
       {{"duration", 600}, {"user_id", "7"}}},
      {"/api/chat/timeout",
       R"({"username":"bob","duration":null})",
       R"({"status":"timed_out"})",
       {{"duration", 600}, {"user_id", "7"}}},
      {"/api/chat/timeout",
       R"({"username":"bob","duration":0})",
       R"({"status":"timed_out"})",
       {{"duration", 0}, {"user_id", "7"}}},
      {"/api/chat/timeout",
       R"({"username":"bob","duration":4294967295})",
       R"({"status":"timed_out"})",
       {{"duration", 4294967295u}, {"user_id", "7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    // One rig serves the whole table, so the log is emptied to let the count of two and the
    // indexes below refer to this case alone.
    h.helix.clear_requests();
    auto r = h.rig.post(c.route, c.body);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, c.answer);
    auto seen = h.helix.requests();
    // This stops the test on a wrong count, since seen[0] and seen[1] are read next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "login=bob");
    expect_helix_headers(seen[0]);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/helix/moderation/bans");
    EXPECT_EQ(seen[1].query_items(),
              (std::vector<std::pair<std::string, std::string>>{{"broadcaster_id", "42"}, {"moderator_id", "42"}}));
    expect_helix_headers(seen[1]);
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    // Both sides are compared as parsed JSON, so key order and spacing do not matter, but an extra
    // key such as a duration on a permanent ban fails. The outer parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ(json::parse(seen[1].body), (json{{"data", c.ban_data}}));
  }
}

TEST(ModerationHelix, AViewerHelixDoesNotGiveIsNotBanned) {
  HelixRig h;
  // An unknown login, and a lookup Helix refuses: both end as "user not found", no ban request.
  h.helix.route("GET", "/helix/users", [](const FakeRequest& r) {
    if (r.query_param("login") == std::optional<std::string>("refused"))
      return FakeResponse::json(401, R"({"error":"Unauthorized","status":401})");
    // Here the id is a number instead of a string. The route must treat such an entry as no user
    // at all, not convert it to "7".
    if (r.query_param("login") == std::optional<std::string>("odd"))
      return FakeResponse::json(200, R"({"data":[{"id":7}]})");
    // This handler takes the place of the rig's own, so even "bob" is unknown in this test.
    return FakeResponse::json(200, R"({"data":[]})");
  });
  struct Case {
    const char* route;
    const char* body;
    const char* error;
  };
  // The name is quoted exactly as the caller wrote it: "Bob " keeps its capital and its trailing
  // space in the error.
  const Case cases[] = {
      {"/api/chat/ban", R"({"username":"bob"})", "user not found: bob"},
      {"/api/chat/timeout", R"({"username":"Bob "})", "user not found: Bob "},
      {"/api/chat/ban", R"({"username":"refused"})", "user not found: refused"},
      {"/api/chat/ban", R"({"username":"odd"})", "user not found: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = h.rig.post(c.route, c.body);
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
  }
  // The check covers the whole table, because the request log is not cleared between cases.
  EXPECT_TRUE(h.helix.requests_to("/helix/moderation/bans").empty());
}

TEST(ModerationHelix, FailingHelixAnswersAreQuotedAsBadGateway) {
  HelixRig h;
  // At 300 characters the message alone is longer than the 200 that an error may quote, so the cut
  // falls inside it.
  const std::string long_text(300, 'x');
  h.helix.route("POST", "/helix/moderation/bans", [&](const FakeRequest& r) {
    // Ban and timeout share one Helix route and differ only in the duration key, which lets a
    // single handler fail them in two ways.
    if (json::parse(r.body)["data"].contains("duration"))
      return FakeResponse::json(400, R"({"status":400,"message":")" + long_text + R"(","error":"Bad Request"})");
    return FakeResponse::text(403, "not json");
  });
  h.helix.route("DELETE", "/helix/moderation/chat",
                [](const FakeRequest&) { return FakeResponse::json(404, R"({"message":"no such message"})"); });

  auto ban = h.rig.post("/api/chat/ban", R"({"username":"bob"})");
  EXPECT_EQ(ban.status, 502u);
  // The fake answered with text that is not JSON, and such a body is quoted as null. The status
  // and its reason phrase still tell what happened.
  EXPECT_EQ(error_of(ban), "helix ban failed (403 Forbidden): null");

  // The body goes back as compact JSON with sorted keys, cut after 200 characters.
  auto timeout = h.rig.post("/api/chat/timeout", R"({"username":"bob","duration":5})");
  EXPECT_EQ(timeout.status, 502u);
  // The fake sends status first, but the quoted form has error, message, status. Its first 34
  // characters run up to the opening quote of the message, so the 200 kept characters end after
  // 166 of the 300 x's, and the status key is cut away.
  const std::string sorted = R"({"error":"Bad Request","message":")" + long_text + R"(","status":400})";
  EXPECT_EQ(error_of(timeout), "helix ban failed (400 Bad Request): " + sorted.substr(0, 200));

  auto del = h.rig.post("/api/chat/delete", R"({"messageId":"m1"})");
  EXPECT_EQ(del.status, 502u);
  // This body is shorter than the limit and is quoted whole.
  EXPECT_EQ(error_of(del), R"(helix delete failed (404 Not Found): {"message":"no such message"})");

  // A 200 with an unreadable body has its own error, apart from "user not found". Only the prefix
  // is compared below because the rest is the parser's own wording.
  h.helix.route("GET", "/helix/users", [](const FakeRequest&) { return FakeResponse::text(200, "<html>"); });
  auto unreadable = h.rig.post("/api/chat/ban", R"({"username":"bob"})");
  EXPECT_EQ(unreadable.status, 502u);
  EXPECT_TRUE(error_of(unreadable).starts_with("helix parse failed: ")) << unreadable.body;
}

TEST(ModerationHelix, UnreachableHelixGivesTheRequestFailures) {
  // The variable points at a loopback port with no fake server behind it, so the failure lies in
  // the connection and there is no status to quote.
  const unsigned short closed = free_port();
  ScopedEnv env("VANTOREL_ENDPOINT_TWITCH_HELIX", "http://127.0.0.1:" + std::to_string(closed));
  ModerationServer rig;
  // Without a record both routes would stop at "twitch not connected" with 503 and would not try
  // the network.
  rig.set_channel_record("chan");
  rig.start();
  auto ban = rig.post("/api/chat/ban", R"({"username":"bob"})");
  EXPECT_EQ(ban.status, 502u);
  // The ban already fails at its user lookup. Delete has no lookup, so its own request fails and
  // the message carries a different prefix.
  EXPECT_TRUE(error_of(ban).starts_with("helix request failed: ")) << ban.body;
  auto del = rig.post("/api/chat/delete", R"({"messageId":"m1"})");
  EXPECT_EQ(del.status, 502u);
  EXPECT_TRUE(error_of(del).starts_with("helix delete request failed: ")) << del.body;
}

TEST(ModerationHelix, DeleteNamesTheMessageWithoutAddingQueryKeys) {
  HelixRig h;
  // If the id were pasted into the query as it stands, Helix would see a second moderator_id key
  // with the value 9=x. Encoded, it decodes to one message_id value with every character kept.
  auto r = h.rig.post("/api/chat/delete", R"({"messageId":"m1&moderator_id=9=x"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"status":"deleted"})");
  auto seen = h.helix.requests_to("/helix/moderation/chat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_TRUE(seen[0].body.empty());
  expect_helix_headers(seen[0]);
  EXPECT_EQ(seen[0].query_items(),
            (std::vector<std::pair<std::string, std::string>>{
                {"broadcaster_id", "42"}, {"moderator_id", "42"}, {"message_id", "m1&moderator_id=9=x"}}));

  // A user name with the same characters travels encoded in the lookup.
  h.helix.clear_requests();
  (void)h.rig.post("/api/chat/ban", R"({"username":"a&login=bob"})");
  auto lookups = h.helix.requests_to("/helix/users");
  ASSERT_EQ(lookups.size(), 1u);
  // Sent unencoded, the name would have added login=bob, a user the fake does know. The single
  // decoded pair shows that the name stayed one value, and since the fake knows no such user, no
  // ban follows.
  EXPECT_EQ(lookups[0].query_items(), (std::vector<std::pair<std::string, std::string>>{{"login", "a&login=bob"}}));
  EXPECT_TRUE(h.helix.requests_to("/helix/moderation/bans").empty());
}

TEST(ModerationHelix, OnlyTheRecordOfTheChannelConfiguredNowIsUsed) {
  struct Case {
    const char* name;
    // This is applied to the running server's configuration after the rig has started, as a change
    // of settings while the agent runs would be.
    std::function<void(Config&)> configure;
    std::optional<std::string> record_channel;  // the channel of the published record, if any
    unsigned status;
    const char* answer;
  };
  // The table also fixes the order of the checks. An empty channel is reported as not configured
  // even though a record exists, and a missing client id is reported before the missing record.
  // With a user token the client id is not demanded, so that case gets as far as "twitch not
  // connected".
  const Case cases[] = {
      {"the record's channel, in other case", [](Config& c) { c.twitch_channel = "CHAN"; }, "chan", 200,
       R"({"status":"banned"})"},
      {"the channel changed since", [](Config& c) { c.twitch_channel = "otherchan"; }, "chan", 503,
       R"({"error":"twitch channel not resolved yet"})"},
      {"twitch switched off", [](Config& c) { c.twitch_channel = ""; }, "chan", 503,
       R"({"error":"twitch is not configured"})"},
      {"no channel at all", [](Config& c) { c.twitch_channel.reset(); }, std::nullopt, 503,
       R"({"error":"twitch is not configured"})"},
      {"neither client id nor user token", [](Config& c) { c.twitch_client_id.reset(); }, std::nullopt, 503,
       R"({"error":"set VANTOREL_TWITCH_CLIENT_ID to moderate"})"},
      {"a user token without client id, not resolved yet",
       [](Config& c) {
         c.twitch_client_id.reset();
         c.twitch_token = "user-token";
       },
       std::nullopt, 503, R"({"error":"twitch not connected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps one case's configuration and record out of the next.
    HelixRig h;
    change_config(*h.rig.server.state, c.configure);
    // HelixRig has already published a record, so a case without one must clear it explicitly.
    if (c.record_channel)
      h.rig.set_channel_record(*c.record_channel, "42");
    else
      h.rig.server.state->twitch_connection.set(std::nullopt);
    auto r = h.rig.post("/api/chat/ban", R"({"username":"bob"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    auto bans = h.helix.requests_to("/helix/moderation/bans");
    if (c.status != 200) {
      // The count includes the user lookup: a refusal has to come before the first GET, not just
      // before the ban.
      EXPECT_EQ(h.helix.request_count(), 0u) << "nothing reached Helix";
    } else {
      ASSERT_EQ(bans.size(), 1u);
      EXPECT_EQ(bans[0].query, "broadcaster_id=42&moderator_id=42");
    }
  }
}

TEST(ModerationHelix, NoChannelRecordOrABadBodyMakesNoRequest) {
  FakeHttpServer helix;
  ScopedEnv env("VANTOREL_ENDPOINT_TWITCH_HELIX", helix.url());
  ModerationServer rig;
  // No channel record is published here, so a valid body ends in 503, and the other statuses show
  // which checks come earlier.
  rig.start();
  struct Case {
    const char* route;
    const char* body;
    const char* content_type;
    unsigned status;
    const char* error;  // the JSON error, or nullptr for the plain-text refusal
  };
  // A foreign platform gets 400 although the record is missing, so the platform is checked first.
  // A wrong type, a missing field or a duration outside the range gives 422, and 4294967296 is
  // 2^32, one past the largest accepted value. A wrong content type gives 415 and cut-off JSON
  // gives 400.
  const Case cases[] = {
      {"/api/chat/ban", R"({"username":"bob"})", "application/json", 503, "twitch not connected"},
      {"/api/chat/timeout", R"({"username":"bob","duration":5})", "application/json", 503, "twitch not connected"},
      {"/api/chat/delete", R"({"messageId":"m1"})", "application/json", 503, "twitch not connected"},
      // Null is Twitch; any other platform, in any spelling, reaches nothing.
      {"/api/chat/ban", R"({"username":"bob","platform":null})", "application/json", 503, "twitch not connected"},
      {"/api/chat/ban", R"({"username":"bob","platform":"kick"})", "application/json", 400,
       "moderation is available for Twitch only"},
      {"/api/chat/timeout", R"({"username":"bob","platform":"Twitch"})", "application/json", 400,
       "moderation is available for Twitch only"},
      {"/api/chat/delete", R"({"messageId":"m1","platform":"youtube"})", "application/json", 400,
       "moderation is available for Twitch only"},
      {"/api/chat/ban", R"({"username":"bob","platform":7})", "application/json", 422, nullptr},
      {"/api/chat/timeout", R"({"username":"bob","duration":-1})", "application/json", 422, nullptr},
      {"/api/chat/timeout", R"({"username":"bob","duration":1.5})", "application/json", 422, nullptr},
      {"/api/chat/timeout", R"({"username":"bob","duration":4294967296})", "application/json", 422, nullptr},
      {"/api/chat/ban", R"({"user":"bob"})", "application/json", 422, nullptr},
      {"/api/chat/delete", R"({"message_id":"m1"})", "application/json", 422, nullptr},
      {"/api/chat/ban", R"({"username":"bob"})", "text/plain", 415, nullptr},
      {"/api/chat/ban", R"({"username":)", "application/json", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto r = rig.post(c.route, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      // error_of returns "" for a body that is not a JSON object with a string under error, which
      // is what the plain-text refusals are.
      EXPECT_EQ(error_of(r), "") << "a refusal of the request layer is plain text";
    }
  }
  // The fake has no routes; it is there to count, and one stray request from the table would show.
  EXPECT_EQ(helix.request_count(), 0u);
}

}  // namespace
}  // namespace vantorel::test
