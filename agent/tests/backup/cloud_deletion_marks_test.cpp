// What the start-up retry selects after the user emptied a kind of cloud
// storage, on a real database file: nothing of that kind, until the user
// asks for a row again (an approval, a render, a backup), and then that row
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "db/ai.hpp"
#include "db/backups.hpp"
#include "db/clips.hpp"
#include "db/cloud_copies.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

using db::CloudStorageKind;

// Clips 1 and 2 and reels 1 and 2 with their cloud copies, clip 3 approved
// but never copied, backups b1 and b2 uploaded and b0 never uploaded.
void lay_down_copies(db::Db& c) {
  // With these rows only clip 3 and backup b0 are pending: clips 1 and 2 and both reels have a
  // cloud_url, and b1 and b2 are marked synced.
  ASSERT_TRUE(c.exec_batch(
      "INSERT INTO clips (id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status, "
      "cloud_url) VALUES (1, 'r', '/c/1.mp4', 0, 1, 'manual', 'approved', 'clips/1'), "
      "(2, 'r', '/c/2.mp4', 0, 1, 'manual', 'approved', 'clips/2'), "
      "(3, 'r', '/c/3.mp4', 0, 1, 'manual', 'approved', NULL);"
      "INSERT INTO social_reels (id, clip_id, output_path, render_status, cloud_url) VALUES "
      "(1, 1, '/r/1.mp4', 'done', 'reels/1'), (2, 2, '/r/2.mp4', 'done', 'reels/2');"
      "INSERT INTO backup_log (filename, cloud_synced, created_at) VALUES ('b0', 0, '2020-01-01 00:00:00'), "
      "('b1', 1, '2020-01-02 00:00:00'), ('b2', 1, '2020-01-03 00:00:00');"));
}

// The rows the retry would upload, by kind. The defaulted comparison is element by element, so two
// values are equal only when their lists have the same order.
struct Pending {
  std::vector<std::int64_t> clips;
  std::vector<std::int64_t> reels;
  std::vector<std::string> backups;
  bool operator==(const Pending&) const = default;
};

// Asks the three retry queries in turn. Clip and reel ids are sorted so that the order of the rows
// cannot fail a comparison; backup names keep the order of their query, which is enough while no
// case expects more than one.
Pending pending(db::Db& c) {
  Pending p;
  const auto clips = db::collect_pending_clip_uploads(c).value();
  for (const auto& clip : clips) p.clips.push_back(clip.id);
  const auto reels = db::collect_pending_reel_uploads(c).value();
  for (const auto& [id, path] : reels) p.reels.push_back(id);
  p.backups = db::unsynced_backup_files(c).value();
  std::sort(p.clips.begin(), p.clips.end());
  std::sort(p.reels.begin(), p.reels.end());
  return p;
}

// Lets a failed EXPECT_EQ print the ids and names, for example "clips 3 reels backups b0".
std::ostream& operator<<(std::ostream& os, const Pending& p) {
  os << "clips";
  for (auto id : p.clips) os << ' ' << id;
  os << " reels";
  for (auto id : p.reels) os << ' ' << id;
  os << " backups";
  for (const auto& b : p.backups) os << ' ' << b;
  return os;
}

