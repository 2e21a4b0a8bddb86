/*
 * Checks the agent's log files: how a day's file is named, which names count as logs, which old
 * files are pruned, and how an open log appends and moves to a new file at midnight UTC. The tests
 * work in temporary directories and compare the files on disk with the lines captured from
 * standard error. Where a boundary matters, the time is passed in as a value or an injected clock,
 * so that it can be hit exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "common/test_files.hpp"
#include "logs.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;
using test_files::TempDir;

TEST(AgentLogs, FileNameIsTheUtcDateOfTheClock) {
  // Seconds since the epoch with the expected name. 1709251199 is the last second of 29 February
  // 2024 and 1709251200 the first of 1 March. Day 11016 is a leap day because 2000 is a leap year,
  // while 2100 is not. A negative time gives the epoch's date, not 1969-12-31, and the year may
  // grow to five digits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1709164800, "agent-2024-02-29.log"},
      {1709251200, "agent-2024-03-01.log"},
      {11016LL * 86400, "agent-2000-02-29.log"},
      {47541LL * 86400, "agent-2100-03-01.log"},
      {-5, "agent-1970-01-01.log"},
      {0, "agent-1970-01-01.log"},
      {1709251199, "agent-2024-02-29.log"},
      {253402300800LL, "agent-10000-01-01.log"},
  };
  for (const auto& [seconds, name] : cases) EXPECT_EQ(log_file_name(seconds), name) << seconds;
}

TEST(AgentLogs, OnlyAgentLogNamesAreCandidates) {
  for (const char* yes : {"agent-2024-01-01.log", "agent-.log", "agent-anything.log"})
    EXPECT_TRUE(is_agent_log_name(yes)) << yes;
  // One mismatch each: letter case, text after the extension, another extension, another prefix.
  for (const char* no : {"Agent-2024-01-01.log", "agent-2024-01-01.log.1", "agent-2024-01-01.txt", "server.log"})
    EXPECT_FALSE(is_agent_log_name(no)) << no;
}

// Returns void because ASSERT_FALSE needs that; a failure leaves this helper but not the test that
// called it.
void set_mtime(const fs::path& p, fs::file_time_type t) {
  std::error_code ec;
  fs::last_write_time(p, t, ec);
  ASSERT_FALSE(ec) << p;
}

TEST(AgentLogs, CleanupRemovesOnlyOldAgentLogs) {
  TempDir dir;
  // Read once and handed to the cleanup as well, so that agent-exact.log is exactly seven days
  // old. A second clock reading would make it slightly older and it would be removed.
  const auto now = fs::file_time_type::clock::now();
  const auto day = std::chrono::hours(24);
  enum Kind { file, empty_directory, full_directory, link };
  struct Entry {
    const char* name;
    fs::file_time_type mtime;
    Kind kind;
    bool stays;
  };
  const Entry entries[] = {
      {"agent-2024-01-01.log", now - 8 * day, file, false},
      {"agent-x.log", now - 7 * day - std::chrono::seconds(1), file, false},
      {"agent-exact.log", now - 7 * day, file, true},  // the comparison is strict
      {"agent-recent.log", now - 6 * day, file, true},
      {"agent-future.log", now + day, file, true},
      {"server.log", now - 30 * day, file, true},
      {"agent-2024-01-01.txt", now - 30 * day, file, true},
      // Only regular files are logs: these stay, and nothing is said of them.
      {"agent-dir.log", now - 30 * day, full_directory, true},
      {"agent-empty.log", now - 30 * day, empty_directory, true},
      {"agent-link.log", now - 30 * day, link, true},
  };
  // The link's target: its content is read again at the end to show that the cleanup did not reach
  // through the link.
  test_files::write_file(dir / "target.txt", "kept");
  for (const auto& e : entries) {
    switch (e.kind) {
      case file: test_files::write_file(dir / e.name, "x"); break;
      case empty_directory: fs::create_directories(dir / e.name); break;
      case full_directory: fs::create_directories(dir.path() / e.name / "inside"); break;
      case link: fs::create_symlink(dir / "target.txt", dir / e.name); break;
    }
    // last_write_time follows symbolic links, so setting the link's time would change target.txt
    // instead.
    if (e.kind != link) set_mtime(dir / e.name, e.mtime);
  }
  testing::internal::CaptureStderr();
  cleanup_old_logs(dir.path(), now);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& e : entries) {
    // symlink_status looks at the entry itself; plain exists would follow the link and answer for
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), e.stays) << e.name;
    // Ties message to deletion in both directions: a removed file must be named, a kept one must
    // not be.
    EXPECT_EQ(err.find("[logging] removing old log: " + std::string(e.name) + "\n") != std::string::npos, !e.stays)
        << e.name << " in " << err;
  }
  EXPECT_EQ(test_files::read_file(dir / "target.txt"), "kept");
}

TEST(AgentLogs, CleanupOfAMissingDirectorySaysNothing) {
  TempDir dir;
  testing::internal::CaptureStderr();
  cleanup_old_logs(dir / "missing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AgentLogs, SetupCreatesTheDirectoryAndAppends) {
  TempDir dir;
  // None of the three levels exists yet, so the setup has to create the parents too.
  const fs::path logs = dir / "state" / "vantorel" / "logs";
  testing::internal::CaptureStderr();
  auto first = setup_log_file(logs);
  ASSERT_TRUE(first);
  first->append("one\n");
  // Dropped before the second setup, which must then add to the existing file; truncating it would
  // lose "one".
  first.reset();
  auto second = setup_log_file(logs);
  ASSERT_TRUE(second);
  second->append("two\n");
  second.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path file = logs / log_file_name(now);
  EXPECT_EQ(test_files::read_file(file), "one\ntwo\n");
  EXPECT_NE(err.find("[logging] writing to " + file.string() + "\n"), std::string::npos) << err;
}

// A shell that runs for days writes each line into the file of its UTC day
// and prunes the old logs when a new day begins.
TEST(AgentLogs, TheFileFollowsTheDateWhileTheShellRuns) {
  TempDir dir;
  const std::int64_t day1 = 1709164800;  // 2024-02-29
  // Shared with the lambda below, so that writing through the pointer moves the log's time
  // forward.
  auto clock = std::make_shared<std::int64_t>(day1 + 3600);
  const fs::path stale = dir / "agent-2020-01-01.log";
  test_files::write_file(stale, "old");
  set_mtime(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  testing::internal::CaptureStderr();
  // The setup sees 01:00 UTC on 29 February 2024 and opens that day's file.
  auto log = setup_log_file(dir.path(), [clock] { return *clock; });
  ASSERT_TRUE(log);
  log->append("first day\n");
  EXPECT_TRUE(fs::exists(stale));  // the start does not prune: the shell's start-up does
  *clock = day1 + 86399;
  // 86399 seconds into the day is 23:59:59, so the line still belongs to the first file; one
  // second later the date changes.
  log->append("still the first day\n");
  *clock = day1 + 86400;
  log->append("second day\n");
  *clock = day1 + 86400 * 3 + 5;
  // Three days on from 29 February is 3 March: the name comes from the clock, not from counting
  // one day onward.
  log->append("fourth day\n");
  const std::string err = testing::internal::GetCapturedStderr();
  // The log is still open here, so appended lines must reach the file without waiting for it to be
  // closed.
  EXPECT_EQ(test_files::read_file(dir / "agent-2024-02-29.log"), "first day\nstill the first day\n");
  EXPECT_EQ(test_files::read_file(dir / "agent-2024-03-01.log"), "second day\n");
  EXPECT_EQ(test_files::read_file(dir / "agent-2024-03-03.log"), "fourth day\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_NE(err.find("[logging] removing old log: agent-2020-01-01.log\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[logging] writing to " + (dir / "agent-2024-03-01.log").string() + "\n"), std::string::npos)
      << err;
}

TEST(AgentLogs, SetupReportsADirectoryThatCannotBeMade) {
  TempDir dir;
  test_files::write_file(dir / "file", "x");
  testing::internal::CaptureStderr();
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's permissions.
  EXPECT_FALSE(setup_log_file(dir / "file" / "logs"));
  // rfind with position 0 is a prefix test; the system's error text after it is left unchecked.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[logging] failed to create log dir: ", 0), 0u);
}

}  // namespace
}  // namespace vantorel::shell
