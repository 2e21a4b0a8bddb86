// Long database work on the agent binary leaves the other requests going:
// a purge of many rows lets a settings write and read in between its
// batches, the agent's writes during a restore wait for its copy instead of
// failing (and the log the copy filled is emptied after it), and backups
// queued together hold no thread of the blocking pool while they wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "backup_support.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LongWritesOnTheAgent, APurgeOfManyRowsLetsRequestsInBetweenItsBatches) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  constexpr std::int64_t kOld = 300000;
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec_batch("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 300000) "
                         "INSERT INTO chat_messages (platform, username, message, timestamp) "
                         "SELECT 'twitch', 'u' || (n % 97), 'old', datetime('now', '-40 days') FROM k;"
                         "INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'u', 'young');"));
  }
  auto old_left = [&] { return agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE message = 'old'").value_or(-1); };

  Response purge;
  std::thread purging(
      [&] { purge = agent.request("POST", "/api/housekeeping/purge", R"({"table":"chat_messages","days":30})"); });
  // Once the purge has begun, a settings write and a read answer while old rows are still there.
  const bool begun = agent.poll([&] { return old_left() < kOld; });
  Response put, get;
  std::int64_t left_after_put = -1, left_after_get = -1;
  if (begun) {
    put = agent.request("PUT", "/api/config", R"({"written_meanwhile":"yes"})");
    left_after_put = old_left();
    get = agent.request("GET", "/api/config");
    left_after_get = old_left();
  }
  purging.join();
  ASSERT_TRUE(begun) << agent.log();
  EXPECT_EQ(put.status, 200u) << put.body;
  ASSERT_EQ(get.status, 200u) << get.body;
  EXPECT_EQ(json::parse(get.body).value("written_meanwhile", ""), "yes");
  EXPECT_GT(left_after_put, 0);
  EXPECT_GT(left_after_get, 0);

  ASSERT_EQ(purge.status, 200u) << purge.body;
  EXPECT_EQ(purge.body, R"({"deleted":300000,"ok":true})");
  EXPECT_EQ(old_left(), 0);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), 1);
  // Batches of at most 10,000 rows.
  const std::string log = agent.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(housekeeping purge table=chat_messages days=30 deleted=300000 batches=(\d+))")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 30);
}

TEST(LongWritesOnTheAgent, WritesDuringARestoreWaitForItAndTheLogIsEmptiedAfter) {
  RunningAgent agent;
  // A write gives up after 1 ms of waiting outside a restore.
  agent.env["VANTOREL_DB_BUSY_TIMEOUT_MS"] = "1";
  fill_agent_database(agent.db_path(), 16);
  ASSERT_TRUE(agent.set_config("backup_enabled", "false"));
  ASSERT_TRUE(agent.start());
  auto made = agent.request("POST", "/api/backup");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string name = fs::path(json::parse(made.body)["path"].get<std::string>()).filename().string();

  std::atomic<bool> restoring{true};
  std::atomic<int> stored{0};
  std::vector<Response> refused;
  std::thread writer([&] {
    for (int i = 0; restoring; ++i) {
      auto r = agent.request("PUT", "/api/config", json{{"written_during_restore", std::to_string(i)}}.dump());
      if (r.status == 200)
        ++stored;
      else
        refused.push_back(r);
    }
  });
  ASSERT_TRUE(agent.poll([&] { return stored > 3 || !restoring; }));
  const int before = stored;
  auto restored = agent.request("POST", "/api/backup/restore", json{{"filename", name}}.dump());
  const int after = stored;
  restoring = false;
  writer.join();
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front().status << " "
                               << refused.front().body;
  EXPECT_GT(after, before);
  // The copy filled the write-ahead log with the whole database; it is emptied.
  const fs::path wal = agent.db_path() + "-wal";
  auto wal_size = [&] { return fs::exists(wal) ? fs::file_size(wal) : 0; };
  EXPECT_TRUE(agent.poll([&] { return wal_size() < (std::uintmax_t{1} << 20); })) << wal_size();
  EXPECT_EQ(integrity_of(agent.db_path()), "ok");
}

