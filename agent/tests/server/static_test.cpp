// The dashboard's files: where they are looked for, the static-file service
// (ranges, conditional requests, traversal, index fallback) and GET /.
#include "server/static_files.hpp"
#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// The order of this list is the search priority. The executable's directory serves twice: once for
// its own public folder, then as the start of a walk towards the root, so /opt/app/bin gives four
// dashboard-solid/dist entries, the last one directly under /.
TEST(DashboardSearch, CandidatesInOrder) {
  auto c = server::dashboard_candidates(std::string("/res"), fs::path("/opt/app/bin"), fs::path("/data"));
  std::vector<std::string> got;
  for (auto& p : c) got.push_back(p.string());
  std::vector<std::string> want = {"/res/public",
                                   "/opt/app/bin/public",
                                   "/data/dashboard",
                                   "/opt/app/bin/dashboard-solid/dist",
                                   "/opt/app/dashboard-solid/dist",
                                   "/opt/dashboard-solid/dist",
                                   "/dashboard-solid/dist"};
  EXPECT_EQ(got, want);
  // Five levels at most, and nothing from the executable when its path is unknown.
  auto deep = server::dashboard_candidates(std::nullopt, fs::path("/a/b/c/d/e/f"), fs::path("/data"));
  // Without a resource directory two fixed entries remain, /a/b/c/d/e/f/public and
  // /data/dashboard. The walk adds five more, from /a/b/c/d/e/f up to /a/b, which makes seven; /a
  // and the root are not reached.
  EXPECT_EQ(deep.size(), 7u);
  EXPECT_EQ(deep.back(), fs::path("/a/b/dashboard-solid/dist"));
  auto none = server::dashboard_candidates(std::nullopt, std::nullopt, fs::path("/data"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], fs::path("/data/dashboard"));
}

// The extension is matched without regard to case, as app.JS shows, and a name without one falls
// back to the generic binary type.
TEST(DashboardSearch, ContentTypes) {
  EXPECT_EQ(server::content_type_for("index.html"), "text/html");
  EXPECT_EQ(server::content_type_for("app.JS"), "text/javascript");
  EXPECT_EQ(server::content_type_for("a.css"), "text/css");
  EXPECT_EQ(server::content_type_for("noext"), "application/octet-stream");
}

// Member order matters here: srv is built from site.path(), so site has to be declared first.
// Destruction runs the other way round, so the server goes before the directories it reads from.
class StaticTest : public ::testing::Test {
protected:
  // Static because it runs in the constructor's initializer list, before srv exists.
  static ServerSetup with_dashboard(const fs::path& dir) {
    ServerSetup s;
    s.dashboard = dir;
    return s;
  }
  StaticTest() : srv(with_dashboard(site.path())) {
    write_file(site / "index.html", "<html>index</html>");
    write_file(site / "assets" / "app.js", "console.log('app');");
    std::string blob;
    // The content repeats the alphabet, so the byte at offset i is known to be 'a' + i % 26. The
    // range tests rely on this: offset 10 is 'k'.
    for (int i = 0; i < 200000; ++i) blob.push_back(static_cast<char>('a' + i % 26));
    write_file(site / "big.bin", blob);
    write_file(site / "docs" / "index.html", "<p>docs</p>");
    // This file lies in a sibling directory that is not part of the dashboard. The text "top
    // secret" in any answer means the server read outside its root.
    write_file(outside / "secret.txt", "top secret");
    srv.start();
  }
  Response get(std::string_view target, std::vector<std::string> headers = {}) {
    return fetch(srv.port, "GET", target, headers);
  }
  TempDir site;
  TempDir outside;
  TestServer srv;
};

