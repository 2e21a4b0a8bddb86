// How many backups the running agent keeps, and which files count: only the
// names it makes itself ("vantorel-<stamp>.db.gz", "-<n>" for a further run
// in the same second), ordered by their stamps; copies the user put in the
// folder and cloud downloads under the relay's names are listed and never
// deleted. One retention for manual and automatic backups, in effect as
// soon as the settings route answers, and refused there unless it is a
// whole number of 0 or more.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/local.hpp"
#include "backup_support.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct KeptBackups : ::testing::Test {
  RunningAgent agent;
  fs::path backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";

  void SetUp() override {
    ASSERT_TRUE(agent.set_config("backup_cloud_enabled", "false"));
    // No automatic backup unless a test asks for one.
    ASSERT_TRUE(agent.set_config("last_auto_backup_at", "2999-01-01T00:00:00+00:00"));
    fs::create_directories(backups);
  }
  // POST /api/backup: the new file's name.
  std::string backup_now() {
    auto r = agent.request("POST", "/api/backup");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("path")) return "";
    EXPECT_EQ(j["ok"], true);
    const fs::path path = j["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(path)) << path;
    return path.filename().string();
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto r = agent.request("GET", "/api/backup");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["backups"].is_array()) return out;
    for (const auto& b : j["backups"]) out.push_back(b["filename"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> own_files() {
    auto all = names_in(backups);
    std::erase_if(all, [](const std::string& n) { return !backup::parse_backup_name(n); });
    return all;
  }
};

// Seven files with the prefix and suffix but not this agent's naming used to
// count as the seven newest, so each new backup was deleted as soon as made.
TEST_F(KeptBackups, ForeignNamesAreListedButNeverCountedOrDeleted) {
  struct Case {
    std::string what;
    std::vector<std::string> planted;
  };
  auto seven = [](const std::string& stem) {
    std::vector<std::string> v;
    for (int i = 1; i <= 7; ++i) v.push_back("vantorel-" + stem + "-" + std::to_string(i) + ".db.gz");
    return v;
  };
  const std::vector<Case> cases = {
      {"copies the user made", seven("manual-copy")},
      {"cloud restores under the relay's names", seven("zz")},
      {"stamps that are no time",
       {"vantorel-2026-99-99T99-99-99.db.gz", "vantorel-9999-12-31T23-59-60.db.gz",
        "vantorel-2026-01-01T00-00-00-01.db.gz", "vantorel-2026-01-01T00-00-00-1.db.gz"}},
  };
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.set_config("backup_local_retention", "2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : names_in(backups)) fs::remove(backups / n);
    for (const auto& n : c.planted) write_file(backups / n, "not ours");
    const std::string first = backup_now(), second = backup_now(), third = backup_now();
    ASSERT_FALSE(third.empty());
    // Two of ours kept, the newest by stamp; every foreign file untouched.
    std::vector<std::string> want = c.planted;
    want.push_back(second);
    want.push_back(third);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(backups), want) << first << " should be the one pruned";
    EXPECT_EQ(listed(), want);
    for (const auto& n : c.planted) EXPECT_EQ(read_file(backups / n), "not ours") << n;
  }
}

TEST_F(KeptBackups, ARetentionOfThirtyKeepsNineManualBackupsAndTheAutomaticOne) {
  agent.env["VANTOREL_BACKUP_FIRST_DELAY_MS"] = "50";
  agent.env["VANTOREL_BACKUP_PERIOD_MS"] = "200";
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.set_config("backup_local_retention", "30"));
  std::vector<std::string> made;
  for (int i = 0; i < 9; ++i) made.push_back(backup_now());
  // Due now: the next check of the automatic task makes one more.
  ASSERT_TRUE(
      db::open_db(agent.db_path())
          ->exec_batch("UPDATE config SET value = '2020-01-01T00:00:00+00:00' WHERE key = 'last_auto_backup_at'"));
  ASSERT_TRUE(agent.poll([&] { return agent.scalar("SELECT COUNT(*) FROM backup_log WHERE manual = 0") == 1; }))
      << agent.log();
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("automatic daily backup completed") != std::string::npos; }));
  const auto automatic = agent.text("SELECT filename FROM backup_log WHERE manual = 0");
  ASSERT_TRUE(automatic);
  made.push_back(*automatic);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(own_files(), made);
  EXPECT_EQ(agent.get_json("/api/backup")["local_retention"], 30);
}

TEST_F(KeptBackups, ARetentionOfZeroKeepsTheNewestAndAnswersWithIt) {
  for (const char* old : {"vantorel-2020-01-01T00-00-00.db.gz", "vantorel-2020-01-02T00-00-00.db.gz"})
    write_file(backups / old, "old");
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.set_config("backup_local_retention", "0"));
  const std::string first = backup_now();
  EXPECT_EQ(names_in(backups), std::vector<std::string>{first});
  const std::string second = backup_now();
  EXPECT_EQ(names_in(backups), std::vector<std::string>{second});
  // Each answered path was a file that stays until a later backup.
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM backup_log WHERE manual = 1"), 2);
  EXPECT_EQ(listed(), std::vector<std::string>{second});
}

TEST_F(KeptBackups, TheSettingsRouteRefusesARetentionThatIsNotAWholeNumber) {
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.set_config("backup_local_retention", "4"));
  for (const std::string bad :
       {"-1", "1.5", "x", "", " 3", "3 ", "1e3", "0x10", "-0", "+", "99999999999999999999999", "٣"}) {
    auto r = agent.request("PUT", "/api/config", json{{"backup_local_retention", bad}}.dump());
    EXPECT_EQ(r.status, 400u) << "'" << bad << "': " << r.body;
    EXPECT_EQ(error_of(r), "backup_local_retention must be a whole number of 0 or more") << bad;
    EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'backup_local_retention'"), "4") << bad;
  }
  // A refused member refuses the whole body: its other members are not stored either.
  auto mixed =
      agent.request("PUT", "/api/config", json{{"backup_local_retention", "-3"}, {"backup_enabled", "false"}}.dump());
  EXPECT_EQ(mixed.status, 400u) << mixed.body;
  EXPECT_NE(agent.text("SELECT value FROM config WHERE key = 'backup_enabled'"), "false");
  for (const std::string good : {"0", "+5", "30"}) {
    auto r = agent.request("PUT", "/api/config", json{{"backup_local_retention", good}}.dump());
    EXPECT_EQ(r.status, 200u) << good << ": " << r.body;
  }
  EXPECT_EQ(agent.get_json("/api/backup")["local_retention"], 30);
}

}  // namespace
}  // namespace vantorel::test