TEST(CloudDeletionMarks, TheRetryLeavesWhatTheUserDeletedUntilTheRowIsAskedForAgain) {
  // Each of these helpers returns a step to run later, so the id or name is captured by value and
  // outlives the helper's call. An ASSERT inside a step ends that step alone; the case still goes
  // on to its comparison.
  auto approve = [](std::int64_t id) {
    return [id](db::Db& c) { ASSERT_TRUE(db::set_clip_status(c, id, "approved")); };
  };
  // Nothing is rendered here: the step only clears the reel's deletion mark.
  auto render = [](std::int64_t id) { return [id](db::Db& c) { ASSERT_TRUE(db::clear_reel_cloud_deletion(c, id)); }; };
  // The false logs the backup as not yet uploaded. For a name already in the log, such as b1, that
  // must make it pending again.
  auto backup = [](std::string name) {
    return [name](db::Db& c) { ASSERT_TRUE(db::log_backup_file(c, name, false)); };
  };
  struct Case {
    const char* name;
    CloudStorageKind emptied;
    // Steps run in order after the deletion; empty when the user asks for nothing again.
    std::vector<std::function<void(db::Db&)>> asked;
    Pending want;
  };
  // Emptying a kind also silences its rows that never had a copy: "clips emptied" drops clip 3
  // from the starting {3}, {}, {b0}, and "backups emptied" drops b0. The other kinds keep what
  // they had pending. Approving clip 2 brings back 2 but not 3.
  const std::vector<Case> cases = {
      {"clips emptied", CloudStorageKind::clips, {}, {{}, {}, {"b0"}}},
      {"clips emptied, one approved again", CloudStorageKind::clips, {approve(2)}, {{2}, {}, {"b0"}}},
      {"clips emptied, the never-copied one approved again", CloudStorageKind::clips, {approve(3)}, {{3}, {}, {"b0"}}},
      {"clips emptied, one rejected",
       CloudStorageKind::clips,
       {[](db::Db& c) { ASSERT_TRUE(db::set_clip_status(c, 1, "rejected")); }},
       {{}, {}, {"b0"}}},
      {"reels emptied", CloudStorageKind::reels, {}, {{3}, {}, {"b0"}}},
      {"reels emptied, one rendered again", CloudStorageKind::reels, {render(1)}, {{3}, {1}, {"b0"}}},
      {"backups emptied", CloudStorageKind::backups, {}, {{3}, {}, {}}},
      {"backups emptied, a new backup", CloudStorageKind::backups, {backup("b3")}, {{3}, {}, {"b3"}}},
      {"backups emptied, one made again under its name", CloudStorageKind::backups, {backup("b1")}, {{3}, {}, {"b1"}}},
      {"all emptied", CloudStorageKind::all, {}, {{}, {}, {}}},
      {"all emptied, one of each asked again",
       CloudStorageKind::all,
       {approve(1), render(2), backup("b2")},
       {{1}, {2}, {"b2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and database for each case, so no mark carries over to the next one.
    TempDir dir;
    auto conn = db::init_database(dir / "vantorel.db");
    ASSERT_TRUE(conn) << conn.error().message;
    lay_down_copies(*conn);
    // Checked before the deletion, so that an empty list afterwards comes from the deletion and
    // not from rows that were never pending.
    ASSERT_EQ(pending(*conn), (Pending{{3}, {}, {"b0"}}));
    ASSERT_TRUE(db::forget_cloud_copies(*conn, c.emptied));
    for (const auto& ask : c.asked) ask(*conn);
    EXPECT_EQ(pending(*conn), c.want);
  }
}

TEST(CloudDeletionMarks, ASecondDeletionKeepsTheFirstOnesTimeAndTheMarksSurviveTheNextStart) {
  TempDir dir;
  const auto path = dir / "vantorel.db";
  {
    // The inner block closes this connection before the same file is opened a second time below.
    auto conn = db::init_database(path);
    ASSERT_TRUE(conn);
    lay_down_copies(*conn);
    ASSERT_TRUE(db::forget_cloud_copies(*conn, CloudStorageKind::clips));
    // A fixed past time on all three clips: a second deletion that wrote its own time would
    // replace it and lower the count below 3.
    ASSERT_TRUE(conn->exec_batch("UPDATE clips SET cloud_deleted_at = '2020-05-05 05:05:05'"));
    ASSERT_TRUE(db::forget_cloud_copies(*conn, CloudStorageKind::all));
    EXPECT_EQ(
        conn->query_value<std::int64_t>("SELECT COUNT(*) FROM clips WHERE cloud_deleted_at = '2020-05-05 05:05:05'")
            .value(),
        3);
  }
  // The start-up's schema work runs again over the file and keeps them.
  auto again = db::init_database(path);
  ASSERT_TRUE(again);
  // Without their marks clip 3 and b0 at least would be pending again, as neither was ever
  // uploaded.
  EXPECT_EQ(pending(*again), (Pending{}));
}

}  // namespace
}  // namespace vantorel::test
