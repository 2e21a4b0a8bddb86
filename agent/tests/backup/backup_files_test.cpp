// Local backups and restores on real SQLite files: the copy under a steady
// write load, the gzip form checked by the real gzip command, names,
// retention, and restores that never lose what the live database held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "backup/gzip.hpp"
#include "backup/jobs.hpp"
#include "backup/local.hpp"
#include "backup/restore.hpp"
#include "backup/task.hpp"
#include "backup_support.hpp"
#include "coro_runner.hpp"
#include "db/db_test_util.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct BackupFiles : ::testing::Test {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path db = data / "vantorel.db";
  fs::path backups = data / "backups";
  void SetUp() override { fs::create_directories(data); }
};

TEST_F(BackupFiles, CopyUnderSteadyWritesIsCompleteAndChecked) {
  make_filled_database(db, 8);
  ASSERT_TRUE(db::open_db(db)->exec_batch("CREATE TABLE ticks (id INTEGER PRIMARY KEY, at INTEGER)"));

  // Another connection commits about 1,000 rows a second all through the backup.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};
  std::thread writer([&] {
    auto conn = db::open_db(db);
    ASSERT_TRUE(conn);
    while (!stop) {
      if (conn->execute("INSERT INTO ticks (at) VALUES (?1)", committed.load())) ++committed;
      std::this_thread::sleep_for(1ms);
    }
  });
  while (committed < 50) std::this_thread::sleep_for(1ms);
  const std::int64_t before = committed;
  // A pause after every step leaves the writer room to commit between steps
  // however loaded the machine is.
  backup::BackupPacing pacing;
  pacing.slice = 0ms;
  auto made = backup::create_local_backup(db, data, pacing);
  const std::int64_t after = committed;
  stop = true;
  writer.join();
  ASSERT_TRUE(made) << made.error().message;
  // The writes kept restarting the step-wise copy; it finished in one step.
  EXPECT_TRUE(made->one_step);
  EXPECT_GE(made->restarts, 3);

  EXPECT_EQ(head_hex(made->path, 10), "1f8b08000000000000ff");
  const fs::path plain = dir / "plain.db";
  ASSERT_TRUE(gunzip_to(made->path, plain));
  EXPECT_EQ(integrity_of(plain), "ok");
  EXPECT_EQ(count_rows(plain, "filler"), 8 * 64);
  const std::int64_t ticks = count_rows(plain, "ticks");
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
  // Only the backup itself is left in the folder.
  EXPECT_EQ(names_in(backups), std::vector<std::string>{made->path.filename().string()});
}

TEST_F(BackupFiles, QuietDatabaseIsCopiedStepByStepUnderAUtcName) {
  make_filled_database(db, 2);
  // Whatever the machine's zone, the stamp is UTC.
  ScopedEnv zone("TZ", "Pacific/Kiritimati");
  ::tzset();
  const auto started = std::chrono::system_clock::now();
  auto made = backup::create_local_backup(db, data);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->one_step);
  EXPECT_EQ(made->restarts, 0);
  const std::string name = made->path.filename().string();
  // A run of this process in the same second before it gives it a number.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(vantorel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-[1-9]\d*)?\.db\.gz)")))
      << name;
  const auto stamp = backup::parse_backup_name(name);
  ASSERT_TRUE(stamp) << name;
  EXPECT_GE(stamp->stamp, backup::backup_stamp(started));
  EXPECT_LE(stamp->stamp, backup::backup_stamp(std::chrono::system_clock::now()));
  EXPECT_EQ(made->size_bytes, fs::file_size(made->path));
}

