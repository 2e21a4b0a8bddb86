// The backup, cloud backup, download, restore and purge checks on the agent
// binary, each through its own HTTP API and read back with the real sqlite3,
// gzip and openssl commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "backup_support.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the agent as a separate process for each test and compares its HTTP answers with what is
// found on disk, in its database and in its log. Settings and environment variables are put in
// place before the start, so the agent has them from its first moment. The backups folder is
// derived from the data directory in the agent's environment, which lets a test plant files there
// and list what remains. File names taken from the backup reply then lead to the matching log
// rows, downloads and restores.
fs::path backups_of(RunningAgent& agent) { return fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups"; }

TEST(BackupOnTheAgent, ManualBackupWritesACheckedFileAndItsRecords) {
  RunningAgent agent;
  ASSERT_TRUE(agent.set_config("backup_local_retention", "2"));
  fs::create_directories(backups_of(agent));
  // Their content is not gzip, as pruning has to go by the names alone. The new backup makes four
  // files, so a retention of 2 must drop those of 1 and 2 January.
  for (const char* old : {"vantorel-2020-01-01T00-00-00.db.gz", "vantorel-2020-01-02T00-00-00.db.gz",
                          "vantorel-2020-01-03T00-00-00.db.gz"})
    write_file(backups_of(agent) / old, "old");
  ASSERT_TRUE(agent.start());

  auto r = agent.request("POST", "/api/backup");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json reply = json::parse(r.body);
  // Compares the start of the raw text, because parsing would hide the order of the keys and the
  // spacing. A result of 0 from rfind at position 0 means that the body begins with this prefix.
  EXPECT_EQ(r.body.rfind(R"({"cloud_uploaded":false,"ok":true,"path":")", 0), 0u) << r.body;
  const fs::path path = reply["path"].get<std::string>();
  const std::string name = path.filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(vantorel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.db\.gz)"))) << name;
  EXPECT_EQ(path.parent_path(), backups_of(agent));
  // Ten bytes are the whole fixed part of a gzip header. Comparing them exactly also rules out a
  // stored file name or modification time.
  EXPECT_EQ(head_hex(path, 10), "1f8b08000000000000ff");
  const fs::path plain = agent.dir / "restored-view.db";
  ASSERT_TRUE(gunzip_to(path, plain));
  EXPECT_EQ(shell("sqlite3 " + sh_quote(plain) + " 'PRAGMA integrity_check'").out, "ok\n");

  struct Check {
    std::string sql;
    std::string want;
  };
  // The last six characters of the time are its UTC offset, so this checks the zone without
  // knowing the time. A manual backup must not set last_auto_backup_at, which is why no such row
  // may exist.
  for (const Check& c : std::vector<Check>{
           {"SELECT manual FROM backup_log WHERE filename = '" + name + "'", "1\n"},
           {"SELECT cloud_synced FROM backup_log WHERE filename = '" + name + "'", "0\n"},
           {"SELECT substr(value, -6) FROM config WHERE key = 'last_backup_at'", "+00:00\n"},
           {"SELECT COUNT(*) FROM config WHERE key = 'last_auto_backup_at'", "0\n"},
       })
    EXPECT_EQ(shell("sqlite3 " + sh_quote(agent.db_path()) + " \"" + c.sql + "\"").out, c.want) << c.sql;
  // Retention 2: the new file and the newest old one.
  EXPECT_EQ(names_in(backups_of(agent)), (std::vector<std::string>{"vantorel-2020-01-03T00-00-00.db.gz", name}));

  const json status = agent.get_json("/api/backup");
  ASSERT_EQ(status["backups"].size(), 2u);
  EXPECT_EQ(status["backups"][0]["filename"], name);
  EXPECT_EQ(status["backups"][0]["manual"], true);
  EXPECT_EQ(status["local_retention"], 2);
}

TEST(BackupOnTheAgent, CloudBackupIsSignedWithTheRelayToken) {
  FakeHttpServer relay({.tls = true});
  relay.route("POST", "/api/backup/upload", [](const FakeRequest&) { return FakeResponse::json(201, "{}"); });
  RunningAgent agent;
  // OpenSSL reads this variable for its default certificate file, so the agent can verify the fake
  // relay's certificate. A process gets its environment when it starts, hence the order here.
  agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
  agent.env["VANTOREL_RELAY_URL"] = relay.url();
  agent.env["VANTOREL_RELAY_CODE"] = "RC-1";
  agent.env["VANTOREL_RELAY_TOKEN"] = "AT-secret-token";
  ASSERT_TRUE(agent.set_config("backup_cloud_enabled", "true"));
  ASSERT_TRUE(agent.start());

  auto r = agent.request("POST", "/api/backup");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json reply = json::parse(r.body);
  EXPECT_EQ(reply["cloud_uploaded"], true) << agent.log();
  const fs::path path = reply["path"].get<std::string>();
  const std::string name = path.filename().string();

  auto uploads = relay.requests_to("/api/backup/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const FakeRequest& up = uploads[0];
  // The signature covers the compressed file as uploaded, with the token as the key. With -r,
  // openssl prints the digest before the file name, and a SHA-256 digest is 64 hex characters.
  const std::string hmac = shell("openssl dgst -sha256 -hmac 'AT-secret-token' -r " + sh_quote(path)).out.substr(0, 64);
  struct Expect {
    std::string what, got, want;
  };
  // An absent header or parameter becomes an empty string, so it shows up as a named mismatch and
  // the other rows are still compared.
  for (const Expect& e : std::vector<Expect>{
           {"filename", up.query_param("filename").value_or(""), name},
           {"x-backup-hmac", up.header("x-backup-hmac").value_or(""), hmac},
           {"x-relay-code", up.header("x-relay-code").value_or(""), "RC-1"},
           {"x-agent-token", up.header("x-agent-token").value_or(""), "AT-secret-token"},
           {"content-type", up.header("content-type").value_or(""), "application/gzip"},
           {"content-length", up.header("content-length").value_or(""), std::to_string(fs::file_size(path))},
           {"body", up.body, read_file(path)},
       })
    EXPECT_EQ(e.got, e.want) << e.what;
  EXPECT_EQ(agent.scalar("SELECT cloud_synced FROM backup_log WHERE filename = '" + name + "'"), 1);
  EXPECT_EQ(agent.get_json("/api/backup")["cloud_synced_bytes"], fs::file_size(path));
  // The token is in no log line.
  EXPECT_EQ(agent.log().find("AT-secret-token"), std::string::npos);
}

TEST(BackupOnTheAgent, DownloadAndRestoreAnswers) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  // A backup with two chat messages, then a third written after it.
  auto conn = [&] { return std::move(db::open_db(agent.db_path()).value()); };
  ASSERT_TRUE(conn().exec_batch(
      "INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'a', 'one'), ('twitch', 'b', 'two')"));
  auto made = agent.request("POST", "/api/backup");
  ASSERT_EQ(made.status, 200u) << made.body;
  const fs::path path = json::parse(made.body)["path"].get<std::string>();
  const std::string name = path.filename().string();
  // This row is missing from the backup, so the count tells the two states apart: 3 while the live
  // database is untouched, 2 after a restore.
  ASSERT_TRUE(conn().exec_batch("INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'c', 'x')"));
  // The name passes the filename check, so the restore gets as far as decompression and fails
  // there.
  write_file(backups_of(agent) / "vantorel-not-gzip.db.gz", "this is not gzip");

  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string error;  // empty: a success
  };
  const std::string missing = "vantorel-2001-01-01T00-00-00.db.gz";
  // Three kinds of refusal are told apart: 400 for a name of the wrong form, 404 for a proper name
  // with no file, and 500 for a file that cannot be decompressed. In the paths, %2F and %5C stand
  // for a slash and a backslash. The right prefix and suffix are not enough, as vantorel-..x.db.gz
  // shows.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/backup/download/..%2Fvantorel.db", "", 400, "invalid backup filename"},
           {"GET", "/api/backup/download/notes.gz", "", 400, "invalid backup filename"},
           {"GET", "/api/backup/download/vantorel-a%5Cb.db.gz", "", 400, "invalid backup filename"},
           {"GET", "/api/backup/download/vantorel-a%2Fb.db.gz", "", 400, "invalid backup filename"},
           {"GET", "/api/backup/download/vantorel-..x.db.gz", "", 400, "invalid backup filename"},
           {"GET", "/api/backup/download/" + missing, "", 404, "not found: backup not found: " + missing},
           {"POST", "/api/backup/restore", R"({"filename":"../vantorel.db"})", 400, "invalid backup filename"},
           {"POST", "/api/backup/restore", R"({"filename":"notes.db.gz"})", 400, "invalid backup filename"},
           {"POST", "/api/backup/restore", R"({"filename":"vantorel-a/b.db.gz"})", 400, "invalid backup filename"},
           {"POST", "/api/backup/restore", json{{"filename", missing}}.dump(), 404,
            "not found: backup not found: " + missing},
           {"POST", "/api/backup/restore", R"({"filename":"vantorel-not-gzip.db.gz"})", 500,
            "failed to decompress backup"},
       }) {
    auto r = agent.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.path << " " << c.body;
  }
  // The refused restore changed nothing.
  EXPECT_EQ(shell("sqlite3 " + sh_quote(agent.db_path()) + " 'SELECT COUNT(*) FROM chat_messages'").out, "3\n");

  auto download = agent.request("GET", "/api/backup/download/" + name);
  ASSERT_EQ(download.status, 200u);
  EXPECT_EQ(download.header("content-type"), "application/gzip");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(download.header("content-length"), std::to_string(fs::file_size(path)));
  EXPECT_EQ(download.body, read_file(path));

  auto restored = agent.request("POST", "/api/backup/restore", json{{"filename", name}}.dump());
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(restored.body, R"({"ok":true})");
  // Read by a separate process, so the restored rows are in the database file itself and not just
  // in the agent's view of it.
  EXPECT_EQ(shell("sqlite3 " + sh_quote(agent.db_path()) + " 'SELECT group_concat(message) FROM chat_messages'").out,
            "one,two\n");
  // The agent's own connection sees the restored rows at once.
  const json stats = agent.get_json("/api/housekeeping/stats");
  EXPECT_EQ(stats["tables"][0], (json{{"table", "chat_messages"}, {"row_count", 2}}));
}

