// What a restore of the agent binary takes: only a database of its own
// schema, only as large as its header says and the disk can spare, only a
// regular file of the backups folder, and a cloud backup under any name the
// download route serves. Fixtures are the agent's own backup, decompressed,
// changed with the sqlite3 command and compressed again; every refusal
// leaves the live database and the folders as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup_support.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/running_agent.hpp"
#include "infra/http_client.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNotOurs = "backup is not a database of this agent";
constexpr const char* kTooLarge = "backup is larger than this machine can restore";

struct RestoreChecks : ::testing::Test {
  FakeRelay relay;
  RunningAgent agent;
  fs::path data, backups;
  fs::path plain;                             // the agent's backup with 150 chat messages, decompressed
  std::string good;                           // its file name in the backups folder
  std::string schema;                         // the live schema before the refusals
  static constexpr std::int64_t kLive = 151;  // chat messages in the live database

  void SetUp() override {
    for (auto& [k, v] : relay.agent_env()) agent.env[k] = v;
    data = agent.env["VANTOREL_DATA_DIR"];
    backups = data / "backups";
    // No automatic backup of its own while the test looks at the folder.
    ASSERT_TRUE(agent.set_config("backup_enabled", "false"));
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(db::open_db(agent.db_path())
                    ->exec_batch("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 150) "
                                 "INSERT INTO chat_messages (platform, username, message) "
                                 "SELECT 'twitch', 'viewer' || n, 'message ' || n FROM k"));
    auto made = agent.request("POST", "/api/backup");
    ASSERT_EQ(made.status, 200u) << made.body;
    const fs::path path = json::parse(made.body)["path"].get<std::string>();
    good = path.filename().string();
    plain = agent.dir / "agent-backup.db";
    ASSERT_TRUE(gunzip_to(path, plain));
    ASSERT_TRUE(db::open_db(agent.db_path())
                    ->exec_batch("INSERT INTO chat_messages (platform, username, message) "
                                 "VALUES ('twitch', 'late', 'after the backup')"));
    schema = live_schema();
  }

  // The agent's backup changed by `sql` (run by the sqlite3 command) and
  // compressed into the backups folder as `name`; its bytes.
  std::string fixture(const std::string& name, const std::string& sql) {
    const fs::path work = agent.dir / (name + ".db");
    fs::copy_file(plain, work, fs::copy_options::overwrite_existing);
    const fs::path script = agent.dir / (name + ".sql");
    write_file(script, sql + "\n");
    auto altered = shell("sqlite3 " + sh_quote(work) + " < " + sh_quote(script) + " 2>&1");
    EXPECT_EQ(altered.status, 0) << altered.out;
    return compress(work, name);
  }
  // `db` compressed by the gzip command into the backups folder as `name`.
  std::string compress(const fs::path& db, const std::string& name) {
    EXPECT_EQ(shell("gzip -c " + sh_quote(db) + " > " + sh_quote(backups / name)).status, 0);
    return read_file(backups / name);
  }

  std::string live_schema() {
    return agent
        .text(
            "SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) "
            "FROM (SELECT * FROM sqlite_master ORDER BY name)")
        .value_or("(unreadable)");
  }

  // The live database and the folders after a refusal: the same rows, the
  // same schema, no work file.
  void expect_nothing_changed(const std::string& what) {
    EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), kLive) << what;
    EXPECT_EQ(live_schema(), schema) << what;
    for (const auto& n : names_in(data)) EXPECT_FALSE(n.starts_with(".vantorel-restore")) << what << ": " << n;
    for (const auto& n : names_in(backups)) EXPECT_NE(n.front(), '.') << what << ": " << n;
  }

  // The backup downloads the relay received (its link and any upload aside).
  std::vector<FakeRequest> downloads() const {
    std::vector<FakeRequest> out;
    for (auto& q : relay.requests())
      if (q.path.starts_with("/api/backup/download/")) out.push_back(std::move(q));
    return out;
  }

  Response restore(const std::string& name) {
    return agent.request("POST", "/api/backup/restore", json{{"filename", name}}.dump());
  }
};