TEST_F(StaticTest, ServesFilesWithTheirHeaders) {
  auto r = get("/assets/app.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "console.log('app');");
  EXPECT_EQ(r.header("content-type"), "text/javascript");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_TRUE(r.header("last-modified").has_value());
  EXPECT_EQ(r.count("access-control-allow-origin"), 0u);
  // A file bigger than one read chunk arrives whole.
  auto big = get("/big.bin");
  EXPECT_EQ(big.body.size(), 200000u);
  EXPECT_EQ(big.body, read_file(site / "big.bin"));
  // HEAD has to announce the length of the full file while sending no body.
  auto head = fetch(srv.port, "HEAD", "/big.bin");
  EXPECT_EQ(head.header("content-length"), "200000");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(StaticTest, ByteRanges) {
  // Both ends of a range are inclusive, so 10-19 is ten bytes, 'k' to 't'.
  auto r = get("/big.bin", {"range: bytes=10-19"});
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, "klmnopqrst");
  EXPECT_EQ(r.header("content-range"), "bytes 10-19/200000");
  // A range without a start counts from the end: the last 4 of 200000 bytes begin at offset
  // 199996.
  auto tail = get("/big.bin", {"range: bytes=-4"});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, read_file(site / "big.bin").substr(199996));
  // A range without an end runs to the last byte, 199999, which leaves 199999 - 199990 + 1 = 10
  // bytes.
  auto open = get("/big.bin", {"range: bytes=199990-"});
  EXPECT_EQ(open.body.size(), 10u);
  // The last valid offset is 199999, so this range starts just past the file. The 416 answer still
  // reports the full size, with a star in place of the range.
  auto past = get("/big.bin", {"range: bytes=200000-200010"});
  EXPECT_EQ(past.status, 416u);
  EXPECT_EQ(past.header("content-range"), "bytes */200000");
  // Keep-alive goes on after a range answer.
  Client c(srv.port);
  // Both requests go over one connection. If the partial answer were framed with the wrong length,
  // the second response could not be read correctly.
  c.send(request_text("GET", "/assets/app.js", {"range: bytes=0-6"}));
  EXPECT_EQ(c.read_response().body, "console");
  c.send(request_text("GET", "/assets/app.js"));
  EXPECT_EQ(c.read_response().status, 200u);
}