// Jobs started together, on a blocking pool of two threads: they take turns
// under the lock of backups, each with a name of its own, and those waiting
// for the lock hold no thread of the pool, so other blocking work runs while
// they queue (it finds at most the first backup made: 16 MiB that do not
// compress keep the first job busy well past the probe, even on a loaded
// machine).
TEST_F(BackupFiles, JobsInOneSecondTakeTurnsAndDistinctSortedNamesHoldingNoPoolThreadWhileQueued) {
  make_filled_database(db, 16);
  asio::thread_pool pool(2);
  std::vector<std::string> names;
  std::size_t made_when_other_work_ran = 0;
  run_coro(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        AsyncMutex runs(ex);
        Signal finished(ex);
        int done = 0;
        constexpr int kJobs = 4;
        for (int i = 0; i < kJobs; ++i)
          asio::co_spawn(
              ex,
              [&]() -> awaitable<void> {
                auto made = co_await backup::run_backup_job(runs, pool, db, data, 10);
                names.push_back(made ? made->path.filename().string() : "failed: " + made.error().message);
                ++done;
                finished.wake();
              },
              asio::detached);
        co_await sleep_for(100ms);  // the first job runs, the others queue
        made_when_other_work_ran = co_await blocking(pool, [&] {
          // Finished backups only: the running one's work files sit beside them.
          auto all = names_in(backups);
          return static_cast<std::size_t>(std::ranges::count_if(all, backup::is_valid_backup_name));
        });
        while (done < kJobs) co_await finished.wait();
      },
      3, &pool);
  EXPECT_LE(made_when_other_work_ran, 1u);
  // In the order they were made, their stamps (and run numbers within one second) rise.
  for (std::size_t i = 1; i < names.size(); ++i) {
    const auto before = backup::parse_backup_name(names[i - 1]), after = backup::parse_backup_name(names[i]);
    ASSERT_TRUE(before && after) << names[i - 1] << " " << names[i];
    EXPECT_LT(*before, *after) << names[i - 1] << " " << names[i];
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(backups), names);
  ASSERT_EQ(names.size(), 4u);
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);
  for (const auto& n : names) EXPECT_TRUE(backup::is_valid_backup_name(n)) << n;
}

TEST_F(BackupFiles, PruneKeepsTheNewestStampsAndNeverTouchesOtherNames) {
  struct Case {
    std::uint64_t keep;
    std::vector<std::string> left;
  };
  // In stamp order; the run numbers of one second count as numbers (10 after 9).
  const std::vector<std::string> five = {"vantorel-2026-01-01T00-00-00.db.gz", "vantorel-2026-01-02T00-00-00.db.gz",
                                         "vantorel-2026-01-02T00-00-00-9.db.gz",
                                         "vantorel-2026-01-02T00-00-00-10.db.gz", "vantorel-2026-01-04T00-00-00.db.gz"};
  // Names with the prefix and the suffix that this agent never makes: a
  // copy the user put there, cloud downloads under the relay's names, a
  // stamp that is no time or whose run number is not one the agent writes.
  const std::vector<std::string> others = {".vantorel-2026-01-05T00-00-00.db.tmp",
                                           "notes.txt",
                                           "vantorel-x.db",
                                           "vantorel-copy.db.gz",
                                           "vantorel-manual-copy-3.db.gz",
                                           "vantorel-zz-1.db.gz",
                                           "vantorel-2026-13-01T00-00-00.db.gz",
                                           "vantorel-2026-02-30T00-00-00.db.gz",
                                           "vantorel-2026-01-01T24-00-00.db.gz",
                                           "vantorel-2026-01-01T00-00-00-1.db.gz",
                                           "vantorel-2026-01-01T00-00-00-02.db.gz",
                                           "vantorel-2026-01-01T00-00-00-.db.gz",
                                           "vantorel-2026-01-01T00-00-00-x.db.gz",
                                           "vantorel-2026-01-01T00-00-00.db.gz.db.gz",
                                           "vantorel-2999-01-01T00-00-00 .db.gz"};
  for (const Case& c :
       std::vector<Case>{{3, {five[2], five[3], five[4]}}, {5, five}, {9, five}, {1, {five[4]}}, {0, {five[4]}}}) {
    fs::remove_all(backups);
    fs::create_directories(backups);
    for (const auto& n : five) write_file(backups / n, "x");
    for (const auto& n : others) write_file(backups / n, "x");
    ASSERT_TRUE(backup::prune_local_backups(data, c.keep));
    std::vector<std::string> want = c.left;
    want.insert(want.end(), others.begin(), others.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(backups), want) << "keep " << c.keep;
  }
  fs::remove_all(backups);
  EXPECT_TRUE(backup::prune_local_backups(data, 1));  // no folder: nothing to do
  EXPECT_FALSE(fs::exists(backups));
}

