// The HTTP client and the WebSocket client against local fakes: TLS trust
// through SSL_CERT_FILE, bodies, files, limits, handshakes and closes.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat_rig.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"
#include "infra/endpoints.hpp"
#include "infra/http_client.hpp"
#include "infra/websocket.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::ChatRig;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::FakeWsServer;

// A result holds a value whenever the server answered, whatever the status, so callers must check
// ok() as well. The error side is for requests that got no answer, such as a refused connection.
TEST(HttpClient, StatusesAreAnswersAndTransportFailuresAreErrors) {
  FakeHttpServer server;
  server.route("GET", "/missing", [](const FakeRequest&) { return FakeResponse::json(404, R"({"e":1})"); });
  server.route("POST", "/form", [](const FakeRequest& r) { return FakeResponse::text(200, r.body); });
  ChatRig rig;
  http::Client client(rig.pool());
  auto r = rig.run(client.get(server.url() + "/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->header("Content-Type"), "application/json");

  auto form = rig.run(client.post_form(server.url() + "/form", {{"a b", "x&y=z"}, {"c", "é"}}));
  ASSERT_TRUE(form);
  // A space becomes %20 and not a plus sign, the separators & and = are escaped inside values, and
  // é is written as its two UTF-8 bytes C3 and A9.
  EXPECT_EQ(form->body, "a%20b=x%26y%3Dz&c=%C3%A9");
  // The last recorded request is the form post, and decoding it gives the original pair back, so
  // the encoding loses nothing.
  EXPECT_EQ(server.requests().back().form()["a b"], "x&y=z");

  // A port that nothing listens on, so the connection is refused and the client has to report a
  // transport error.
  unsigned short port = test::free_port();
  auto refused = rig.run(client.get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("connect"), std::string::npos) << refused.error().message;

  EXPECT_EQ(http::status_text(403), "403 Forbidden");
  // A code without a known reason phrase still gives readable text with the number in front.
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, FilesLimitsAndMultipart) {
  FakeHttpServer server;
  std::string big(100000, 'x');
  server.route("GET", "/big", [&](const FakeRequest&) { return FakeResponse::text(200, big); });
  // Echoes method, content type and body with bars between them, so one string shows what the
  // client sent. A missing content type leaves an empty middle field.
  server.route("*", "/echo", [](const FakeRequest& r) {
    return FakeResponse::text(200, r.method + "|" + r.header("content-type").value_or("") + "|" + r.body);
  });
  test::TempDir dir;
  ChatRig rig;
  http::Client client(rig.pool());

  http::Request limited;
  limited.url = server.url() + "/big";
  // The body is 100000 bytes, a hundred times the limit. Going over is an error, not a shortened
  // body, so a caller never mistakes a partial reply for a full one.
  limited.max_response_bytes = 1000;
  auto over = rig.run(client.send(limited));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("exceeds 1000 bytes"), std::string::npos);

  http::Request download;
  download.url = server.url() + "/big";
  download.download_to = (dir / "out.bin").string();
  auto saved = rig.run(client.send(download));
  ASSERT_TRUE(saved);
  // A download goes to the file and leaves the body empty, so a caller must not look for the
  // content in both places.
  EXPECT_TRUE(saved->body.empty());
  EXPECT_EQ(test::read_file(dir / "out.bin"), big);
  // After a success only the final name exists, with no partial file left beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin.part"));

  test::write_file(dir / "upload.txt", "file body");
  http::Request put;
  put.method = "PUT";
  put.url = server.url() + "/echo";
  put.body_file = (dir / "upload.txt").string();
  auto echoed = rig.run(client.send(put));
  ASSERT_TRUE(echoed);
  // The empty field between the bars shows that a body taken from a file gets no content type of
  // its own unless the request sets one.
  EXPECT_EQ(echoed->body, "PUT||file body");

  http::Request multi;
  multi.method = "POST";
  multi.url = server.url() + "/echo";
  // One part comes from memory with its type given, the other from a file with no filename given.
  // The sent filename, upload.txt, is then the last component of the path, without the directory.
  multi.multipart = {
      {.name = "meta", .data = "{}", .file_path = {}, .filename = {}, .content_type = "application/json"},
      {.name = "file", .data = {}, .file_path = (dir / "upload.txt").string(), .filename = {}, .content_type = {}}};
  auto parts = rig.run(client.send(multi));
  ASSERT_TRUE(parts);
  EXPECT_NE(parts->body.find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(parts->body.find("name=\"file\"; filename=\"upload.txt\""), std::string::npos);
  EXPECT_NE(parts->body.find("file body"), std::string::npos);

  http::Request cancelled;
  cancelled.url = server.url() + "/big";
  // The flag is already set before the request is sent, so the request must fail although the
  // route exists and would answer.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(rig.run(client.send(cancelled)));
}

// One client serves both halves. It is built while the certificate is still untrusted and succeeds
// once trust is in place, so the trust store must not be fixed when the client is constructed.
TEST(HttpClient, HttpsNeedsTheCertificateInTheTrustStore) {
  FakeHttpServer server({.tls = true});
  server.route("GET", "/", [](const FakeRequest&) { return FakeResponse::text(200, "secure"); });
  ChatRig rig;
  http::Client client(rig.pool());
  auto untrusted = rig.run(client.get(server.url() + "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  test::ScopedCertFile trust(test::shared_test_certificate());
  auto trusted = rig.run(client.get(server.url() + "/"));
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secure");
  auto by_ip = rig.run(client.get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  EXPECT_TRUE(by_ip) << "the certificate names 127.0.0.1 too";
}

TEST(WebSocket, WssVerifiesThePeerAndExchangesMessages) {
  FakeWsServer server({.tls = true});
  ChatRig rig;
  // Without the certificate the attempt must stop in the TLS handshake, before any WebSocket
  // request is made. This has to run before trust is set below.
  auto untrusted = rig.run(ws::Connection::connect(server.url()));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("tls handshake"), std::string::npos) << untrusted.error().message;

  test::ScopedCertFile trust(test::shared_test_certificate());
  auto c = rig.run(ws::Connection::connect(server.url() + "/app/key?protocol=7",
                                           {.headers = {{"Cookie", "a=b"}, {"User-Agent", "test-agent"}}}));
  ASSERT_TRUE(c) << c.error().message;
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target(), "/app/key?protocol=7");
  EXPECT_EQ(conn->header("cookie"), "a=b");
  EXPECT_EQ(conn->header("user-agent"), "test-agent");
  EXPECT_EQ((*c)->handshake_status(), 101);

  ASSERT_TRUE(rig.run((*c)->send_text("hello")));
  EXPECT_EQ(conn->recv(), "hello");
  // The length is passed explicitly because the data starts with a zero byte, at which a plain C
  // string would end and leave an empty message.
  conn->send_binary(std::string("\x00\x01", 2));
  conn->send_text("text back");
  // Messages are read in the order they were sent, and each keeps its kind, so binary and text can
  // be told apart without looking at the data.
  auto bin = rig.run((*c)->read());
  EXPECT_EQ(bin.kind, ws::Incoming::Kind::binary);
  EXPECT_EQ(bin.data, std::string("\x00\x01", 2));
  auto text = rig.run((*c)->read());
  EXPECT_EQ(text.kind, ws::Incoming::Kind::text);
  EXPECT_EQ(text.data, "text back");

  // Codes from 4000 to 4999 are left to applications by the WebSocket protocol. Both the code and
  // the reason must reach the reader unchanged.
  conn->close(4000, "going away");
  auto closed = rig.run((*c)->read());
  EXPECT_EQ(closed.kind, ws::Incoming::Kind::closed);
  ASSERT_TRUE(closed.close);
  EXPECT_EQ(closed.close->code, 4000);
  EXPECT_EQ(closed.close->reason, "going away");
  EXPECT_EQ(rig.run((*c)->read()).kind, ws::Incoming::Kind::closed) << "an end repeats";
  // Sending after the end gives an error result that the caller can check.
  EXPECT_FALSE(rig.run((*c)->send_text("late")));
}

TEST(WebSocket, DropsRejectionsAndClientClose) {
  ChatRig rig;
  {
    FakeWsServer server;
    auto c = rig.run(ws::Connection::connect(server.url()));
    ASSERT_TRUE(c);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // The connection goes away without a close frame. The reader sees an end, but not the closed
    // kind, which is how a caller tells a lost connection from an orderly close.
    conn->drop();
    auto end = rig.run((*c)->read());
    EXPECT_TRUE(end.is_end());
    EXPECT_NE(end.kind, ws::Incoming::Kind::closed);
  }
  {
    FakeWsServer server;
    auto c = rig.run(ws::Connection::connect(server.url()));
    ASSERT_TRUE(c);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // The client starts the close here, and the server must see the connection finish.
    rig.run((*c)->close(1000, "done"));
    EXPECT_TRUE(conn->wait_closed());
  }
  {
    // The server answers the upgrade with an ordinary HTTP status. Connect then fails, and the
    // error carries both the number and its reason phrase.
    FakeWsServer server({.reject_status = 403});
    auto c = rig.run(ws::Connection::connect(server.url()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "websocket handshake: HTTP 403 Forbidden");
  }
  auto bad = rig.run(ws::Connection::connect("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "websocket: unsupported scheme ftp");
  // A close without code or reason is described by a fixed word, so a caller can log it without
  // checking first.
  EXPECT_EQ(ws::describe_close(std::nullopt), "None");
}

TEST(WebSocket, WssChecksTheServerName) {
  // The certificate is trusted and names "localhost" and 127.0.0.1; "127.1"
  // reaches the same server under a name the certificate does not carry.
  FakeWsServer server({.tls = true});
  test::ScopedCertFile trust(test::shared_test_certificate());
  ChatRig rig;
  const std::string port = std::to_string(server.port());
  auto named = rig.run(ws::Connection::connect("wss://localhost:" + port));
  ASSERT_TRUE(named) << named.error().message;
  auto other = rig.run(ws::Connection::connect("wss://127.1:" + port));
  ASSERT_FALSE(other) << "a certificate for other names is refused";
  // Searching from position 0 and expecting 0 is a prefix test. It fixes the failing step and the
  // host name but leaves the TLS library's own wording open.
  EXPECT_EQ(other.error().message.rfind("tls handshake with 127.1: ", 0), 0u) << other.error().message;
  // Only the connection made under the certificate's name counts. The refused one ended in the TLS
  // handshake and never became a WebSocket connection.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(WebSocket, CloseGivesUpOnASilentServer) {
  FakeWsServer server;
  ChatRig rig;
  // The WebSocket layer itself would wait for the close frame as long as the
  // connect limit; the client's own limit for the close is much shorter.
  ws::ConnectOptions options;
  // Far above the 30s bounds used below, so a close that waited for the connect limit would fail
  // the test and not pass slowly.
  options.connect_timeout = 300s;
  auto c = rig.run(ws::Connection::connect(server.url(), options));
  ASSERT_TRUE(c) << c.error().message;
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  conn->go_silent();
  rig.run((*c)->close(1000, "bye"), 30s);
  EXPECT_TRUE(conn->wait_closed(30s)) << "the client closed the socket";
  // After the client has given up, a read reports the end at once and does not wait for the silent
  // server.
  EXPECT_TRUE(rig.run((*c)->read()).is_end());
  EXPECT_FALSE(rig.run((*c)->send_text("late")));
}

TEST(WebSocket, FakeServerCutsAClientThatNeverAnswersItsClose) {
  FakeWsServer server;
  ChatRig rig;
  // With its one-place queue full and the next message waiting for room,
  // the client reads nothing more: the close frame goes unanswered.
  ws::ConnectOptions options;
  // With room for one message, "one" fills the queue and "two" is the message left waiting. With a
  // larger queue the client would go on reading and answer the close.
  options.read_queue = 1;
  auto c = rig.run(ws::Connection::connect(server.url(), options));
  ASSERT_TRUE(c) << c.error().message;
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  conn->send_text("one");
  conn->send_text("two");
  // Taken before the close is sent, so the measured time covers the server's whole waiting limit.
  // The check below allows 100ms less, and the wait above it 10s more.
  const auto start = std::chrono::steady_clock::now();
  conn->close(1000, "bye");
  EXPECT_TRUE(conn->wait_closed(test::kCloseHandshakeLimit + 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, test::kCloseHandshakeLimit - 100ms)
      << "the client did not answer; the time limit cut it";
  // A message already queued can still be read after the connection has been cut.
  EXPECT_EQ(rig.run((*c)->read()).data, "one");
}

TEST(Endpoints, OverridesAndDefaults) {
  EXPECT_EQ(endpoint(Service::twitch_helix), "https://api.twitch.tv");
  {
    // The override replaces the default while the guard lives. Its trailing slash is removed, so a
    // path that begins with a slash can be appended directly.
    test::ScopedEnv env("VANTOREL_ENDPOINT_TWITCH_HELIX", "http://127.0.0.1:1234/");
    EXPECT_EQ(endpoint(Service::twitch_helix), "http://127.0.0.1:1234");
  }
  {
    // A variable that is set but empty counts as unset, and the default applies.
    test::ScopedEnv env("VANTOREL_ENDPOINT_TWITCH_HELIX", "");
    EXPECT_EQ(endpoint(Service::twitch_helix), "https://api.twitch.tv");
  }
  // Runs after both guards have ended, so each service must be back at its default. This holds
  // only if the environment running the tests sets none of these variables.
  for (const auto& s : all_services()) {
    EXPECT_TRUE(s.variable.starts_with("VANTOREL_ENDPOINT_"));
    EXPECT_EQ(endpoint(s.service), s.fallback);
  }
}

}  // namespace
}  // namespace vantorel
