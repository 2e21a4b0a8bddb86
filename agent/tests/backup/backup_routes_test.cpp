// The backup, restore and housekeeping routes on a real HTTP server with a
// real database file, and a fake relay (TLS, trusted through SSL_CERT_FILE)
// for the cloud restore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backup/local.hpp"
#include "backup_support.hpp"
#include "db/settings.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own relay and agent server, with requests going over HTTP and a separate
// database connection used to prepare or check rows. The server is not running after construction,
// so a test can first set paired, relay_suffix and the relay's routes, then call start(). Members
// are destroyed in reverse order, which takes the server down before the relay it talks to and the
// certificate it trusts.
struct BackupRoutes : ::testing::Test {
  ScopedCertFile trust{shared_test_certificate()};
  FakeHttpServer relay{{.tls = true}};
  std::unique_ptr<TestServer> srv;
  std::string relay_suffix;
  // Read once, inside start(); changing it later has no effect on a running server.
  bool paired = true;

  // The lambda takes copies of the URL and the flag, so it does not depend on this fixture or on
  // locals of start(). When paired is false it returns early and all three relay fields keep their
  // defaults.
  void start() {
    ServerSetup setup;
    const std::string url = relay.url() + relay_suffix;
    const bool pair = paired;
    setup.configure = [url, pair](Config& c) {
      if (!pair) return;
      c.relay_url = url;
      c.relay_code = "CODE-1";
      c.relay_token = "relay-token";
    };
    srv = std::make_unique<TestServer>(std::move(setup));
    srv->start();
  }
  fs::path data() const { return current_config(*srv->state)->data_dir; }
  fs::path backups() const { return data() / "backups"; }
  // Opens a fresh connection on each call, so a test sees the database file as it is at that
  // moment, even after a restore. Settings written this way bypass the settings route and need
  // reload_settings() before the server is asked about them.
  db::Db conn() const { return std::move(db::open_db(srv->state->db_path).value()); }
  Response call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::string> headers = {bearer()};
    if (!body.empty()) headers.push_back("content-type: application/json");
    return fetch(srv->port, method, target, headers, body);
  }
  json status() { return json::parse(call("GET", "/api/backup").body); }
  // A setting stored through the settings route: in effect once it answers.
  void set_setting(const std::string& key, const std::string& value) {
    // The nested braces build an object with one member, such as {"backup_cloud_enabled":"true"}.
    // A failed ASSERT leaves only this helper; the calling test carries on.
    auto r = call("PUT", "/api/config", json{{key, value}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  // A backup of the live database, made by the route.
  fs::path backup_now() {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. If the route
    // fails and the reply has no path, get<std::string>() throws and ends the test there.
    auto r = call("POST", "/api/backup");
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body)["path"].get<std::string>();
  }
};

TEST_F(BackupRoutes, StatusDefaultsWithNothingConfigured) {
  start();
  // Rows are removed behind the server's back, so the reload after it is what makes the defaults
  // apply.
  ASSERT_TRUE(conn().exec_batch("DELETE FROM config"));
  test::reload_settings(*srv->state);
  auto r = call("GET", "/api/backup");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"backup_enabled":true,"backups":[],"cloud_destination":"vantorel","cloud_enabled":false,)"
                    R"("cloud_synced_bytes":0,"last_backup_at":null,"local_retention":7,"local_total_bytes":0})");
  // Asking for the status must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(BackupRoutes, SettingsAreReadStrictly) {
  start();
  struct Case {
    std::string key, value;
    std::string member;
    // Held as json so that one column can carry a number, a boolean or a string, compared with its
    // type.
    json want;
  };
  // Rows as they are stored: a retention the settings route now refuses may
  // still sit in a database written before, and counts as 7.
  for (const Case& c : std::vector<Case>{
           {"backup_local_retention", "abc", "local_retention", 7},
           {"backup_local_retention", "-1", "local_retention", 7},
           {"backup_local_retention", "", "local_retention", 7},
           {"backup_local_retention", "+5", "local_retention", 5},
           {"backup_local_retention", "99999999999999999999999", "local_retention", 7},
           {"backup_enabled", "TRUE", "backup_enabled", false},
           {"backup_enabled", "true", "backup_enabled", true},
           {"backup_cloud_enabled", "1", "cloud_enabled", false},
           {"backup_cloud_destination", "", "cloud_destination", ""},
       }) {
    // Rows from earlier cases stay in the database, which is harmless because each case checks
    // only the member its own key controls. The cases show that "+5" parses as 5 while text,
    // negative, empty and overflowing retentions give 7, that only the exact "true" switches a
    // flag on, and that an empty destination stays empty instead of becoming the default.
    db::Db stored = conn();
    ASSERT_TRUE(db::set_config_value(stored, {{c.key, c.value}}));
    test::reload_settings(*srv->state);
    EXPECT_EQ(status()[c.member], c.want) << c.key << "=" << c.value;
  }
}