TEST_F(BackupFiles, BackupAndPruneLeavesTheKeptCount) {
  make_filled_database(db, 1);
  fs::create_directories(backups);
  for (const char* old : {"vantorel-2020-01-01T00-00-00.db.gz", "vantorel-2020-01-02T00-00-00.db.gz",
                          "vantorel-2020-01-03T00-00-00.db.gz"})
    write_file(backups / old, "old");
  auto made = backup::backup_and_prune(db, data, 2);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(names_in(backups),
            (std::vector<std::string>{"vantorel-2020-01-03T00-00-00.db.gz", made->path.filename().string()}));
}

// The file a run has just made stays, even when a stamp in the folder is
// later than its own (a clock set back, a file from another machine), and
// a retention of 0 keeps it alone.
TEST_F(BackupFiles, ARunNeverPrunesTheFileItMade) {
  make_filled_database(db, 1);
  for (std::uint64_t keep : {0, 1}) {
    fs::remove_all(backups);
    fs::create_directories(backups);
    for (const char* other : {"vantorel-2020-01-01T00-00-00.db.gz", "vantorel-2999-01-01T00-00-00.db.gz"})
      write_file(backups / other, "other");
    write_file(backups / "vantorel-manual-copy-1.db.gz", "the user's");
    auto made = backup::backup_and_prune(db, data, keep);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(names_in(backups),
              (std::vector<std::string>{made->path.filename().string(), "vantorel-manual-copy-1.db.gz"}))
        << "keep " << keep;
  }
}

TEST_F(BackupFiles, WorkFilesOfAKilledRunNeverCountAndGoAtTheNextRun) {
  make_filled_database(db, 1);
  fs::create_directories(backups);
  write_file(backups / ".vantorel-2020-01-01T00-00-00.db.tmp", "half a copy");
  write_file(backups / ".vantorel-2020-01-01T00-00-00.db.gz.tmp", "half a gzip");
  auto listed = backup::list_local_backups(backups);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto made = backup::create_local_backup(db, data);
  ASSERT_TRUE(made);
  EXPECT_EQ(names_in(backups), std::vector<std::string>{made->path.filename().string()});
}

