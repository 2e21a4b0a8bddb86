// The shared connection's commits never checkpoint the write-ahead log
// themselves: they note its length, and a connection of its own folds it
// into the database file. Real SQLite files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db/wal_checkpoints.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using db::WalLength;

// About `pages` pages of the log in one commit.
void write_pages(db::Db& conn, int pages) {
  exec(conn,
       "CREATE TABLE IF NOT EXISTS bulk (b BLOB); BEGIN; WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
       "FROM k WHERE n < " +
           std::to_string(pages) + ") INSERT INTO bulk SELECT randomblob(3900) FROM k; COMMIT;");
}

TEST(WalCheckpoints, TheSharedConnectionsCommitsLeaveTheLogToItsOwnCheckpointer) {
  FreshDb f;
  auto length = std::make_shared<WalLength>();
  ASSERT_TRUE(db::hand_off_checkpoints(f.db, length));

  // Three commits of 1,500 pages each: an automatic checkpoint would have
  // started the log over after the first.
  int last = 0;
  for (int i = 0; i < 3; ++i) {
    write_pages(f.db, 1500);
    EXPECT_GT(length->pages.load(), last + 1400) << "commit " << i;
    last = length->pages.load();
  }
  EXPECT_GE(std::filesystem::file_size(f.path.string() + "-wal"), 4500u * 4096u);
  EXPECT_TRUE(length->due());

  auto own = must(db::open_db(f.path));
  ASSERT_TRUE(db::checkpoint_passive(own, *length));
  EXPECT_FALSE(length->due());
  // The next commit starts the log over, and nothing is lost.
  exec(f.db, "INSERT INTO bulk VALUES (x'01')");
  EXPECT_LT(length->pages.load(), 10);
  EXPECT_FALSE(length->due());
  EXPECT_EQ(scalar(own, "SELECT COUNT(*) FROM bulk"), 4501);
}

TEST(WalCheckpoints, ACheckpointIsDueAtAThousandPagesSinceTheLastOrAfterTheLogStartedOver) {
  struct Case {
    int pages, at_last;
    bool due;
  };
  const Case cases[] = {
      {0, 0, false},      {999, 0, false},    {1000, 0, true},   {1500, 1200, false},
      {2200, 1200, true}, {1000, 1500, true}, {50, 1500, false}, {1200, 1200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pages << " pages, " << c.at_last << " at the last checkpoint");
    WalLength l;
    l.pages = c.pages;
    l.at_last_checkpoint = c.at_last;
    EXPECT_EQ(l.due(), c.due);
  }
}

}  // namespace
}  // namespace vantorel::test