TEST_F(BackupRoutes, ListingFiltersOrdersByTimeAndFillsTheFlags) {
  start();
  fs::create_directories(backups());
  struct File {
    std::string name;
    std::string bytes;
    std::time_t mtime;
  };
  // The times disagree with the names on purpose: newest first gives 3000, 2000, 1000, an order
  // that sorting by name would not produce. The last three files have the newest time, so they
  // would head the list if the name filter let them through.
  const std::vector<File> files = {{"vantorel-2026-01-01T00-00-00.db.gz", "aaaa", 3000},
                                   {"vantorel-2026-01-02T00-00-00.db.gz", "bb", 1000},
                                   {"vantorel-copy.db.gz", "c", 2000},
                                   {"notes.txt", "x", 4000},
                                   {".vantorel-2026-01-03T00-00-00.db.tmp", "x", 4000},
                                   {"vantorel-x.db", "x", 4000}};
  for (const auto& f : files) {
    write_file(backups() / f.name, f.bytes);
    // The entries are access time and modification time, in that order. The half second shows that
    // fractions survive: 3000.5 seconds after the epoch is 00:50:00.500Z. This has to follow
    // write_file, since writing sets the modification time again.
    timespec times[2] = {{f.mtime, 0}, {f.mtime, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (backups() / f.name).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(
      conn().exec_batch("INSERT INTO backup_log (filename, cloud_synced, manual) VALUES "
                        "('vantorel-2026-01-01T00-00-00.db.gz', 1, 0), ('vantorel-2026-01-02T00-00-00.db.gz', 0, 1), "
                        "('vantorel-gone.db.gz', 1, 1)"));
  const json s = status();
  EXPECT_EQ(s["backups"], json::parse(R"([
    {"cloud_synced":true,"created_at":"1970-01-01T00:50:00.500Z","filename":"vantorel-2026-01-01T00-00-00.db.gz","manual":false,"size_bytes":4},
    {"cloud_synced":false,"created_at":"1970-01-01T00:33:20.500Z","filename":"vantorel-copy.db.gz","manual":false,"size_bytes":1},
    {"cloud_synced":false,"created_at":"1970-01-01T00:16:40.500Z","filename":"vantorel-2026-01-02T00-00-00.db.gz","manual":true,"size_bytes":2}
  ])"));
  // 4 + 1 + 2 bytes from the listed files. The synced total counts only the 4-byte one; the log
  // row for vantorel-gone.db.gz has no file and adds nothing.
  EXPECT_EQ(s["local_total_bytes"], 7);
  EXPECT_EQ(s["cloud_synced_bytes"], 4);
}

TEST_F(BackupRoutes, AFolderThatCannotBeListedIsAnError) {
  start();
  // A regular file at the folder's path makes both listing and creating the directory fail,
  // without relying on permissions.
  write_file(backups(), "a file where the folder should be");
  auto r = call("GET", "/api/backup");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"failed to read backups directory"})");
  auto made = call("POST", "/api/backup");
  EXPECT_EQ(made.status, 500u);
  EXPECT_EQ(made.body, R"({"error":"failed to create backups directory"})");
}

TEST_F(BackupRoutes, CloudBackupWithoutRelayStillSucceeds) {
  paired = false;
  start();
  set_setting("backup_cloud_enabled", "true");
  auto r = call("POST", "/api/backup");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["cloud_uploaded"], false);
  // The upload is not even tried without a pairing, as opposed to being tried and failing.
  EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(BackupRoutes, RefusedCloudUploadLeavesTheBackupUnsynced) {
  // The relay answers but refuses, so the local backup has to succeed with a 200 and merely report
  // cloud_uploaded as false.
  relay.route("POST", "/api/backup/upload", [](const FakeRequest&) { return FakeResponse::text(413, "too big"); });
  start();
  set_setting("backup_cloud_enabled", "true");
  auto r = call("POST", "/api/backup");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["cloud_uploaded"], false);
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT SUM(cloud_synced) FROM backup_log").value(), 0);
}