TEST_F(BackupFiles, ADamagedSourceFailsItsCheckAndLeavesNothing) {
  make_filled_database(db, 1);
  {
    auto conn = db::open_db(db);
    ASSERT_TRUE(conn->exec_batch("CREATE INDEX filler_payload ON filler(payload); PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  // Scrambles the middle of the last page (an index page) in place.
  const auto size = fs::file_size(db);
  {
    std::FILE* f = std::fopen(db.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, static_cast<long>(size - 4096 + 100), SEEK_SET);
    const std::string junk(3000, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto made = backup::create_local_backup(db, data);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message.rfind("backup integrity check failed: ", 0), 0u) << made.error().message;
  EXPECT_TRUE(names_in(backups).empty());
}

// ---------------------------------------------------------------------------
// Restores

// The messages of an agent database: 3 in the backup, 4 in the live database.
constexpr const char* kChat = "chat_messages";

struct Restores : BackupFiles {
  fs::path good;  // a backup of the agent's database with 3 chat messages
  void SetUp() override {
    BackupFiles::SetUp();
    auto conn = db::init_database(db);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(
        conn->exec_batch("INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'a', 'one'), "
                         "('twitch', 'b', 'two'), ('twitch', 'c', 'three');"));
    auto made = backup::create_local_backup(db, data);
    ASSERT_TRUE(made);
    good = made->path;
    ASSERT_TRUE(conn->exec_batch(
        "INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'd', 'after the backup');"));
  }
  // The good backup decompressed, changed by `change` (its bytes in, the
  // bytes to compress out), as a new gzip file.
  fs::path variant(const std::string& name, const std::function<std::string(std::string)>& change) {
    const fs::path plain = dir / (name + ".db");
    EXPECT_TRUE(gunzip_to(good, plain));
    write_file(plain, change(read_file(plain)));
    const fs::path gz = dir / (name + ".db.gz");
    EXPECT_EQ(shell("gzip -c " + sh_quote(plain) + " > " + sh_quote(gz)).status, 0);
    return gz;
  }
  // No work file of a restore is left beside the database.
  void expect_no_work_files() {
    for (const auto& n : names_in(data)) EXPECT_FALSE(n.starts_with(".vantorel-restore")) << n;
  }
};

TEST_F(Restores, OpenConnectionsSeeTheRestoreAndNothingWrittenAfterIsLost) {
  // A connection opened before the restore, as the agent's shared one is.
  auto early = db::open_db(db);
  ASSERT_TRUE(early);
  ASSERT_EQ(early->query_value<std::int64_t>("SELECT COUNT(*) FROM chat_messages").value(), 4);
  ASSERT_TRUE(backup::restore_backup_file(good, db));
  EXPECT_EQ(early->query_value<std::int64_t>("SELECT COUNT(*) FROM chat_messages").value(), 3);
  // What it writes now lands in the live database.
  ASSERT_TRUE(early->execute(
      "INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'e', 'after the restore')"));
  early = fail("closed");
  EXPECT_EQ(count_rows(db, kChat), 4);
  EXPECT_EQ(integrity_of(db), "ok");
  expect_no_work_files();
}

TEST_F(Restores, BadBackupsLeaveTheLiveDatabaseAsItWas) {
  const fs::path not_gzip = dir / "not-gzip.db.gz";
  write_file(not_gzip, "plain text, not gzip");
  const fs::path not_db = dir / "not-db.db.gz";
  ASSERT_EQ(
      shell("printf 'hello, not a database at all, but longer than a header block' | gzip -c > " + sh_quote(not_db))
          .status,
      0);
  const fs::path truncated = dir / "truncated.db.gz";
  const std::string whole = read_file(good);
  write_file(truncated, whole.substr(0, whole.size() - 20));
  // A damaged database inside a sound gzip stream.
  const fs::path plain = dir / "plain.db";
  ASSERT_TRUE(gunzip_to(good, plain));
  {
    // The cell pointers of the page that holds the chat messages.
    const auto root = db::open_db(plain)->query_value<std::int64_t>(
        "SELECT rootpage FROM sqlite_master WHERE name = 'chat_messages'");
    ASSERT_TRUE(root && *root);
    std::FILE* f = std::fopen(plain.c_str(), "r+b");
    std::fseek(f, static_cast<long>((**root - 1) * 4096 + 8), SEEK_SET);
    const std::string junk(200, '\xee');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  const fs::path damaged = dir / "damaged.db.gz";
  ASSERT_EQ(shell("gzip -c " + sh_quote(plain) + " > " + sh_quote(damaged)).status, 0);

  // An agent database that holds less than its header states.
  const fs::path cut = variant("cut", [](std::string bytes) { return bytes.substr(0, bytes.size() - 4096); });
  // The same file followed by zeros: a header that states a small size.
  const fs::path padded = variant("padded", [](std::string bytes) { return bytes + std::string(4 << 20, '\0'); });
  // A header stating 65536 x 2^32-1 bytes, more than any disk here holds.
  const fs::path huge = variant("huge", [](std::string bytes) {
    bytes.replace(16, 2, std::string("\x00\x01", 2));
    bytes.replace(28, 4, "\xff\xff\xff\xff");
    return bytes;
  });
  // A sound database with a trigger the agent does not make.
  const fs::path plain_trigger = dir / "trigger.db";
  ASSERT_TRUE(gunzip_to(good, plain_trigger));
  ASSERT_TRUE(db::open_db(plain_trigger)
                  ->exec_batch("CREATE TRIGGER wipe AFTER INSERT ON keyword_rules BEGIN DELETE FROM chat_messages; "
                               "END; PRAGMA wal_checkpoint(TRUNCATE);"));
  const fs::path trigger = dir / "trigger.db.gz";
  ASSERT_EQ(shell("gzip -c " + sh_quote(plain_trigger) + " > " + sh_quote(trigger)).status, 0);
  // A link to the good backup: a backup is never read through a link.
  const fs::path link = dir / "link.db.gz";
  fs::create_symlink(good, link);

  constexpr const char* kNotOurs = "backup is not a database of this agent";
  constexpr const char* kTooLarge = "backup is larger than this machine can restore";
  struct Case {
    fs::path file;
    std::string message;  // the whole message, or its beginning when it ends in ": "
    ErrorKind kind = ErrorKind::Internal;
  };
  for (const Case& c : std::vector<Case>{{not_gzip, "failed to decompress backup"},
                                         {truncated, "failed to decompress backup"},
                                         {not_db, kNotOurs, ErrorKind::BadInput},
                                         {damaged, "restored backup integrity check failed: "},
                                         {dir / "missing.db.gz", "failed to decompress backup"},
                                         {link, "failed to decompress backup"},
                                         {cut, kNotOurs, ErrorKind::BadInput},
                                         {padded, kTooLarge, ErrorKind::BadInput},
                                         {huge, kTooLarge, ErrorKind::BadInput},
                                         {trigger, kNotOurs, ErrorKind::BadInput}}) {
    auto r = backup::restore_backup_file(c.file, db);
    ASSERT_FALSE(r) << c.file;
    if (c.message.ends_with(": "))
      EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message) << c.file;
    EXPECT_EQ(r.error().kind, c.kind) << c.file;
    EXPECT_EQ(count_rows(db, kChat), 4) << c.file;
    expect_no_work_files();
  }
  EXPECT_EQ(integrity_of(db), "ok");
  // The good backup itself still restores.
  ASSERT_TRUE(backup::restore_backup_file(good, db));
  EXPECT_EQ(count_rows(db, kChat), 3);
}

// A writer that gives up after 1 ms outside a restore keeps writing all
// through one: its writes wait for the copy. The copy went through the
// write-ahead log, which is emptied once it committed.
TEST_F(BackupFiles, WritesDuringARestoreWaitForTheCopyAndTheLogIsEmptiedAfter) {
  fill_agent_database(db, 16);
  auto made = backup::create_local_backup(db, data);
  ASSERT_TRUE(made) << made.error().message;
  ScopedBusyWaits waits({.timeout = 1ms, .during_long_write = 60s});
  // In use all through, as the agent's shared connection is: the log is not
  // removed by the last connection closing.
  auto keeper = db::open_db(db);
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(keeper->query_value<std::int64_t>("SELECT COUNT(*) FROM streams"));
  std::atomic<bool> restoring{true};
  std::atomic<int> written{0}, failed{0};
  std::mutex m;
  std::string first_failure;
  std::thread writer([&] {
    auto conn = db::open_db(db);
    ASSERT_TRUE(conn);
    while (restoring) {
      if (auto n = conn->execute("INSERT INTO streams (title) VALUES ('during the restore')")) {
        ++written;
      } else if (failed++ == 0) {
        std::lock_guard lk(m);
        first_failure = n.error().message;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  while (written < 5 && failed == 0) std::this_thread::sleep_for(1ms);
  const int before = written;
  auto restored = backup::restore_backup_file(made->path, db);
  const int after = written;
  const fs::path wal = db.string() + "-wal";
  const std::uintmax_t wal_size = fs::exists(wal) ? fs::file_size(wal) : 0;
  restoring = false;
  writer.join();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(failed, 0) << "the first: " << first_failure;
  EXPECT_GT(after, before);
  EXPECT_EQ(keeper->query_value<std::int64_t>("SELECT COUNT(*) FROM chat_messages").value_or(0), 16 * 64);
  EXPECT_LT(wal_size, std::uintmax_t{1} << 20);
  EXPECT_GT(fs::file_size(db), std::uintmax_t{16} << 20);
  EXPECT_EQ(integrity_of(db), "ok");
}

TEST_F(Restores, RefusalAfterTheChecksStopsBeforeTheLiveDatabase) {
  auto r = backup::restore_backup_file(good, db, [] { return Status(fail("not now")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not now");
  EXPECT_EQ(count_rows(db, kChat), 4);
  expect_no_work_files();
}

// ---------------------------------------------------------------------------
// Decompression under a limit

struct Gunzip : BackupFiles {
  fs::path out = dir / "out";
  // `bytes` compressed by the real gzip command.
  fs::path gz_of(const std::string& name, const std::string& bytes) {
    const fs::path plain = dir / name;
    write_file(plain, bytes);
    EXPECT_EQ(shell("gzip -c " + sh_quote(plain) + " > " + sh_quote(plain.string() + ".gz")).status, 0);
    return plain.string() + ".gz";
  }
  std::uintmax_t out_size() {
    std::error_code ec;
    const auto n = fs::file_size(out, ec);
    return ec ? 0 : n;
  }
};

TEST_F(Gunzip, TheLimitIsDecidedOnTheHeadAndNothingPastItIsWritten) {
  using Step = backup::GunzipFailure::Step;
  // Several MiB, so that the output comes in more than one piece.
  const std::string payload = "HEAD-0123456789" + std::string(5 << 20, 'z');
  const fs::path gz = gz_of("payload", payload);
  struct Case {
    std::string what;
    std::optional<std::uint64_t> limit;  // what limit_of answers
    std::optional<Step> failure;
  };
  for (const Case& c : std::vector<Case>{
           {"exactly the size", payload.size(), std::nullopt},
           {"one byte short", payload.size() - 1, Step::over_limit},
           {"nothing", 0, Step::over_limit},
           {"the head refused", std::nullopt, Step::refused},
       }) {
    std::string seen;
    const backup::OutputLimit limit{15, [&](std::string_view head) {
                                      seen = head;
                                      return c.limit;
                                    }};
    auto r = backup::gunzip_file(gz.string(), out.string(), limit);
    EXPECT_EQ(seen, payload.substr(0, 15)) << c.what;
    if (!c.failure) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().cause;
      EXPECT_EQ(*r, payload.size());
      EXPECT_EQ(read_file(out), payload);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().step, *c.failure) << c.what;
    EXPECT_LE(out_size(), c.limit.value_or(0)) << c.what;
  }

  // An output shorter than the head is decided on whole, at the end.
  std::string seen = "(not asked)";
  const backup::OutputLimit limit{100, [&](std::string_view head) -> std::optional<std::uint64_t> {
                                    seen = head;
                                    return 100;
                                  }};
  auto r = backup::gunzip_file(gz_of("tiny", "tiny").string(), out.string(), limit);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ(seen, "tiny");
  EXPECT_EQ(read_file(out), "tiny");
}

TEST_F(Gunzip, ReadsARegularFileOnlyAndNeverWritesThroughALink) {
  using Step = backup::GunzipFailure::Step;
  const fs::path gz = gz_of("payload", "some bytes");
  const fs::path link = dir / "link.gz";
  fs::create_symlink(gz, link);
  const fs::path fifo = dir / "fifo.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.gz";
  fs::create_directories(folder);
  for (const fs::path& input : {link, fifo, folder}) {
    auto r = backup::gunzip_file(input.string(), out.string());
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().step, Step::open_input) << input;
  }
  // The output's name is a link to another file: that file stays as it was.
  const fs::path victim = dir / "victim";
  write_file(victim, "keep me");
  fs::create_symlink(victim, out);
  auto r = backup::gunzip_file(gz.string(), out.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::create_output);
  EXPECT_EQ(read_file(victim), "keep me");
}

// ---------------------------------------------------------------------------
// When the daily backup is due

TEST(DailyBackupDue, AgeAndTextRules) {
  using namespace std::chrono;
  const sys_seconds now = sys_days(year(2026) / 3 / 10) + hours(12);
  struct Case {
    std::optional<std::string> last;
    bool due;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true},
           {"2026-03-09T12:00:00+00:00", true},      // exactly 86,400 s
           {"2026-03-09T12:00:01+00:00", false},     // 86,399 s
           {"2026-03-09T12:00:00.999+00:00", true},  // whole seconds count
           {"2026-03-09t13:00:00+01:00", true},      // the offset is applied
           {"2026-03-09 12:00:01Z", false},          // a blank and Z
           {"2026-03-11T00:00:00+00:00", false},     // the future
           {"2026-03-01T00:00:00", true},            // no offset: not RFC 3339
           {"2026-03-09T12:00:01+00:00 ", true},     // text after it
           {"yesterday", true},
       })
    EXPECT_EQ(backup::daily_backup_due(c.last, now), c.due) << c.last.value_or("(none)");
}

}  // namespace
}  // namespace vantorel::test
