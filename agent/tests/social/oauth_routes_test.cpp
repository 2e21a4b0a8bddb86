// The social accounts routes over real HTTP: the list (seven keys, no
// tokens, oldest first), removal, the connect route's answers and refusals,
// and the callback page with its event; the text encodings of the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/log_capture.hpp"
#include "fakes/running_agent.hpp"
#include "oauth_rig.hpp"
#include "server/server_fixture.hpp"
#include "server/social_accounts.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using server::html_escape;
using server::oauth_error_page;
using server::oauth_success_page;
using server::script_string_literal;

// Drives the social account routes of a running TestServer over HTTP, with the platform addresses
// aimed at a fake server. Each OAuthRoutes test builds its own rig, sends requests through call,
// and uses store or conn to reach the server's database file directly. The tests then check
// status, exact body, log lines or events, while the last test calls the page text functions
// without a server. Members are destroyed in reverse order, so the server goes first, then the
// variables are restored, and the fake platforms go last.
struct RoutesRig {
  FakeHttpServer platforms;
  EnvStack env;
  std::unique_ptr<TestServer> srv;

  // The variables are set before the TestServer is built, so nothing in it can see the real
  // platform addresses or other credentials.
  explicit RoutesRig(std::function<void(Config&)> configure = {}) {
    point_platforms_at(platforms, env);
    ServerSetup setup;
    setup.configure = std::move(configure);
    srv = std::make_unique<TestServer>(std::move(setup));
    srv->start();
  }

  // Pass false for with_token to leave out the bearer header, as the 401 checks and the callback
  // requests do.
  Response call(const std::string& method, const std::string& target, bool with_token = true) {
    std::vector<std::string> headers;
    if (with_token) headers.push_back(bearer());
    return fetch(srv->port, method, target, headers);
  }
  db::Db conn() const { return std::move(db::open_db(srv->state->db_path).value()); }
  // A failed ASSERT_TRUE here only returns from this helper, so the test is marked failed but
  // carries on. Both token values contain SECRET, which lets a test search an answer for leaks.
  void store(const std::string& platform, const std::optional<std::string>& username) {
    auto c = conn();
    ASSERT_TRUE(social::store_social_account(c, *srv->state->secret_key, platform, username, "uid-" + platform,
                                             "access-SECRET-" + platform, std::string("refresh-SECRET-" + platform),
                                             std::string("2030-01-01 00:00:00"),
                                             std::string(social::account_scopes(platform))));
  }
};

TEST(OAuthRoutes, ListShowsSevenKeysOldestFirstAndNoTokens) {
  RoutesRig rig;
  auto empty = rig.call("GET", "/api/social-accounts");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");

  // The expected order, youtube, tiktok, twitter, is neither the insertion order nor the
  // alphabetical one, so sorting by id or by name would fail the test.
  rig.store("tiktok", "Tik");
  rig.store("youtube", std::nullopt);
  rig.store("twitter", "Xer");
  {
    auto c = rig.conn();
    // Connected earlier than its id says: the list goes by connection time.
    ASSERT_TRUE(c.execute("UPDATE social_accounts SET created_at = '2020-01-01 00:00:00' WHERE platform = 'youtube'"));
  }
  rig.store("tiktok", "Tik again");  // a reconnection keeps the row's place

  auto r = rig.call("GET", "/api/social-accounts");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  // None of the stored values returned in the list contains this word, so a match would mean a key
  // such as access_token had slipped in.
  EXPECT_EQ(r.body.find("token"), std::string::npos) << r.body;
  auto list = json::parse(r.body);
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> platforms;
  for (const auto& a : list) platforms.push_back(a["platform"]);
  EXPECT_EQ(platforms, (std::vector<std::string>{"youtube", "tiktok", "twitter"}));
  // Keys in their order, read from the text itself.
  auto ordered = nlohmann::ordered_json::parse(r.body);
  // Plain nlohmann::json sorts object keys by name, so the list parsed above cannot show the order
  // in which they were sent.
  for (const auto& a : ordered) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "platform", "username", "platform_user_id", "scopes", "created_at",
                                              "updated_at"}));
  }
  // The missing username must come back as a present key holding null, not as an empty text.
  EXPECT_TRUE(list[0]["username"].is_null());
  // The second store for tiktok changed the name in the existing row, which is why the list still
  // has three entries.
  EXPECT_EQ(list[1]["username"], "Tik again");
  EXPECT_EQ(list[1]["platform_user_id"], "uid-tiktok");
  EXPECT_EQ(list[2]["scopes"], "tweet.write media.write");

  EXPECT_EQ(rig.call("GET", "/api/social-accounts", false).status, 401u);
}

