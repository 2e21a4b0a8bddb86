// The agent binary and its reels' files: a reel names only a complete render,
// a render that runs out of disk leaves nothing behind and says why, and at
// start a reel whose file was cut short by a crash (or is gone) is marked
// failed instead of being served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"
#include "reels_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A stream and a clip in the agent's database (laid down before its start); the clip's id.
std::int64_t add_stream_clip(RunningAgent& agent, const fs::path& clip_file, double seconds) {
  EXPECT_TRUE(agent.set_config("render_encoding", "auto"));
  auto conn = db::Db::open(agent.db_path());
  EXPECT_TRUE(conn);
  if (!conn) return 0;
  EXPECT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
  const auto stream = conn->last_insert_rowid();
  EXPECT_TRUE(
      conn->execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                    "trigger_type, status) VALUES (?1, 'rec.mkv', ?2, 0, ?3, 'manual', 'approved')",
                    stream, clip_file.string(), seconds));
  return conn->last_insert_rowid();
}

// An MP4 as a render killed half-way leaves it: the media data without the
// movie header that ffmpeg writes last.
void write_cut_short_mp4(const fs::path& whole, const fs::path& out) {
  const fs::path tail = out.string() + ".whole";
  ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", whole.string(), "-c", "copy", "-f",
                         "mp4", tail.string()})
                .status,
            0);
  const std::string bytes = read_file(tail);
  fs::remove(tail);
  write_file(out, bytes.substr(0, bytes.size() / 2));
}

TEST(AgentReelFiles, AtStartAReelWhoseFileIsNotWholeNoLongerNamesIt) {
  RunningAgent agent;
  const fs::path reels = fs::path(agent.env.at("VANTOREL_DATA_DIR")) / "reels";
  fs::create_directories(reels);
  ASSERT_TRUE(make_clip(agent.dir / "clip.mp4", 1));
  const auto clip = add_stream_clip(agent, agent.dir / "clip.mp4", 1);

  const fs::path whole = reels / "reel_1_20260301_180000.mp4";
  const fs::path half = reels / "reel_2_20260301_180000.mp4";
  const fs::path fifo = reels / "reel_4_20260301_180000.mp4";
  const fs::path half_of_failed = reels / "reel_5_20260301_180000.mp4";
  fs::copy_file(agent.dir / "clip.mp4", whole);
  write_cut_short_mp4(agent.dir / "clip.mp4", half);
  write_cut_short_mp4(agent.dir / "clip.mp4", half_of_failed);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Planted {
    const char* status;
    std::string path;
  } planted[] = {
      {"done", whole.string()},                                   // 1: a finished render
      {"rendering", half.string()},                               // 2: killed while it rendered
      {"done", (reels / "reel_3_20260301_180000.mp4").string()},  // 3: its file is gone
      {"done", fifo.string()},                                    // 4: not a file at all
      {"error", half_of_failed.string()},                         // 5: a failed render that named its half file
  };
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    for (const auto& p : planted)
      ASSERT_TRUE(conn->execute(
          "INSERT INTO social_reels (clip_id, render_status, render_error, output_path) VALUES (?1, ?2, ?3, ?4)", clip,
          std::string(p.status),
          std::string(p.status) == "error" ? std::optional<std::string>("ffmpeg exited with error") : std::nullopt,
          p.path));
  }

  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM social_reels WHERE output_path IS NULL") == 4;
  })) << agent.log();

  auto reel = [&](int id) { return agent.get_json("/api/social-reels/" + std::to_string(id)); };
  auto file_status = [&](int id) {
    return agent.request("GET", "/api/social-reels/" + std::to_string(id) + "/file").status;
  };

  EXPECT_EQ(reel(1)["render_status"], "done");
  EXPECT_EQ(reel(1)["output_path"], whole.string());
  EXPECT_EQ(file_status(1), 200u);
  EXPECT_TRUE(fs::exists(whole));

  EXPECT_EQ(reel(2)["render_status"], "error");
  EXPECT_EQ(reel(2)["render_error"], "interrupted by restart");
  EXPECT_EQ(reel(2)["output_path"], nullptr);
  EXPECT_EQ(file_status(2), 404u) << "a half-written render is never served";
  EXPECT_FALSE(fs::exists(half)) << "the half-written file is removed";

  EXPECT_EQ(reel(3)["render_status"], "error");
  EXPECT_EQ(reel(3)["render_error"], "the rendered file is missing");
  EXPECT_EQ(reel(4)["render_status"], "error");
  EXPECT_EQ(reel(4)["render_error"], "the rendered file is not a regular file");
  EXPECT_EQ(file_status(4), 404u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(fifo))) << "only our own regular files are removed";

  EXPECT_EQ(reel(5)["render_status"], "error");
  EXPECT_EQ(reel(5)["render_error"], "ffmpeg exited with error");
  EXPECT_EQ(reel(5)["output_path"], nullptr);
  EXPECT_FALSE(fs::exists(half_of_failed));
  EXPECT_NE(agent.log().find("[render] reel 2: the rendered file is incomplete"), std::string::npos) << agent.log();
}