TEST_F(StaticTest, ConditionalRequests) {
  auto first = get("/assets/app.js");
  auto lm = *first.header("last-modified");
  // The server's own date is sent back unchanged, so an equal time has to count as not modified.
  auto same = get("/assets/app.js", {"if-modified-since: " + lm});
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.body.empty());
  auto old = get("/assets/app.js", {"if-modified-since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(old.status, 200u);
  // The file was written during this test, long after the 2001 date, so the precondition fails.
  // With the file's own date, further down, it holds.
  auto pre = get("/assets/app.js", {"if-unmodified-since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(pre.status, 412u);
  auto ok = get("/assets/app.js", {"if-unmodified-since: " + lm});
  EXPECT_EQ(ok.status, 200u);
}

TEST_F(StaticTest, PathsThatLeaveTheRootNeverReadOutside) {
  // Cutting three characters from rel drops its leading "../" and leaves the sibling directory's
  // name and the file. Each attempt can then spell the climb in its own way: plain dots, dots in
  // percent encoding, or encoded slashes as well.
  auto rel = fs::relative(outside / "secret.txt", site.path()).string();  // "../vantorel-test-XXXX/secret.txt"
  const std::vector<std::string> attempts = {
      "/" + rel,
      "/assets/../../" + rel.substr(3),
      "/%2e%2e/" + rel.substr(3),
      "/%2E%2E%2F" + rel.substr(3),
      "/assets/..%2f..%2f" + rel.substr(3),
      "//" + (outside / "secret.txt").string().substr(1),
      "/" + (outside / "secret.txt").string(),
  };
  for (const auto& a : attempts) {
    auto r = get(a);
    // The status cannot tell a refusal from a hit, since both are 200. The body is therefore
    // checked twice, for the secret text and for the exact index page.
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << a;
    // With a dashboard, a refused path gets the index page.
    EXPECT_EQ(r.status, 200u) << a;
    EXPECT_EQ(r.body, "<html>index</html>") << a;
  }
}

TEST_F(StaticTest, LinksOutOfTheRootAreNeverFollowed) {
  // The links are made while the server is already running, so they have to be judged when a
  // request comes in, not from a scan at start.
  fs::create_symlink(outside / "secret.txt", site / "leak.txt");
  fs::create_directory_symlink(outside.path(), site / "out");
  fs::create_symlink(site / "assets" / "app.js", site / "alias.js");  // a link that stays inside
  for (const char* p : {"/leak.txt", "/out/secret.txt", "/out/"}) {
    auto r = get(p);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << p;
    EXPECT_EQ(r.body, "<html>index</html>") << p;
  }
  EXPECT_EQ(get("/alias.js").body, "console.log('app');");
  // An index page that links out is not served either, by the fallback or by GET /.
  fs::remove(site / "index.html");
  // The old page had to be removed first, because create_symlink fails when the name is taken.
  fs::create_symlink(outside / "secret.txt", site / "index.html");
  // The two targets reach the index page by different routes: /settings through the fallback for
  // unknown paths, /?token=x through the entry route.
  for (const char* p : {"/settings", "/?token=x"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404u) << p;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << p;
  }
}

TEST_F(StaticTest, IndexFallbackDirectoriesAndMethods) {
  auto client_path = get("/settings");
  EXPECT_EQ(client_path.status, 200u);
  EXPECT_EQ(client_path.body, "<html>index</html>");
  EXPECT_EQ(client_path.header("content-type"), "text/html");
  EXPECT_EQ(get("/api/not-a-route", {bearer()}).body, "<html>index</html>");
  // A directory named without its trailing slash is redirected, so that relative links inside its
  // index page resolve below /docs/ and not below /.
  auto dir = get("/docs");
  EXPECT_EQ(dir.status, 307u);
  EXPECT_EQ(dir.header("location"), "/docs/");
  EXPECT_EQ(get("/docs/").body, "<p>docs</p>");
  // The index fallback covers reading only. A POST to the same path is refused and told which
  // methods are allowed.
  auto post = fetch(srv.port, "POST", "/settings");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

TEST_F(StaticTest, DashboardEntry) {
  const std::string port = std::to_string(srv.port);
  // Loopback names are accepted in any letter case, as a bracketed IPv6 address, and with or
  // without a port. The redirect hands out the access token, so this check decides who receives
  // it.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "LOCALHOST:" + port, "[::1]:" + port, "localhost"}) {
    auto r = get("/", {"host: " + host});
    EXPECT_EQ(r.status, 303u) << host;
    EXPECT_EQ(r.header("location"), std::string("/?token=") + kToken) << host;
    EXPECT_TRUE(r.body.empty());
  }
  // The second name begins with a loopback address but is a different host, so a prefix match
  // would not do. The missing location header shows that the token was not given away.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.nip.example"}) {
    auto r = get("/", {"host: " + host});
    EXPECT_EQ(r.status, 401u) << host;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(r.count("location"), 0u);
  }
  EXPECT_EQ(get("/", {"-host"}).status, 401u);
  // Any "token=" piece serves the index page, even a wrong or empty value.
  for (const char* q : {"/?token=wrong", "/?a=1&token=", "/?token="}) {
    // A foreign host is used on purpose: once the query has a token piece, the host check no
    // longer decides, and the answer is a plain page without the real token.
    auto r = get(q, {"host: evil.example"});
    EXPECT_EQ(r.status, 200u) << q;
    EXPECT_EQ(r.body, "<html>index</html>");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  }
  // The name must be exactly "token". Both tokens= and xtoken= contain it but count as no token,
  // so the request is redirected as usual.
  EXPECT_EQ(get("/?tokens=x").status, 303u);
  EXPECT_EQ(get("/?xtoken=1").status, 303u);
  // The file is read again at each request.
  write_file(site / "index.html", "<html>new</html>");
  EXPECT_EQ(get("/?token=x").body, "<html>new</html>");
  fs::remove(site / "index.html");
  EXPECT_EQ(get("/?token=x").status, 404u);
}

// No dashboard directory is set here. The redirect does not depend on one, but the page it leads
// to is then missing and answers 404.
TEST(ApiOnly, UnknownPathsAre404AndEntryStillRedirects) {
  TestServer srv;
  srv.start();
  auto r = fetch(srv.port, "GET", "/settings");
  EXPECT_EQ(r.status, 404u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(fetch(srv.port, "GET", "/").status, 303u);
  EXPECT_EQ(fetch(srv.port, "GET", "/?token=x").status, 404u);
}

TEST(DashboardEntry, TokenThatIsNoHeaderValueGives500) {
  // Each token holds a control character that a header value cannot carry. The first would
  // otherwise end the location line and start a set-cookie header of its own. The last needs its
  // explicit length of 5, or the string would stop at the NUL.
  for (const std::string& token : {std::string("bad\r\nset-cookie: x=1"), std::string("a\x01b"), std::string("a\x1f"),
                                   std::string("del\x7f"), std::string("nul\0x", 5)}) {
    TestServer srv;
    // The token is replaced before the server starts, so no request is handled with the old one.
    srv.state->auth_token = token;
    srv.start();
    auto r = fetch(srv.port, "GET", "/");
    EXPECT_EQ(r.status, 500u) << token;
    EXPECT_EQ(r.body, "failed to parse header value") << token;
    EXPECT_EQ(r.count("set-cookie"), 0u);
    EXPECT_EQ(r.count("location"), 0u);
  }
}

}  // namespace
}  // namespace vantorel::test