TEST(OAuthRoutes, DeleteOnceThenNotFound) {
  RoutesRig rig;
  rig.store("youtube", std::nullopt);
  // The first value() unwraps the outcome of the query, the second the number that may be absent.
  const auto id = rig.conn().query_value<std::int64_t>("SELECT id FROM social_accounts").value().value();
  const std::string target = "/api/social-accounts/" + std::to_string(id);

  auto first = rig.call("DELETE", target);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"ok":true})");
  auto second = rig.call("DELETE", target);
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.body, R"({"error":"not found: social account )" + std::to_string(id) + R"( not found"})");
  EXPECT_EQ(rig.conn().query_value<std::int64_t>("SELECT COUNT(*) FROM social_accounts").value(), 0);

  // An id that is not a number is a bad request, unlike a well-formed id without a row, which gave
  // 404 above.
  EXPECT_EQ(rig.call("DELETE", "/api/social-accounts/abc").status, 400u);
  // The table is empty by now, so 401 instead of 404 shows that the token is checked before the
  // row is looked up.
  EXPECT_EQ(rig.call("DELETE", "/api/social-accounts/1", false).status, 401u);
}

TEST(OAuthRoutes, ConnectAnswersAndRefusals) {
  RoutesRig rig([](Config& c) { c.relay_url = std::nullopt; });
  struct Case {
    std::string platform;  // as sent in the path
    unsigned status;
    std::string body;  // exact, or empty for the 200 answer
  };
  // Platform names must match exactly: YouTube fails on its capitals, and x fails because the
  // accepted name is twitter. The two Meta platforms are refused because the rig leaves their
  // secret empty and this test removes the relay address.
  const std::vector<Case> cases = {
      {"YouTube", 400, R"({"error":"unsupported platform: YouTube"})"},
      {"x", 400, R"({"error":"unsupported platform: x"})"},
      {"facebook", 400, R"({"error":"Relay not configured — Meta platforms require relay for OAuth"})"},
      {"instagram", 400, R"({"error":"Relay not configured — Meta platforms require relay for OAuth"})"},
      {"youtube", 200, ""},
      {"twitter", 200, ""},
      {"tiktok", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto r = rig.call("POST", "/api/social-accounts/connect/" + c.platform);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The 200 answers cannot be written out in the table, since their address starts with the fake
    // server's own, known only at run time.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    auto j = json::parse(r.body);
    ASSERT_EQ(j.size(), 1u) << r.body;
    const std::string url = j.at("auth_url");
    EXPECT_TRUE(url.starts_with(rig.platforms.url() + "/")) << url;
    // query_value decodes the percent-encoding, so the address is compared as plain text; a
    // missing parameter gives nullopt and fails too.
    EXPECT_EQ(query_value(url, "redirect_uri"), "http://localhost:9420/api/social-accounts/callback/" + c.platform);
  }
  EXPECT_EQ(rig.call("POST", "/api/social-accounts/connect/youtube", false).status, 401u);
}

TEST(OAuthRoutes, ConnectThroughARelayWithoutConnection) {
  RoutesRig rig([](Config& c) { c.relay_url = "https://relay.example.net"; });
  // Overrides the secret set by the rig after the server has started, which works because it is
  // read no earlier than the connect request. Without a secret the login goes through the relay,
  // and with no connection open that ends in a 500.
  rig.env.set("TIKTOK_CLIENT_SECRET", "");
  auto r = rig.call("POST", "/api/social-accounts/connect/tiktok");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"relay WebSocket not connected"})");
}

TEST(OAuthRoutes, CallbackFailuresAnswerTheErrorPage) {
  RoutesRig rig;
  LogCapture logs;
  struct Case {
    std::string target;
    std::string message;
  };
  // The cases also fix the order of the checks. With nothing given, the missing code is reported
  // before the missing state, and a denied parameter is reported before the missing code. The last
  // target decodes to markup, to test the escaping.
  const std::vector<Case> cases = {
      {"/api/social-accounts/callback/youtube", "missing code param"},
      {"/api/social-accounts/callback/youtube?code=c", "missing state param"},
      {"/api/social-accounts/callback/twitter?denied=t", "user denied Twitter OAuth"},
      {"/api/social-accounts/callback/youtube?code=c&state=nope", "unknown or expired OAuth state"},
      {"/api/social-accounts/callback/myspace?code=c&state=s", "unsupported platform: myspace"},
      {"/api/social-accounts/callback/youtube?error=%3Cb%3Ebad%3C%2Fb%3E", "OAuth error: <b>bad</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = rig.call("GET", c.target, false);  // the browser brings no token
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Error</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<p>Connection failed: " + html_escape(c.message) + "</p>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("type: 'oauth_error'"), std::string::npos);
    EXPECT_NE(r.body.find("error: " + script_string_literal(c.message)), std::string::npos) << r.body;
    // The prefix "/api/social-accounts/callback/" is 30 characters long. For "youtube?code=c" the
    // question mark is at 37, so 37 - 30 = 7 characters are taken; without a query the rest of the
    // target is the name.
    const std::string platform =
        c.target.substr(30, c.target.find('?') == std::string::npos ? std::string::npos : c.target.find('?') - 30);
    // The log holds the message unescaped. One capture serves the whole loop, and the count stays
    // at 1 because the cases differ in their messages.
    EXPECT_EQ(logs.count_at("warn", "[oauth_callback] " + platform + " error: " + c.message), 1u) << logs.dump();
  }
  // A key given twice is refused before the callback runs.
  auto twice = rig.call("GET", "/api/social-accounts/callback/youtube?code=a&code=b", false);
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body.find("<title>"), std::string::npos) << twice.body;
}

