// A soft-deleted clip purged by the running agent (POST
// /api/housekeeping/purge or the hourly housekeeping pass) takes its clip
// and subtitle files with it; a file another row still names stays, and so
// does any file outside the clips folder, however the stored path reaches
// it ("..", a linked folder, a link in the folder). DELETE /api/clips/{id}
// alone removes no file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "backup_support.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLongAgo = "datetime('now', '-100 days')";
constexpr const char* kLately = "datetime('now', '-5 days')";

struct ClipFiles : ::testing::Test {
  RunningAgent agent;
  fs::path clips = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "clips";
  fs::path outside = agent.dir / "elsewhere";
  std::vector<fs::path> gone, stay;

  void SetUp() override {
    ASSERT_TRUE(agent.set_config("backup_enabled", "false"));
    fs::create_directories(clips);
    fs::create_directories(outside);
  }
  void exec(const std::string& sql) {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec_batch(sql)) << sql;
  }
  // A clip row; `deleted_at` an SQL time or "NULL".
  void clip(int id, const std::string& deleted_at, const fs::path& file, const std::string& subtitle = "NULL") {
    exec(
        "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type, clip_path, "
        "subtitle_path, deleted_at) VALUES (" +
        std::to_string(id) + ", '/r', 0, 1, 'api', '" + file.string() + "', " + subtitle + ", " + deleted_at + ")");
  }
  static std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

  // Rows and files of every case; `gone` and `stay` say what must follow:
  // rows 1, 2, 4 and 6 to 10 are purged, 3, 5 and 11 stay.
  void plant() {
    // Only purged rows name them: both go.
    write_file(clips / "a.mp4", "clip");
    write_file(clips / "a.ass", "subtitle");
    clip(1, kLongAgo, clips / "a.mp4", quoted(clips / "a.ass"));
    gone = {clips / "a.mp4", clips / "a.ass"};
    // Named by a live clip too.
    write_file(clips / "shared.mp4", "clip");
    clip(2, kLongAgo, clips / "shared.mp4");
    clip(3, "NULL", clips / "shared.mp4");
    // Its subtitle is the subtitle of a clip deleted lately (not purged yet).
    write_file(clips / "b.mp4", "clip");
    write_file(clips / "shared.ass", "subtitle");
    clip(4, kLongAgo, clips / "b.mp4", quoted(clips / "shared.ass"));
    write_file(clips / "c.mp4", "clip");
    clip(5, kLately, clips / "c.mp4", quoted(clips / "shared.ass"));
    gone.push_back(clips / "b.mp4");
    // Named by a reel's output (a whole MP4: the start-up check forgets a broken one).
    auto made = shell(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=5 -t 1 "
        "-pix_fmt yuv420p " +
        sh_quote(clips / "reel.mp4") + " 2>&1; echo $?");
    ASSERT_EQ(made.out, "0\n");
    clip(6, kLongAgo, clips / "reel.mp4");
    exec("INSERT INTO social_reels (clip_id, output_path, render_status) VALUES (3, " + quoted(clips / "reel.mp4") +
         ", 'done')");
    // Outside the clips folder: straight, through "..", through a linked folder, through a link in the folder.
    write_file(outside / "e.mp4", "not the agent's");
    clip(7, kLongAgo, outside / "e.mp4");
    write_file(outside / "g.mp4", "not the agent's");
    clip(8, kLongAgo, clips / ".." / ".." / "elsewhere" / "g.mp4");
    fs::create_directory_symlink(outside, clips / "linked");
    write_file(outside / "f.mp4", "not the agent's");
    clip(9, kLongAgo, clips / "linked" / "f.mp4");
    write_file(outside / "h.mp4", "not the agent's");
    fs::create_symlink(outside / "h.mp4", clips / "h.mp4");
    clip(10, kLongAgo, clips / "h.mp4");
    // A live clip keeps its files.
    write_file(clips / "live.mp4", "clip");
    write_file(clips / "live.ass", "subtitle");
    clip(11, "NULL", clips / "live.mp4", quoted(clips / "live.ass"));
    stay = {clips / "shared.mp4", clips / "shared.ass", clips / "c.mp4",   clips / "reel.mp4", outside / "e.mp4",
            outside / "g.mp4",    outside / "f.mp4",    outside / "h.mp4", clips / "live.mp4", clips / "live.ass"};
  }
  void expect_files() {
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : stay) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(agent.text("SELECT group_concat(id) FROM (SELECT id FROM clips ORDER BY id)"), "3,5,11");
  }
};

TEST_F(ClipFiles, ThePurgeRouteRemovesTheFilesOnlyPurgedRowsNamedInsideTheClipsFolder) {
  plant();
  ASSERT_TRUE(agent.start());
  auto r = agent.request("POST", "/api/housekeeping/purge", json{{"table", "clips"}, {"days", 90}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["deleted"], 8);
  expect_files();
}

TEST_F(ClipFiles, TheHousekeepingPassRemovesThemToo) {
  plant();
  ASSERT_TRUE(agent.set_config("housekeeping_enabled", "true"));
  agent.env["VANTOREL_HOUSEKEEPING_FIRST_DELAY_MS"] = "50";
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] { return !fs::exists(clips / "a.mp4") && !fs::exists(clips / "b.mp4"); })) << agent.log();
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("auto-purge") != std::string::npos; }));
  expect_files();
}

TEST_F(ClipFiles, DeletingAClipKeepsItsFilesUntilThePurge) {
  write_file(clips / "m.mp4", "clip");
  write_file(clips / "m.ass", "subtitle");
  clip(1, "NULL", clips / "m.mp4", quoted(clips / "m.ass"));
  ASSERT_TRUE(agent.start());
  auto del = agent.request("DELETE", "/api/clips/1");
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM clips WHERE id = 1 AND deleted_at IS NOT NULL"), 1);
  EXPECT_TRUE(fs::exists(clips / "m.mp4"));
  EXPECT_TRUE(fs::exists(clips / "m.ass"));
  exec("UPDATE clips SET deleted_at = " + std::string(kLongAgo) + " WHERE id = 1");
  auto r = agent.request("POST", "/api/housekeeping/purge", json{{"table", "clips"}, {"days", 30}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["deleted"], 1);
  EXPECT_FALSE(fs::exists(clips / "m.mp4"));
  EXPECT_FALSE(fs::exists(clips / "m.ass"));
}

}  // namespace
}  // namespace vantorel::test
