// Viewer snapshots, the all-time peak and the milestones: successive ticks,
// the number forms of the notes, unreadable settings, and jobs that overlap.
#include <thread>

#include "ai_rig.hpp"
#include "db/settings.hpp"
#include "live/viewer_snapshots.hpp"

namespace vantorel {
namespace {

using test::AiRig;

// Only rows with source 'system' are read, in id order, so the expectations check the order the
// notes were written in as well as their text.
std::vector<std::string> system_notes(AiRig& rig) {
  std::vector<std::string> out;
  auto c = rig.conn();
  auto rows = c.query("SELECT label FROM stream_notes WHERE source = 'system' ORDER BY id",
                      [](const db::Row& r) { return r.get<std::string>(0); });
  for (auto& r : rows.value()) out.push_back(r);
  return out;
}

// Gives back the stored text unparsed, so a test can tell "+700" from "700".
std::optional<std::string> setting(AiRig& rig, const std::string& key) {
  auto c = rig.conn();
  return db::get_config_value(c, key).value();
}

TEST(ViewerRecords, SuccessiveTicksKeepThePeakAndAnnounceEachMilestoneOnce) {
  AiRig rig;
  rig.state->current_stream_id.set(rig.add_stream(test::kStreamStart));
  // 80 is the first peak and gives no note. 120 beats 80 and reaches 100, 90 does neither, and 600
  // beats 120 and reaches 500.
  for (std::uint32_t total : {80u, 120u, 90u, 600u})
    record_viewer_snapshots(rig.state->db_path, *rig.state, 30, total, 0, 0, 0, total);
  // Within one tick the record note is written before the milestone note.
  EXPECT_EQ(system_notes(rig), (std::vector<std::string>{"🎉 New viewer record: 120!", "🎉 Hit 100 viewers!",
                                                         "🎉 New viewer record: 600!", "🎉 Hit 500 viewers!"}));
  EXPECT_EQ(setting(rig, "peak_viewers"), "600");
  EXPECT_EQ(setting(rig, "viewer_milestones_hit"), "[100,500]");
  // Each tick adds one twitch row, even the 90 that changed no setting; the platforms passed as 0
  // get no row.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM viewer_snapshots WHERE platform = 'twitch'"), 4);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM viewer_snapshots WHERE platform <> 'twitch'"), 0);
}

TEST(ViewerRecords, AFirstTickNamesEveryMilestoneReachedWithGroupedNumbers) {
  struct Case {
    std::uint64_t n;
    std::string text;
  };
  // 999 and 1000 lie on either side of the first comma, 1005 needs its zeros kept inside a group,
  // and the last is the largest 32-bit unsigned value.
  for (const auto& c : std::vector<Case>{{999, "999"},
                                         {1000, "1,000"},
                                         {1005, "1,005"},
                                         {25000, "25,000"},
                                         {1234567, "1,234,567"},
                                         {4294967295, "4,294,967,295"}})
    EXPECT_EQ(format_viewer_count(c.n), c.text);

  AiRig rig;  // no stream row: the notes have no stream
  record_viewer_snapshots(rig.state->db_path, *rig.state, 12.5, 1000, 150, 50, 0, 1200);
  // With no stored peak there is no record note, but 1200 passes three milestones at once and each
  // gets its own note, lowest first.
  EXPECT_EQ(system_notes(rig),
            (std::vector<std::string>{"🎉 Hit 100 viewers!", "🎉 Hit 500 viewers!", "🎉 Hit 1,000 viewers!"}));
  EXPECT_EQ(setting(rig, "viewer_milestones_hit"), "[100,500,1000]");
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM stream_notes WHERE stream_id IS NULL AND stream_seconds = 12.5"), 3);
  // Three of the four platform counts are above zero, hence three rows.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM viewer_snapshots WHERE stream_id IS NULL"), 3);
}

TEST(ViewerRecords, UnreadableSettingsCountAsNothingStored) {
  AiRig rig;
  rig.set_config("peak_viewers", "abc");
  // One string among the numbers makes the whole list unreadable, so 100 is announced again
  // although it stands there as a valid number.
  rig.set_config("viewer_milestones_hit", "[100,\"500\"]");
  record_viewer_snapshots(rig.state->db_path, *rig.state, 0, 600, 0, 0, 0, 600);
  // No record note for a peak that could not be read; both milestones again.
  EXPECT_EQ(system_notes(rig), (std::vector<std::string>{"🎉 Hit 100 viewers!", "🎉 Hit 500 viewers!"}));
  EXPECT_EQ(setting(rig, "peak_viewers"), "600");
  EXPECT_EQ(setting(rig, "viewer_milestones_hit"), "[100,500]");
  // "+700" does read as a number: had it counted as nothing stored, the tick of 650 would have
  // overwritten it as 600 did "abc".
  rig.set_config("peak_viewers", "+700");
  record_viewer_snapshots(rig.state->db_path, *rig.state, 0, 650, 0, 0, 0, 650);
  EXPECT_EQ(setting(rig, "peak_viewers"), "+700");
}

TEST(ViewerRecords, JobsRunningTogetherAnnounceARecordOnce) {
  AiRig rig;
  // The stored peak is needed because a first peak is not announced; all four jobs would beat 50.
  rig.set_config("peak_viewers", "50");
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.emplace_back([&] { record_viewer_snapshots(rig.state->db_path, *rig.state, 0, 600, 0, 0, 0, 600); });
  for (auto& j : jobs) j.join();
  // Reading the old peak, comparing and writing must be one step against the other jobs. If two of
  // them both read 50, the 600 record would appear twice.
  EXPECT_EQ(system_notes(rig),
            (std::vector<std::string>{"🎉 New viewer record: 600!", "🎉 Hit 100 viewers!", "🎉 Hit 500 viewers!"}));
}

}  // namespace
}  // namespace vantorel