TEST_F(BackupRoutes, CloudRestoreChecksTheDownloadBeforeItReplacesAnything) {
  // Leaves the configured relay URL ending in two slashes, which the path check near the end of
  // this test depends on.
  relay_suffix = "//";
  start();
  // The relay holds a good backup (two chat messages) and a broken one, both
  // under names that local backups also have.
  ASSERT_TRUE(
      conn().exec_batch("INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'a', 'one'), "
                        "('twitch', 'b', 'two');"));
  // Taken while the table holds two messages. A third is added further down, so the count tells
  // whether the restore took effect.
  const fs::path made = backup_now();
  const std::string good_bytes = read_file(made);
  const std::string good = "vantorel-2030-01-01T00-00-00.db.gz", broken = "vantorel-2030-01-02T00-00-00.db.gz";
  // The planted texts differ from what the relay serves, so reading a file back shows whether the
  // download replaced it.
  write_file(backups() / good, "the local copy of the good one");
  write_file(backups() / broken, "the local copy of the broken one");
  // good_bytes is captured by reference, so this route may only be requested while the test body
  // is still running.
  relay.route("GET", "/api/backup/download/" + good, [&](const FakeRequest&) {
    return FakeResponse{200, good_bytes, {{"Content-Type", "application/gzip"}}};
  });
  relay.route("GET", "/api/backup/download/" + broken,
              [](const FakeRequest&) { return FakeResponse::text(200, "not gzip at all"); });
  relay.route("GET", "/api/backup/download/vantorel-none.db.gz",
              [](const FakeRequest&) { return FakeResponse::json(404, R"({"error":"no such backup"})"); });
  ASSERT_TRUE(
      conn().exec_batch("INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'c', 'after')"));

  // A broken download fails its checks: the local file of that name stays.
  auto r = call("POST", "/api/backup/cloud-restore", json{{"filename", broken}}.dump());
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"failed to decompress backup"})");
  EXPECT_EQ(read_file(backups() / broken), "the local copy of the broken one");

  r = call("POST", "/api/backup/cloud-restore", R"({"filename":"vantorel-none.db.gz"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            (json{{"error", R"(relay returned 404 Not Found downloading backup: {"error":"no such backup"})"}}.dump()));
  // A refused download must not leave an empty or partial file under the requested name.
  EXPECT_FALSE(fs::exists(backups() / "vantorel-none.db.gz"));

  r = call("POST", "/api/backup/cloud-restore", json{{"filename", good}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(read_file(backups() / good), good_bytes);
  // Three messages were live before the restore and the backup holds two, so 2 proves that the
  // database content was replaced.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT COUNT(*) FROM chat_messages").value(), 2);

  // Each download went to the URL without its trailing slashes, with both headers.
  for (const auto& q : relay.requests()) {
    // rfind with position 0 looks for a match at the very start only, so this is a prefix test. A
    // path built with the slashes kept would begin with "///api" and fail it.
    EXPECT_EQ(q.path.rfind("/api/backup/download/vantorel-", 0), 0u) << q.path;
    EXPECT_EQ(q.header("x-relay-code"), "CODE-1");
    EXPECT_EQ(q.header("x-agent-token"), "relay-token");
  }
  // No work file is left, and the fetched file is listed as neither synced nor manual.
  for (const auto& n : names_in(backups())) EXPECT_NE(n.front(), '.') << n;
  // Without this flag the loop would pass quietly if the restored file were missing from the
  // listing.
  bool listed = false;
  // Kept in a named variable because looping directly over status()["backups"] could leave the
  // loop with a reference into a destroyed temporary.
  const json listing = status();
  for (const auto& b : listing["backups"])
    if (b["filename"] == good) {
      listed = true;
      EXPECT_EQ(b["cloud_synced"], false);
      EXPECT_EQ(b["manual"], false);
    }
  EXPECT_TRUE(listed) << listing.dump();
}

TEST_F(BackupRoutes, CloudRestoreNeedsTheWholePairing) {
  relay_suffix = "";
  ServerSetup setup;
  const std::string url = relay.url();
  // start() is bypassed because it fills all three relay fields or none; here the token alone is
  // left out, and that must count as not paired.
  setup.configure = [url](Config& c) {
    c.relay_url = url;
    c.relay_code = "CODE-1";
  };
  srv = std::make_unique<TestServer>(std::move(setup));
  srv->start();
  auto r = call("POST", "/api/backup/cloud-restore", R"({"filename":"vantorel-a.db.gz"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, (json{{"error", "relay not configured — pair first"}}.dump()));
  // The pairing is still incomplete, yet the answer is about the name, so the filename is checked
  // before the pairing.
  r = call("POST", "/api/backup/cloud-restore", R"({"filename":"../x.db.gz"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"invalid backup filename"})");
  EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(BackupRoutes, HousekeepingStatsCountRowsAndLiveClipFiles) {
  start();
  const fs::path clip = srv->dir / "clip.mp4";
  // Of the four clip rows inserted below, this is the only one given a file here. The row count
  // therefore comes to 4, while the disk figures cover one clip of 1234 bytes.
  write_file(clip, std::string(1234, 'v'));
  ASSERT_TRUE(
      conn().execute("INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type) VALUES "
                     "('r', ?1, 0, 1, 'manual'), ('r', ?2, 0, 1, 'manual')",
                     clip.string(), (srv->dir / "gone.mp4").string()));
  ASSERT_TRUE(conn().exec_batch(
      "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, deleted_at) VALUES "
      "('r', 'x', 0, 1, 'manual', datetime('now', '-100 days')), ('r', 'y', 0, 1, 'manual', datetime('now'));"
      "INSERT INTO events (platform, event_type, username, display_name) VALUES ('twitch', 'follow', 'u', 'U');"));
  auto r = call("GET", "/api/housekeeping/stats");
  ASSERT_EQ(r.status, 200u);
  const json s = json::parse(r.body);
  // Only the start of the body is compared, since the file size that follows varies; it is checked
  // separately against the real file.
  EXPECT_EQ(r.body.rfind(R"({"tables":[{"table":"chat_messages","row_count":0},{"table":"clips","row_count":4},)"
                         R"({"table":"events","row_count":1},{"table":"transcriptions","row_count":0},)"
                         R"({"table":"viewer_snapshots","row_count":0}],"file_size_bytes":)",
                         0),
            0u)
      << r.body;
  EXPECT_EQ(s["file_size_bytes"], fs::file_size(srv->state->db_path));
  EXPECT_EQ(s["clip_disk"], (json{{"clip_count", 1}, {"total_bytes", 1234}}));

  // Only the clip deleted more than 90 days ago goes.
  r = call("POST", "/api/housekeeping/purge", R"({"table":"clips","days":90})");
  EXPECT_EQ(r.body, R"({"deleted":1,"ok":true})");
  // The row deleted 100 days ago goes. The one deleted just now and the two that were never marked
  // as deleted remain: 4 - 1 = 3.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT COUNT(*) FROM clips").value(), 3);
  // A day count reaching before year 0 deletes nothing and fails nothing.
  for (const char* table : {"chat_messages", "events", "transcriptions", "viewer_snapshots", "clips"}) {
    // The number still fits a signed 64-bit integer, so it is the date arithmetic that is put to
    // the test, not the parsing. One event and three clips are still stored, so a cutoff that
    // wrapped around could show up as a non-zero count.
    r = call("POST", "/api/housekeeping/purge", json{{"table", table}, {"days", 4000000000000000000LL}}.dump());
    EXPECT_EQ(r.body, R"({"deleted":0,"ok":true})") << table;
  }
}

}  // namespace
}  // namespace vantorel::test