TEST(LongWritesOnTheAgent, BackupsQueuedTogetherLeaveTheBlockingPoolToOtherRequests) {
  RunningAgent agent;
  ASSERT_TRUE(agent.set_config("backup_enabled", "false"));
  ASSERT_TRUE(agent.set_config("backup_local_retention", "100"));
  // Each backup takes a while: 16 MiB that hardly compress.
  fill_agent_database(agent.db_path(), 16);
  ASSERT_TRUE(agent.start());
  // More backups than the agent's blocking pool has threads.
  const unsigned count = std::max(4u, std::thread::hardware_concurrency()) + 4;
  std::vector<unsigned> statuses(count);
  std::vector<std::thread> posts;
  for (unsigned i = 0; i < count; ++i)
    posts.emplace_back([&, i] { statuses[i] = agent.request("POST", "/api/backup").status; });
  const fs::path backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";
  auto made = [&] {
    const auto names = names_in(backups);
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".db.gz"); });
  };
  const bool first_running =
      agent.poll([&] { return agent.log().find("starting SQLite online backup") != std::string::npos; });
  // The settings read needs a thread of the pool: it finds one while the
  // backups queue, not once most of them are made.
  auto get = agent.request("GET", "/api/config");
  const auto made_at_get = made();
  for (auto& t : posts) t.join();
  ASSERT_TRUE(first_running) << agent.log();
  EXPECT_EQ(get.status, 200u);
  EXPECT_LE(made_at_get, 2);
  for (unsigned s : statuses) EXPECT_EQ(s, 200u);
  EXPECT_EQ(agent.scalar("SELECT COUNT(DISTINCT filename) FROM backup_log"), count);
}

// The log's frame count and how many of them are in the database file,
// from the shared-memory index (the log-index header and the checkpoint
// information that follows its two copies: mxFrame at byte 16, nBackfill at
// byte 96, in this machine's byte order).
std::optional<std::pair<std::uint32_t, std::uint32_t>> log_frames(const std::string& db_path) {
  std::ifstream shm(db_path + "-shm", std::ios::binary);
  char bytes[100];
  if (!shm.read(bytes, sizeof bytes)) return std::nullopt;
  std::uint32_t frames = 0, backfilled = 0;
  std::memcpy(&frames, bytes + 16, 4);
  std::memcpy(&backfilled, bytes + 96, 4);
  return std::pair{frames, backfilled};
}

TEST(LongWritesOnTheAgent, TheLogTheSharedConnectionFillsIsCheckpointedBesideIt) {
  RunningAgent agent;
  ASSERT_TRUE(agent.start());
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec_batch("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 60000) "
                         "INSERT INTO chat_messages (platform, username, message, timestamp) "
                         "SELECT 'twitch', 'u' || (n % 97), hex(randomblob(100)), datetime('now', '-40 days') FROM k;"
                         "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  // The purge's deletes go through the shared connection, thousands of pages.
  auto purge = agent.request("POST", "/api/housekeeping/purge", R"({"table":"chat_messages","days":30})");
  ASSERT_EQ(purge.status, 200u) << purge.body;
  // Folded into the file by the checkpoint task: all but what came after its
  // last run (less than its thousand pages) is backfilled, or the log
  // started over after it.
  std::pair<std::uint32_t, std::uint32_t> seen{};
  EXPECT_TRUE(agent.poll([&] {
    auto f = log_frames(agent.db_path());
    if (f) seen = *f;
    return f && (f->first < 1000 || f->first - f->second < 1000);
  })) << "frames "
      << seen.first << ", backfilled " << seen.second;
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), 0);
}

}  // namespace
}  // namespace vantorel::test
