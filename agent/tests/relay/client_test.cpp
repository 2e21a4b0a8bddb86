// What every relay call shares: when the credentials make a relay the agent
// may ask, and the request to one of its routes (address, the agent's
// headers, the body and its type header).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/client.hpp"

namespace vantorel::relay {
namespace {

TEST(RelayClient, AccessNeedsAllThreeValuesSetAndNonEmpty) {
  struct Case {
    const char* name;
    RelayCredentials creds;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"all set", {"https://relay.test/", "CODE-1", "tok-2"}, true},
      {"no address", {std::nullopt, "CODE-1", "tok-2"}, false},
      {"no code", {"https://relay.test", std::nullopt, "tok-2"}, false},
      {"no token", {"https://relay.test", "CODE-1", std::nullopt}, false},
      {"empty address", {"", "CODE-1", "tok-2"}, false},
      {"empty code", {"https://relay.test", "", "tok-2"}, false},
      {"empty token", {"https://relay.test", "CODE-1", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = access(c.creds);
    ASSERT_EQ(a.has_value(), c.usable);
    if (!a) continue;
    EXPECT_EQ(a->url, "https://relay.test/");
    EXPECT_EQ(a->code, "CODE-1");
    EXPECT_EQ(a->token, "tok-2");
  }
}

std::vector<std::string> header_lines(const http::Request& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.name + ": " + h.value);
  return out;
}

TEST(RelayClient, RequestsCarryTheAgentsHeadersOnlyWhenAskedAndTheBodysTypeInItsPlace) {
  const Access relay{"http://relay.test///", "CODE-1", "tok-2"};
  struct Case {
    const char* name;
    Identity identity;
    Body body;
    std::vector<std::string> headers;
    std::string text;
    std::optional<std::string> file;
    std::size_t parts;
  };
  const std::vector<Case> cases = {
      {"no body", Identity::headers, {}, {"x-relay-code: CODE-1", "x-agent-token: tok-2"}, "", std::nullopt, 0},
      {"JSON typed first",
       Identity::headers,
       JsonBody{"{}", JsonType::first},
       {"Content-Type: application/json", "x-relay-code: CODE-1", "x-agent-token: tok-2"},
       "{}",
       std::nullopt,
       0},
      {"JSON typed last",
       Identity::headers,
       JsonBody{"{}", JsonType::last},
       {"x-relay-code: CODE-1", "x-agent-token: tok-2", "content-type: application/json"},
       "{}",
       std::nullopt,
       0},
      {"JSON naming the agent itself",
       Identity::body,
       JsonBody{"{}"},
       {"Content-Type: application/json"},
       "{}",
       std::nullopt,
       0},
      {"form",
       Identity::body,
       FormBody{{http::MultipartPart{"a", "1", {}, {}, {}}, http::MultipartPart{"b", "2", {}, {}, {}}}},
       {},
       "",
       std::nullopt,
       2},
      {"file",
       Identity::headers,
       FileBody{"/tmp/x.mp4", "video/mp4"},
       {"x-relay-code: CODE-1", "x-agent-token: tok-2", "content-type: video/mp4"},
       "",
       "/tmp/x.mp4",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Request r = request(relay, "POST", "/api/x", c.identity, c.body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://relay.test/api/x");
    EXPECT_EQ(header_lines(r), c.headers);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.body_file, c.file);
    EXPECT_EQ(r.multipart.size(), c.parts);
  }
}

}  // namespace
}  // namespace vantorel::relay