TEST(BackupOnTheAgent, PurgeAnswers) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  auto conn = db::open_db(agent.db_path());
  ASSERT_TRUE(conn);
  // One row lies a day beyond the 30-day limit and the other a day within it, so the time the test
  // takes cannot move either across.
  ASSERT_TRUE(conn->exec_batch(
      "INSERT INTO chat_messages (platform, username, message, timestamp) VALUES "
      "('twitch', 'old', 'a', datetime('now', '-31 days')), ('twitch', 'new', 'b', datetime('now', '-29 days'));"));
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // The cases run in order on one database: the repeated purge finds nothing left to delete. Table
  // names are case-sensitive, and the last case, wrong in both fields, shows that the days are
  // checked before the table.
  for (const Case& c : std::vector<Case>{
           {R"({"table":"chat_messages","days":30})", 200, R"({"deleted":1,"ok":true})"},
           {R"({"table":"chat_messages","days":30})", 200, R"({"deleted":0,"ok":true})"},
           {R"({"table":"CLIPS","days":30})", 400, R"({"error":"unknown table: CLIPS"})"},
           {R"({"table":"chat_messages","days":0})", 400, R"({"error":"days must be >= 1"})"},
           {R"({"table":"nope","days":-3})", 400, R"({"error":"days must be >= 1"})"},
       }) {
    auto r = agent.request("POST", "/api/housekeeping/purge", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), 1);
  EXPECT_NE(agent.log().find("housekeeping purge"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::test