TEST_F(RestoreChecks, BackupsThatAreNotTheAgentsOwnAreRefusedAndChangeNothing) {
  struct Case {
    std::string what, sql;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"trigger", "CREATE TRIGGER wipe AFTER INSERT ON keyword_rules BEGIN DELETE FROM chat_messages; END;"},
           {"view", "CREATE VIEW recent AS SELECT * FROM chat_messages;"},
           {"extra index", "CREATE INDEX idx_chat_message ON chat_messages(message);"},
           {"an index of the agent's name on other columns",
            "DROP INDEX idx_chat_platform; CREATE INDEX idx_chat_platform ON chat_messages(message);"},
           {"extra table", "CREATE TABLE extra (x);"},
           {"extra column", "ALTER TABLE clips ADD COLUMN extra TEXT;"},
           {"a table dropped and re-made as a view",
            "DROP TABLE stream_topics; CREATE VIEW stream_topics AS SELECT 1 AS id;"},
           {"the same columns with a cascading reference",
            "DROP TABLE stream_notes; CREATE TABLE stream_notes (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_id "
            "INTEGER REFERENCES streams(id) ON DELETE CASCADE, timestamp TEXT NOT NULL DEFAULT (datetime('now')), "
            "stream_seconds REAL NOT NULL, label TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'manual');"},
           {"a column every version has missing", "ALTER TABLE chat_messages DROP COLUMN badges;"},
           {"user_version 9999", "PRAGMA user_version = 9999;"},
       }) {
    const std::string name = "vantorel-refused-" + std::to_string(++n) + ".db.gz";
    fixture(name, c.sql);
    auto r = restore(name);
    EXPECT_EQ(r.status, 400u) << c.what << ": " << r.body;
    EXPECT_EQ(error_of(r), kNotOurs) << c.what;
    expect_nothing_changed(c.what);
  }
  // The write that the trigger waited for deletes nothing.
  auto rule = agent.request("POST", "/api/keyword-rules", R"({"pattern":"HYPE"})");
  EXPECT_EQ(rule.status, 200u) << rule.body;
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), kLive);
}

TEST_F(RestoreChecks, DecompressionStopsAtTheStatedSizeAndAtTheSpareDisk) {
  // The agent's backup followed by 64 MiB of zeros: its header states the
  // size of the database alone.
  const fs::path bomb = agent.dir / "bomb.db";
  fs::copy_file(plain, bomb);
  ASSERT_EQ(shell("head -c 67108864 /dev/zero >> " + sh_quote(bomb)).status, 0);
  compress(bomb, "vantorel-bomb.db.gz");
  // A header stating 65536 x (2^32 - 1) bytes: more than this disk can spare.
  std::string bytes = read_file(plain);
  bytes.replace(16, 2, std::string("\x00\x01", 2));
  bytes.replace(28, 4, "\xff\xff\xff\xff");
  const fs::path huge = agent.dir / "huge.db";
  write_file(huge, bytes);
  compress(huge, "vantorel-huge.db.gz");

  for (const std::string name : {"vantorel-bomb.db.gz", "vantorel-huge.db.gz"}) {
    auto r = restore(name);
    EXPECT_EQ(r.status, 400u) << name << ": " << r.body;
    EXPECT_EQ(error_of(r), kTooLarge) << name;
    expect_nothing_changed(name);
  }
}

TEST_F(RestoreChecks, OlderAndLargerBackupsOfTheAgentAreRestored) {
  // An older version's file: no stream_topics table and none of its
  // indexes, no column that later versions added to clips, audio_rules and
  // backup_log; a clip and a changed audio rule of its own.
  fixture("vantorel-older.db.gz",
          "DROP TABLE stream_topics; ALTER TABLE clips DROP COLUMN cloud_subtitle_url; "
          "ALTER TABLE audio_rules DROP COLUMN clip_pre_s; ALTER TABLE backup_log DROP COLUMN manual; "
          "INSERT INTO clips (recording_path, start_seconds, end_seconds, trigger_type, label) "
          "VALUES ('/rec/old.mkv', 1, 4, 'keyword', 'from the old version'); "
          "UPDATE audio_rules SET spike_threshold = 7.5;");
  auto r = restore("vantorel-older.db.gz");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Its rows are kept, and it has what the start-up gives an older file.
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), 150);
  EXPECT_EQ(agent.text("SELECT label FROM clips WHERE recording_path = '/rec/old.mkv'"), "from the old version");
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('stream_topics', 'idx_topics_stream')"), 2);
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"clips", "cloud_subtitle_url"}, {"audio_rules", "clip_pre_s"}, {"backup_log", "manual"}}) {
    EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'"), 1)
        << table << "." << column;
  }
  EXPECT_EQ(agent.scalar("SELECT clip_pre_s FROM audio_rules"), 10);
  // The running agent reads and writes the upgraded tables through its own
  // connection.
  const json audio = agent.get_json("/api/audio-rules");
  ASSERT_TRUE(audio.is_array() && audio.size() == 1) << audio;
  EXPECT_EQ(audio[0].value("spike_threshold", 0.0), 7.5);
  EXPECT_EQ(audio[0].value("clip_pre_s", 0), 10);
  auto made = agent.request("POST", "/api/backup");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string made_name = fs::path(json::parse(made.body)["path"].get<std::string>()).filename().string();
  EXPECT_EQ(agent.scalar("SELECT manual FROM backup_log WHERE filename = '" + made_name + "'"), 1);

  // A backup about 40 MiB larger than the live database, as on a new machine.
  fixture("vantorel-larger.db.gz",
          "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 2560) "
          "INSERT INTO chat_messages (platform, username, message) SELECT 'twitch', 'big', hex(randomblob(8192)) "
          "FROM k;");
  ASSERT_LT(fs::file_size(agent.db_path()) * 4, fs::file_size(agent.dir / "vantorel-larger.db.gz.db"));
  r = restore("vantorel-larger.db.gz");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), 150 + 2560);
  EXPECT_EQ(shell("sqlite3 " + sh_quote(agent.db_path()) + " 'PRAGMA integrity_check'").out, "ok\n");
}

