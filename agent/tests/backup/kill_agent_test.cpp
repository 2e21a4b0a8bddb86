// The agent killed (SIGKILL) in the middle of a backup and of a restore: on
// the next start the database is whole, nothing half-written counts as a
// backup, and every committed row is there as it was before the restore or
// as the backup had it, never lost half-way.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "backup_support.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kMegabytes = 64;

// Waits (tightly, so a short window is not missed) until `cond` holds.
bool wait_tightly(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The largest work file of a backup run in the folder.
std::uintmax_t largest_work_file(const fs::path& dir) {
  std::uintmax_t best = 0;
  for (const auto& n : names_in(dir))
    if (n.starts_with(".vantorel-")) best = std::max(best, size_or_zero(dir / n));
  return best;
}

// Sends a request that the agent will not live to answer, and keeps its
// connection open (reading whatever comes) until `done`.
void send_unanswered(RunningAgent& agent, const std::atomic<bool>& done, const std::string& method,
                     const std::string& target, const std::string& body = {}) {
  Client c(agent.port);
  std::vector<std::string> headers = {"authorization: Bearer " + agent.token};
  if (!body.empty()) headers.push_back("content-type: application/json");
  c.send(request_text(method, target, headers, body));
  while (!done) c.fill(200ms);
}

// SIGKILL; whether the agent is gone.
bool kill_agent(RunningAgent& agent) {
  agent.proc->signal(SIGKILL);
  return agent.proc->wait_exit(20s).has_value();
}

struct KilledAgent : ::testing::Test {
  RunningAgent agent;
  fs::path backups;
  void SetUp() override {
    backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";
    ASSERT_TRUE(agent.set_config("backup_cloud_enabled", "false"));
    fill_agent_database(agent.db_path(), kMegabytes);
    ASSERT_TRUE(agent.start());
  }
};

TEST_F(KilledAgent, DuringABackup) {
  std::atomic<bool> done{false};
  std::thread request([&] { send_unanswered(agent, done, "POST", "/api/backup"); });
  // The copy is well under way.
  const bool copying = wait_tightly([&] { return largest_work_file(backups) > 4u << 20; }, 60s);
  const bool killed = kill_agent(agent);
  done = true;
  request.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(copying) << agent.log();

  EXPECT_EQ(integrity_of(agent.db_path()), "ok");
  for (const auto& n : names_in(backups)) EXPECT_FALSE(n.starts_with("vantorel-")) << n;
  EXPECT_GT(largest_work_file(backups), 0u) << "the killed run left no work file";
  ASSERT_TRUE(agent.start());
  // Gone at the start, before the agent answered anything.
  EXPECT_EQ(names_in(backups), std::vector<std::string>{});
  EXPECT_EQ(agent.get_json("/api/backup")["backups"], json::array());
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM backup_log"), 0);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), kMegabytes * 64);
  // The next backup succeeds.
  auto r = agent.request("POST", "/api/backup");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string name = fs::path(json::parse(r.body)["path"].get<std::string>()).filename().string();
  EXPECT_EQ(names_in(backups), std::vector<std::string>{name});
}

TEST_F(KilledAgent, DuringARestore) {
  auto made = agent.request("POST", "/api/backup");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string name = fs::path(json::parse(made.body)["path"].get<std::string>()).filename().string();
  // Rows committed after the backup: the restore removes them, all or none.
  ASSERT_TRUE(db::open_db(agent.db_path())
                  ->exec_batch("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 500) "
                               "INSERT INTO viewer_snapshots (platform, viewer_count) SELECT 'twitch', n FROM k"));
  const fs::path wal = agent.db_path() + "-wal";
  const auto wal_before = size_or_zero(wal);

  std::atomic<bool> done{false};
  std::thread request([&] {
    send_unanswered(agent, done, "POST", "/api/backup/restore", json{{"filename", name}}.dump());
  });
  // The copy into the live database is writing its pages.
  const bool copying = wait_tightly([&] { return size_or_zero(wal) > wal_before + (8u << 20); }, 60s);
  const bool killed = kill_agent(agent);
  done = true;
  request.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(copying) << agent.log();

  EXPECT_EQ(integrity_of(agent.db_path()), "ok");
  const auto marks = count_rows(agent.db_path(), "viewer_snapshots");
  EXPECT_TRUE(marks == 500 || marks == 0) << marks;
  // 500: the kill came before the copy committed, 0: after it.
  RecordProperty("marks_after_kill", static_cast<int>(marks));
  EXPECT_EQ(count_rows(agent.db_path(), "chat_messages"), kMegabytes * 64);
  ASSERT_TRUE(agent.start());
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), kMegabytes * 64);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM viewer_snapshots"), marks);
  // The half-done restore's copy went at the start, before the first answer.
  const fs::path leftover = fs::path(agent.env["VANTOREL_DATA_DIR"]) / ".vantorel-restore.db.tmp";
  EXPECT_FALSE(fs::exists(leftover));
  // A restore after the restart finishes the job.
  auto again = agent.request("POST", "/api/backup/restore", json{{"filename", name}}.dump());
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM viewer_snapshots"), 0);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages"), kMegabytes * 64);
}

// What killed runs leave, each kind of work file, goes at the start before
// the first answer; files the user put beside them stay.
TEST(StartAfterAKill, WorkFilesOfBackupsAndRestoresGoAndTheUsersFilesStay) {
  RunningAgent agent;
  const fs::path data = agent.env["VANTOREL_DATA_DIR"];
  const fs::path backups = data / "backups";
  ASSERT_TRUE(agent.set_config("backup_enabled", "false"));
  fs::create_directories(backups);
  const std::vector<fs::path> leftovers = {
      backups / ".vantorel-2026-01-01T00-00-00.db.tmp",          // the online copy
      backups / ".vantorel-2026-01-01T00-00-00.db.tmp-journal",  // and its SQLite companions
      backups / ".vantorel-2026-01-01T00-00-00.db.tmp-wal",
      backups / ".vantorel-2026-01-01T00-00-00.db.tmp-shm",
      backups / ".vantorel-2026-01-01T00-00-00-2.db.gz.tmp",  // a half-written gzip stream
      backups / ".vantorel-zz-1.db.part4242-0.gz",            // a cloud download
      data / ".vantorel-restore.db.tmp",                      // a restore's decompressed copy
      data / ".vantorel-restore.db.tmp-journal",
  };
  const std::vector<fs::path> kept = {
      backups / "notes.txt",
      backups / "vantorel-manual-copy-1.db.gz",
      backups / "vantorel-2026-01-01T00-00-00.db.gz",
      backups / ".vantorel-notes",
      backups / "mine.db.tmp",
      data / "restore-notes.tmp",
  };
  for (const auto& p : leftovers) write_file(p, "half");
  for (const auto& p : kept) write_file(p, "the user's");
  ASSERT_TRUE(agent.start());
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "the user's") << p;
  EXPECT_EQ(agent.request("GET", "/api/backup").status, 200u);
}

}  // namespace
}  // namespace vantorel::test