TEST(OAuthRoutes, SuccessfulCallbacksAnswerTheSuccessPageAndTheEvent) {
  RoutesRig rig;
  // All platforms share one fake server, so the path tells them apart: /token answers the youtube
  // login, the two /2/ paths the twitter one.
  rig.platforms.route("POST", "/token", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"access_token":"g-at","refresh_token":"g-rt"})");
  });
  rig.platforms.route("POST", "/2/oauth2/token",
                      [](const FakeRequest&) { return FakeResponse::json(200, R"({"access_token":"x-at"})"); });
  rig.platforms.route("GET", "/2/users/me", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":{"id":"77","username":"alice_x"}})");
  });
  // The stream is opened before the logins, so that their events cannot be sent before anyone
  // listens.
  EventStreamReader events(rig.srv->port, kToken);
  ASSERT_EQ(events.status, 200u);

  struct Case {
    std::string platform;
    std::string username;  // the page's and the event's
  };
  for (const auto& c : {Case{"twitter", "alice_x"}, Case{"youtube", ""}}) {
    SCOPED_TRACE(c.platform);
    auto start = rig.call("POST", "/api/social-accounts/connect/" + c.platform);
    ASSERT_EQ(start.status, 200u);
    // The callback accepts only a state that a connect call has handed out, so it must be taken
    // from the returned address.
    const auto st = query_value(json::parse(start.body).at("auth_url"), "state").value();
    auto page = rig.call("GET", "/api/social-accounts/callback/" + c.platform + "?code=abc&state=" + st, false);
    EXPECT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Connected</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<p>Connected successfully! You can close this window.</p>"), std::string::npos);
    EXPECT_NE(page.body.find("{ type: 'oauth_complete', platform: \"" + c.platform + "\", username: \"" + c.username +
                             "\" }"),
              std::string::npos)
        << page.body;
    // Matching on the platform keeps the second round from accepting the event of the first.
    auto frame = events.wait_for("social-account-connected",
                                 [&](const json& d) { return d.value("platform", "") == c.platform; });
    ASSERT_TRUE(frame);
    // Comparing the whole object also rules out extra fields, such as tokens, in the event.
    EXPECT_EQ(frame->data, (json{{"platform", c.platform}, {"username", c.username}}));
  }
  auto list = json::parse(rig.call("GET", "/api/social-accounts").body);
  EXPECT_EQ(list.size(), 2u);
}

TEST(OAuthPageText, ScriptLiteralsAndHtmlText) {
  const std::vector<std::pair<std::string, std::string>> literals = {
      {"plain", R"("plain")"},
      {"</script><script>x()</script>", R"("\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"},
      {"a'b\"c\\d", R"("a'b\"c\\d")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"&amp; <!-- x", R"("\u0026amp; \u003c!-- x")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\\<", R"("\\\u003c")"},
  };
  for (const auto& [text, want] : literals) EXPECT_EQ(script_string_literal(text), want) << text;

  // The ampersand is escaped once only: those in the entities made for the other characters are
  // left as they are.
  EXPECT_EQ(html_escape(R"(<b a="1">'&'</b>)"), "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
  EXPECT_EQ(html_escape("ok\xFF"), "ok\xEF\xBF\xBD");

  // Whatever the values, each page holds one script element and its end.
  const std::string nasty = "</script><script>alert(1)</script>\xE2\x80\xA8";
  for (const auto& page : {oauth_error_page(nasty, nasty), oauth_success_page(nasty, nasty)}) {
    std::size_t ends = 0;
    // The search leaves out the closing bracket because a browser also ends the script at forms
    // such as "</script ". The one match allowed is the page's own end tag.
    for (auto at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) ++ends;
    EXPECT_EQ(ends, 1u) << page;
    EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
    // The check starts at the script because a raw U+2028 is harmless in the HTML text before it.
    // A page without a script element makes substr throw, which fails the test as well.
    const auto script = page.substr(page.find("<script>"));
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace vantorel::test