TEST_F(RestoreChecks, ABackupThatTheUpgradeCannotTakeChangesNothing) {
  // An older file without the unique index of the social accounts, holding
  // two accounts of one platform: the index cannot be made over them.
  fixture("vantorel-twice.db.gz",
          "DROP INDEX idx_social_accounts_platform; ALTER TABLE clips DROP COLUMN cloud_url; "
          "INSERT INTO social_accounts (platform, access_token_enc, access_token_nonce) "
          "VALUES ('youtube', x'01', x'02'), ('youtube', x'03', x'04');");
  auto r = restore("vantorel-twice.db.gz");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(error_of(r), "backup cannot be upgraded to this agent's schema");
  expect_nothing_changed("duplicate accounts");
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM social_accounts"), 0);
  // The agent goes on with its own database.
  auto rule = agent.request("POST", "/api/keyword-rules", R"({"pattern":"STILL HERE"})");
  EXPECT_EQ(rule.status, 200u) << rule.body;
}

TEST_F(RestoreChecks, LinksInTheBackupsFolderAreNeitherServedNorRestored) {
  // One link to the secret key, one to the agent's own good backup.
  fs::create_symlink(data / "keyfile", backups / "vantorel-link.db.gz");
  fs::create_symlink(backups / good, backups / "vantorel-alias.db.gz");
  const std::string key = read_file(data / "keyfile");
  ASSERT_FALSE(key.empty());
  for (const std::string name : {"vantorel-link.db.gz", "vantorel-alias.db.gz"}) {
    auto download = agent.request("GET", "/api/backup/download/" + name);
    EXPECT_EQ(download.status, 404u) << name;
    EXPECT_EQ(error_of(download), "not found: backup not found: " + name);
    EXPECT_EQ(download.body.find(key), std::string::npos) << name;
    auto r = restore(name);
    EXPECT_EQ(r.status, 404u) << name << ": " << r.body;
    EXPECT_EQ(error_of(r), "not found: backup not found: " + name);
    expect_nothing_changed(name);
  }
  // The file the alias names is served and restored by its own name.
  EXPECT_EQ(agent.request("GET", "/api/backup/download/" + good).status, 200u);
}

TEST_F(RestoreChecks, CloudRestoreSendsTheNameAsOneSegmentAndChecksWhatComes) {
  const std::string good_bytes = read_file(backups / good);
  const std::string trigger_bytes =
      fixture("vantorel-trigger.db.gz",
              "CREATE TRIGGER wipe AFTER INSERT ON keyword_rules BEGIN DELETE FROM chat_messages; END;");
  fs::remove(backups / "vantorel-trigger.db.gz");
  relay.set_fallback([&](const FakeRequest& q) {
    if (!q.path.starts_with("/api/backup/download/")) return FakeResponse::json(404, "{}");
    const bool hostile = q.path.ends_with("trigger.db.gz");
    return FakeResponse{200, hostile ? trigger_bytes : good_bytes, {{"Content-Type", "application/gzip"}}};
  });

  // A hostile backup from the relay: refused, and the local file of that name stays.
  write_file(backups / "vantorel-trigger.db.gz", "the local copy");
  auto r = agent.request("POST", "/api/backup/cloud-restore", R"({"filename":"vantorel-trigger.db.gz"})");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(error_of(r), kNotOurs);
  EXPECT_EQ(read_file(backups / "vantorel-trigger.db.gz"), "the local copy");
  expect_nothing_changed("cloud trigger");

  // Names the download route serves travel percent-encoded as one segment.
  for (const std::string name : {"vantorel-a#b.db.gz", "vantorel-a?b=c.db.gz", "vantorel-100%.db.gz"}) {
    relay.clear_requests();
    r = agent.request("POST", "/api/backup/cloud-restore", json{{"filename", name}}.dump());
    EXPECT_EQ(r.status, 200u) << name << ": " << r.body;
    const auto seen = downloads();
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].target, "/api/backup/download/" + http::url_encode(name));
    EXPECT_EQ(read_file(backups / name), good_bytes) << name;
    EXPECT_EQ(agent.request("GET", "/api/backup/download/" + http::url_encode(name)).body, good_bytes) << name;
  }

  // A name the download route refuses is refused here too, before the relay.
  relay.clear_requests();
  for (const std::string& name : {std::string("vantorel-a\tb.db.gz"), std::string("vantorel-a\x7f.db.gz")}) {
    EXPECT_EQ(agent.request("GET", "/api/backup/download/" + http::url_encode(name)).status, 400u);
    r = agent.request("POST", "/api/backup/cloud-restore", json{{"filename", name}}.dump());
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(error_of(r), "invalid backup filename");
  }
  EXPECT_TRUE(downloads().empty());
}

}  // namespace
}  // namespace vantorel::test
