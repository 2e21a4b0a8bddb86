// The upload of one backup file to the relay: its refusals before anything
// is sent, its signature, and the relay's answers.
#include <gtest/gtest.h>

#include "backup/cloud.hpp"
#include "backup_support.hpp"
#include "coro_runner.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: the certificate is set up before the relay starts and outlives
// it, and the path of the file is built from the folder declared above it.
struct CloudUpload : ::testing::Test {
  ScopedCertFile trust{shared_test_certificate()};
  FakeHttpServer relay{{.tls = true}};
  TempDir dir;
  fs::path file = dir / "vantorel-2026-01-01T00-00-00.db.gz";
  void SetUp() override { write_file(file, "gzip bytes of a backup"); }

  // Runs the upload coroutine to its end and returns its result. The lambda refers to the
  // parameters and the local result, so both must live until run_coro returns.
  Status upload(std::string url, std::string code, std::string token, fs::path path) {
    asio::thread_pool pool(2);
    Status out;
    run_coro(
        [&](asio::any_io_executor) -> awaitable<void> {
          out = co_await backup::upload_backup_to_relay(pool, url, code, token, path);
        },
        3, &pool);
    return out;
  }
};

TEST_F(CloudUpload, RefusalsAndAnswers) {
  // The relay code of the request chooses the answer, so one route serves all the rows below.
  relay.route("POST", "/api/backup/upload", [](const FakeRequest& r) {
    if (r.header("x-relay-code") == "refused") return FakeResponse::text(500, "disk full");
    if (r.header("x-relay-code") == "odd") return FakeResponse::text(599, "");
    return FakeResponse::json(201, "{}");
  });
  struct Case {
    std::string url, code, token;
    fs::path path;
    std::string error;  // empty: success
    bool sent;
  };
  // The address on port 1 passes the checks of its arguments and fails at the connection, so the
  // relay counts no request. Status 599 has no standard reason phrase, and its empty body leaves
  // the message ending in a colon and a space.
  for (const Case& c : std::vector<Case>{
           {"", "C", "T", file, "relay not configured (missing URL or code)", false},
           {relay.url(), "", "T", file, "relay not configured (missing URL or code)", false},
           {relay.url(), "C", "T", dir / "missing.db.gz", "failed to stat backup file", false},
           {relay.url(), "refused", "T", file, "relay backup upload failed (500 Internal Server Error): disk full",
            true},
           {relay.url(), "odd", "T", file, "relay backup upload failed (599 <unknown status code>): ", true},
           {"https://127.0.0.1:1", "C", "T", file, "failed to send backup upload request", false},
           {relay.url(), "C", "", file, "", true},
       }) {
    // Makes the count below that of this row alone.
    relay.clear_requests();
    auto r = upload(c.url, c.code, c.token, c.path);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.url << " " << c.code;
    EXPECT_EQ(relay.request_count(), c.sent ? 1u : 0u) << c.code;
  }
  // The empty token is sent empty, and the signature is the HMAC under no key bytes.
  auto last = relay.requests().back();
  // The last row is the one with the empty token, so its request is the one kept here.
  EXPECT_EQ(last.header("x-agent-token"), "");
  // With -r openssl prints the digest first; a SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(last.header("x-backup-hmac"),
            shell("openssl dgst -sha256 -hmac '' -r " + sh_quote(file)).out.substr(0, 64));
}

TEST_F(CloudUpload, TheSignatureFollowsEveryByte) {
  relay.route("POST", "/api/backup/upload", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  // A file larger than one read, and a key longer than the hash block.
  std::string bytes(3 << 20, 'a');
  write_file(file, bytes);
  // SHA-256 works on blocks of 64 bytes, and HMAC hashes a longer key down first; 100 characters
  // take that path.
  const std::string token(100, 'k');
  ASSERT_TRUE(upload(relay.url(), "C", token, file));
  // The length stays the same, so only the content can change the signature.
  bytes[12345] = 'b';
  write_file(file, bytes);
  ASSERT_TRUE(upload(relay.url(), "C", token, file));
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].header("x-backup-hmac"), seen[1].header("x-backup-hmac"));
  // Only the second request can be compared with openssl, since the file now holds the changed
  // bytes.
  EXPECT_EQ(seen[1].header("x-backup-hmac"),
            shell("openssl dgst -sha256 -hmac '" + token + "' -r " + sh_quote(file)).out.substr(0, 64));
  EXPECT_EQ(seen[1].body_size, bytes.size());
  // The relay is given the bare file name, without its folder.
  EXPECT_EQ(seen[1].query_param("filename"), file.filename().string());
}

}  // namespace
}  // namespace vantorel::test