// Starts the agent in a mount namespace of its own with a tmpfs of `size` on
// `mount_point`; false with the reason in `why` when this machine cannot.
bool start_with_small_disk(RunningAgent& agent, const fs::path& mount_point, const std::string& size,
                           std::string& why) {
  auto probe = run_program(
      {"/usr/bin/unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\"", mount_point.string()});
  if (probe.status != 0) {
    why = "no mount namespace here: " + probe.err;
    return false;
  }
  agent.proc =
      std::make_unique<Process>(std::vector<std::string>{"/usr/bin/unshare", "-rm", "sh", "-c",
                                                         "mount -t tmpfs -o size=\"$2\" tmpfs \"$1\" && exec \"$0\"",
                                                         VANTOREL_AGENT_BIN, mount_point.string(), size},
                                agent.env, agent.dir.path());
  auto line = agent.proc->wait_stdout_line("VANTOREL_TOKEN=", RunningAgent::kStartLimit);
  if (!line) {
    ADD_FAILURE() << "no token line\n" << agent.proc->stderr_text();
    return false;
  }
  agent.token = line->substr(std::string("VANTOREL_TOKEN=").size());
  if (!agent.proc->wait_stderr("HTTP server listening", RunningAgent::kStartLimit)) {
    ADD_FAILURE() << "not listening\n" << agent.proc->stderr_text();
    return false;
  }
  return true;
}

TEST(AgentReelFiles, ARenderThatRunsOutOfDiskLeavesNothingAndSaysSo) {
  RunningAgent agent;
  const fs::path reels = fs::path(agent.env.at("VANTOREL_DATA_DIR")) / "reels";
  fs::create_directories(reels);
  ASSERT_TRUE(make_clip(agent.dir / "clip.mp4", 2));
  const auto clip = add_stream_clip(agent, agent.dir / "clip.mp4", 2);
  std::string why;
  if (!start_with_small_disk(agent, reels, "8m", why)) {
    if (!::testing::Test::HasFailure()) GTEST_SKIP() << why;
    return;
  }
  // The reels directory as the agent sees it: its own tmpfs.
  const fs::path seen = fs::path("/proc") / std::to_string(agent.proc->pid()) / "root" / reels.relative_path();

  auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string path = "/api/social-reels/" + std::to_string(json::parse(made.body)["id"].get<std::int64_t>());
  ASSERT_EQ(agent.request("PUT", path, R"({"output_resolution":"720","subtitles_enabled":false})").status, 200u);
  auto render = [&] {
    auto r = agent.request("POST", path + "/render");
    EXPECT_EQ(r.status, 200u) << r.body;
    json reel;
    EXPECT_TRUE(agent.poll([&] {
      reel = agent.get_json(path);
      return reel.is_object() && reel["render_status"] != "rendering";
    })) << agent.log();
    return reel;
  };
  auto first = render();
  ASSERT_EQ(first["render_status"], "done") << first.dump() << agent.log();
  const std::string good = first["output_path"];
  const std::string good_bytes = read_file(seen / fs::path(good).filename());
  ASSERT_FALSE(good_bytes.empty());

  // Fill the disk to the last byte.
  {
    std::ofstream filler(seen / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
  }
  auto full = render();
  EXPECT_EQ(full["render_status"], "error");
  const std::string error = full["render_error"].is_string() ? full["render_error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with("the disk is full")) << error;
  EXPECT_EQ(full["output_path"], good) << "the reel keeps its complete render";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(seen)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", fs::path(good).filename().string()}))
      << "no partial file is left on the full disk";
  auto served = agent.request("GET", path + "/file");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, good_bytes);

  // With room again the next render replaces the old one.
  fs::remove(seen / "filler");
  std::this_thread::sleep_for(1100ms);  // a new second, a new name
  auto again = render();
  ASSERT_EQ(again["render_status"], "done") << again.dump();
  EXPECT_NE(again["output_path"], good);
  // The replaced file goes after the final status write.
  EXPECT_TRUE(agent.poll([&] { return !fs::exists(seen / fs::path(good).filename()); }))
      << "the earlier render is removed";
}

}  // namespace
}  // namespace vantorel::test
