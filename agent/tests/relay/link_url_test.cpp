// The pure pieces of the relay link: the WebSocket address made from the
// relay URL, the path check and the file routes of the proxy, the request
// key, the relay form of an event and the reading of OAuth token messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/event_builders.hpp"
#include "relay/event_message.hpp"
#include "relay/link_url.hpp"
#include "relay/oauth_completion.hpp"
#include "relay/proxy.hpp"
#include "server/sse.hpp"

namespace vantorel::relay {
namespace {

using nlohmann::json;

// Checks the relay link's helper functions on fixed inputs, with no network and no running client.
// Most tests walk a table of cases and name the failing one in the message. The address tests
// cover building the WebSocket URL and refusing unsuitable relay URLs; the proxy tests cover which
// paths may pass, which are files and how a request id becomes bytes. The rest compare the text of
// outgoing messages and read incoming token messages, including ones with wrong types.
TEST(RelayLinkAddress, IsParsedFromTheRelayUrlWithItsPortAndPath) {
  struct Case {
    std::string url;
    std::uint16_t relay_port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://relay.example", 443, "wss://relay.example:443/ws/relay/C1"},
      {"https://relay.example", 9430, "wss://relay.example:443/ws/relay/C1"},
      {"https://relay.example/", 443, "wss://relay.example:443/ws/relay/C1"},
      {"https://relay.example:8443/x", 443, "wss://relay.example:8443/x/ws/relay/C1"},
      {"https://relay.example:8443/x//", 9430, "wss://relay.example:8443/x/ws/relay/C1"},
      {"HTTPS://Relay.Example", 443, "wss://Relay.Example:443/ws/relay/C1"},
      {"wss://relay.example:9000", 443, "wss://relay.example:9000/ws/relay/C1"},
      {"http://127.0.0.1", 9430, "ws://127.0.0.1:9430/ws/relay/C1"},
      {"http://localhost:8080/base/", 9430, "ws://localhost:8080/base/ws/relay/C1"},
      {"http://[::1]:7000", 9430, "ws://[::1]:7000/ws/relay/C1"},
      {"relay.example", 443, "wss://relay.example:443/ws/relay/C1"},
      {"relay.example:8443", 443, "wss://relay.example:8443/ws/relay/C1"},
      {"127.0.0.1", 8080, "ws://127.0.0.1:8080/ws/relay/C1"},
      {"https://relay.example?x=1#y", 443, "wss://relay.example:443/ws/relay/C1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " port " + std::to_string(c.relay_port));
    auto a = link_address(c.url, "C1", c.relay_port);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->url, c.want);
    // The tls flag has to agree with the scheme of the finished URL, not with that of the input,
    // which may have none.
    EXPECT_EQ(a->tls, c.want.starts_with("wss://"));
  }
}

TEST(RelayLinkAddress, TheCodeIsOneEncodedSegment) {
  auto a = link_address("https://relay.example", "AB/C?d e", 443);
  ASSERT_TRUE(a);
  // Left as they are, the slash would start a new path segment and the question mark a query, so
  // the code would be cut short.
  EXPECT_EQ(a->url, "wss://relay.example:443/ws/relay/AB%2FC%3Fd%20e");
}

TEST(RelayLinkAddress, PlainTcpOnlyToThisMachineAndBadUrlsAreRefused) {
  struct Case {
    std::string url;
    std::uint16_t relay_port;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"http://relay.example", 9430, "without TLS"},
      {"ws://10.0.0.2:9000", 443, "without TLS"},
      {"relay.example", 9430, "without TLS"},
      {"relay.example", 80, "without TLS"},
      {"ftp://relay.example", 443, "unsupported relay URL scheme: ftp"},
      {"", 443, "relay URL is empty"},
      {"https://", 443, "without a host"},
      {"https://user:pw@relay.example", 443, "user credentials"},
      {"https://relay.example:0", 443, "invalid port"},
      {"https://relay example", 443, "invalid relay URL"},
      {"http://127.0.0.1.relay.example", 9430, "invalid relay URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = link_address(c.url, "C1", c.relay_port);
    ASSERT_FALSE(a) << a->url;
    // Only a part of the message is compared, so that its wording around the reason may change.
    EXPECT_NE(a.error().message.find(c.message_part), std::string::npos) << a.error().message;
  }
  EXPECT_FALSE(link_address("https://relay.example", "", 443));
}

TEST(RelayProxyPaths, OnlyApiPathsWithoutDotDotInAnyEncoding) {
  // A single dot, a dot inside a name and an encoded slash are fine; only two dots together make a
  // path climb.
  const std::vector<std::string> allowed = {
      "/api/health",         "/api/clips?limit=50&offset=0",
      "/api/clips/7/file",   "/api/a.b/c",
      "/api/search?q=a%20b", "/api/x%2Fy",
      "/api/.hidden",        "/api/backup/download/vantorel-1.db.gz",
  };
  // Encoding may be nested: %252e decodes to %2e and then to a dot, so one round of decoding is
  // not enough. The last entry would end in a single dot after seven rounds and is refused all the
  // same. Dots in the query are refused too, and so are spaces, tabs and line breaks, which would
  // break up the request line.
  const std::vector<std::string> refused = {
      "/api/../secrets",
      "/api/%2e%2e/x",
      "/api/.%2E/x",
      "/api%2F..%2Fx",
      "/api/%252e%252e/x",
      "/api/%2E%2e/x",
      "/api/%25252e%25252e",
      "/api/x/..",
      "/",
      "/api",
      "/api",
      "/health",
      "/overlay/chat",
      "api/health",
      "/API/health",
      "/api/x y",
      "/api/x\r\nHost: a",
      "/api/x\t",
      "/api/x?next=..",
      "/api/%2525252525252e",
  };
  for (const auto& p : allowed) EXPECT_TRUE(relay_path_allowed(p)) << p;
  for (const auto& p : refused) EXPECT_FALSE(relay_path_allowed(p)) << p;
}

TEST(RelayProxyPaths, FileRoutesAreMatchedWithoutTheQuery) {
  struct Case {
    std::string path;
    FileRoute route;
  };
  // The id is exactly one segment and "file" has to be the last one: a trailing slash, a second id
  // segment or "files" makes it an ordinary request. A query or fragment is cut off before
  // matching. A backup download needs a name after the slash.
  const std::vector<Case> cases = {
      {"/api/clips/7/file", FileRoute::clip_file},
      {"/api/clips/7/file?x=1", FileRoute::clip_file},
      {"/api/social-reels/12/file", FileRoute::reel_file},
      {"/api/social-reels/12/file?download=1#t", FileRoute::reel_file},
      {"/api/backup/download/vantorel-2025-01-01T00-00-00.db.gz", FileRoute::backup_download},
      {"/api/backup/download/x?y", FileRoute::backup_download},
      {"/api/clips/7/file/", FileRoute::none},
      {"/api/clips/7/files", FileRoute::none},
      {"/api/clips/file", FileRoute::none},
      {"/api/clips/7/8/file", FileRoute::none},
      {"/api/clips/7/subtitle", FileRoute::none},
      {"/api/backup/download/", FileRoute::none},
      {"/api/backup", FileRoute::none},
  };
  for (const auto& c : cases) EXPECT_EQ(file_route_of(c.path), c.route) << c.path;
}

TEST(RelayProxyPaths, RequestKeyIsTheUuidsBytes) {
  // Upper and lower case digits are mixed on purpose, and the dashes add no bytes: 32 digits give
  // 16 bytes.
  auto key = request_key("0F1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0");
  const std::array<std::uint8_t, 16> want = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_EQ(key, want);
  const std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(request_key(""), zero);
  EXPECT_EQ(request_key("a"), zero);
  // An unreadable pair leaves its byte at 0 and does not shift those after it: ff goes to byte 0,
  // zz leaves byte 1 at 0 and 12 goes to byte 2.
  auto partial = request_key("ffzz12");
  EXPECT_EQ(partial[0], 0xff);
  EXPECT_EQ(partial[1], 0x00);
  EXPECT_EQ(partial[2], 0x12);
}

TEST(RelayEvents, TheMessageWrapsTheEventStreamsNameAndDataText) {
  struct Case {
    SseEvent event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{SseKind::Obs, R"({"connected":true,"current_scene":"Main \"A\""})"},
       R"({"data":"{\"connected\":true,\"current_scene\":\"Main \\\"A\\\"\"}","event":"obs","type":"sse"})"},
      {{SseKind::ChatBatch, "[]"}, R"({"data":"[]","event":"chat-batch","type":"sse"})"},
      {{SseKind::FeaturedChat, "{\"a\":[1,\n2]}"}, R"({"data":"{\"a\":[1, 2]}","event":"featured-chat","type":"sse"})"},
      {{SseKind::SocialAccountConnected, R"({"platform":"tiktok","username":"\u00e9"})"},
       R"({"data":"{\"platform\":\"tiktok\",\"username\":\"\\u00e9\"}","event":"social-account-connected","type":"sse"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = relay_event_message(c.event);
    ASSERT_TRUE(m);
    // Compared as text, so a change in key order or spacing fails here even if the JSON means the
    // same.
    EXPECT_EQ(*m, c.want);
    // The same name and data as the event stream's frame.
    auto frame = server::to_sse_event(c.event);
    ASSERT_TRUE(frame);
    const json parsed = json::parse(*m);
    // The frame is rebuilt from the message's own name and data, so the two forms of an event
    // can't drift apart unnoticed.
    EXPECT_EQ(*frame,
              "event: " + parsed["event"].get<std::string>() + "\ndata: " + parsed["data"].get<std::string>() + "\n\n");
  }
  EXPECT_FALSE(relay_event_message(SseEvent{SseKind::Status, ""}));
  // Every kind is forwarded.
  for (std::size_t k = 0; k < kSseKindCount; ++k)
    EXPECT_TRUE(relay_event_message(SseEvent{static_cast<SseKind>(k), "{}"})) << k;
}

TEST(RelayOAuthMessages, TokensAreReadWithTheirDefaults) {
  auto t = read_oauth_tokens(json::parse(
      R"({"type":"oauth_tokens","platform":"tiktok","state":"s1","access_token":"a","refresh_token":"r","open_id":"o","expires_in":3600})"));
  EXPECT_EQ(t.platform, "tiktok");
  EXPECT_EQ(t.state, "s1");
  EXPECT_EQ(t.access_token, "a");
  EXPECT_EQ(t.refresh_token, "r");
  EXPECT_EQ(t.open_id, "o");
  // A whole number in range is read as an unsigned count; the loop further down shows what is not
  // accepted.
  EXPECT_EQ(t.expires_in, 3600u);
  // A member of the wrong type, like the number 5 for platform, or a null is read as if it were
  // missing; it does not throw. The refresh token and the open id then have no value at all.
  auto empty = read_oauth_tokens(json::parse(R"({"type":"oauth_tokens","platform":5,"refresh_token":null})"));
  EXPECT_EQ(empty.platform, "");
  EXPECT_EQ(empty.state, "");
  EXPECT_EQ(empty.access_token, "");
  EXPECT_FALSE(empty.refresh_token);
  EXPECT_FALSE(empty.open_id);
  // Negative, fractional, quoted, null and boolean values are all left out, not rounded or
  // converted.
  for (const char* e : {"-5", "3600.5", "\"3600\"", "null", "true"})
    EXPECT_FALSE(read_oauth_tokens(json::parse(std::string(R"({"expires_in":)") + e + "}")).expires_in) << e;
  // Zero is a valid value and stays distinct from a missing one.
  EXPECT_EQ(read_oauth_tokens(json::parse(R"({"expires_in":0})")).expires_in, 0u);
}

TEST(RelayOAuthMessages, TheOutcomeEchoesPlatformAndStateAsSent) {
  EXPECT_EQ(oauth_complete_message(json::parse(R"({"platform":"youtube","state":"x"})"), true),
            R"({"platform":"youtube","state":"x","success":true,"type":"oauth_complete"})");
  // The platform is sent back as the number 7 it came as, though the token reader would not take
  // it for a name. A missing state becomes null, so both members are present in the answer.
  EXPECT_EQ(oauth_complete_message(json::parse(R"({"platform":7})"), false),
            R"({"platform":7,"state":null,"success":false,"type":"oauth_complete"})");
}

}  // namespace
}  // namespace vantorel::relay
