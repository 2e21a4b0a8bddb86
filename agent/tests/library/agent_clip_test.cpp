// The agent binary cutting manual clips: a fake broadcaster reports a
// recording that ffmpeg is writing in real time, and POST /api/clip/range
// gives a stored clip with its id-prefixed file and "new-clip" on the event
// stream; a full disk fails only the cut that does not fit; a start removes
// what a killed run left half written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "clip/media_support.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/obs_replies.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/streamer_media.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using obs_replies::request_answer;

TEST(AgentClips, RangeClipOfAGrowingRecordingIsStoredAndAnnounced) {
  TempDir rec;
  GrowingRecording recording(rec / "2024-05-01 20-15-07.mkv", 60);
  FakeWsServer obs;
  RunningAgent agent;
  const fs::path clips = agent.dir / "clips";
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
  agent.env["VANTOREL_RECORDING_DIR"] = rec.path().string();
  agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  agent.env["TZ"] = "UTC";
  ASSERT_TRUE(agent.start());

  auto c = obs.accept(20s);
  ASSERT_TRUE(c);
  c->send_text(obs_replies::hello());
  ASSERT_TRUE(c->recv(20s));  // Identify
  c->send_text(obs_replies::kIdentified);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->recv(20s));
  c->send_text(request_answer("GetRecordStatus", {{"outputActive", true}}));
  c->send_text(request_answer("GetStreamStatus", {{"outputActive", false}}));
  c->send_text(request_answer("GetRecordDirectory", {{"recordDirectory", rec.path().string()}}));
  c->send_text(request_answer("GetVideoSettings", {{"baseWidth", 160}, {"baseHeight", 120}}));

  EventStreamReader events(agent.port, agent.token);
  ASSERT_EQ(events.status, 200u);
  // Once the recording holds its first two seconds the cut succeeds.
  Response cut;
  ASSERT_TRUE(agent.poll(
      [&] {
        cut = agent.request("POST", "/api/clip/range", R"({"start":0,"end":1.5,"label":"POG moment"})");
        return cut.status == 200;
      },
      30s))
      << cut.status << " " << cut.body << "\n"
      << agent.log();
  const json reply = json::parse(cut.body);
  const std::int64_t id = reply["id"];
  const fs::path path = reply["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), clips);
  EXPECT_TRUE(path.filename().string().starts_with(std::to_string(id) + "_POG moment_manual_")) << path;
  EXPECT_EQ(path.extension(), ".mkv");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(agent.text("SELECT clip_path FROM clips WHERE id = " + std::to_string(id)), path.string());
  EXPECT_EQ(agent.text("SELECT status FROM clips WHERE id = " + std::to_string(id)), "approved");
  auto frame = events.wait_for("new-clip", [&](const json& d) { return d.value("id", std::int64_t{0}) == id; });
  ASSERT_TRUE(frame) << agent.log();
  EXPECT_EQ(frame->data["label"], "POG moment");
  EXPECT_EQ(frame->data["trigger_type"], "manual");
}

// The files directly in `dir` (links and all), by name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// A run killed in the middle of a cut or a render leaves its partial files;
// the next start removes them from the clips and reels directories and
// leaves every other file (and any link) where it is.
TEST(AgentClips, StartUpRemovesTheLeftoversOfAKilledRun) {
  RunningAgent agent;
  const fs::path clips = agent.dir / "clips";
  const fs::path reels = agent.dir / "data" / "reels";
  const fs::path own_reels = agent.dir / "my-reels";
  agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  ASSERT_TRUE(agent.set_config("reels_dir", own_reels.string()));
  for (const auto& d : {clips, reels, own_reels}) fs::create_directories(d);
  TempDir elsewhere;
  write_file(elsewhere / "keep.mkv", "not a leftover");
  const std::string partial_clip = ".clip_keyword_1714594507_3.part4242-0.mkv";
  write_file(clips / partial_clip, std::string(4096, 'x'));
  write_file(clips / ".7_clip_manual_1714594507_1.srt.tmp.4242.1", "1\n");
  write_file(clips / "7_clip_manual_1714594507_1.mkv", "a stored clip");
  write_file(clips / "7_clip_manual_1714594507_1.srt", "1\n");
  write_file(clips / "notes.part.txt", "the user's own file");
  fs::create_symlink(elsewhere / "keep.mkv", clips / ".linked.part4242-9.mkv");
  write_file(reels / ".reel_3_20260101_120000.part4242-2.mp4", "half a reel");
  write_file(reels / "reel_2_20260101_110000.mp4", "a rendered reel");
  write_file(own_reels / ".reel_4_20260101_130000.part4242-5.mp4", "half a reel");

  ASSERT_TRUE(agent.start());
  EXPECT_EQ(names_in(clips), (std::set<std::string>{"7_clip_manual_1714594507_1.mkv", "7_clip_manual_1714594507_1.srt",
                                                    "notes.part.txt", ".linked.part4242-9.mkv"}));
  EXPECT_EQ(names_in(reels), (std::set<std::string>{"reel_2_20260101_110000.mp4"}));
  EXPECT_EQ(names_in(own_reels), (std::set<std::string>{}));
  EXPECT_EQ(read_file(elsewhere / "keep.mkv"), "not a leftover");
}

// A full disk fails one cut, which removes what it wrote and says the disk
// is full; the next cut that fits succeeds. The clips directory is a small
// file system of the agent's own (a mount namespace), smaller than the
// whole recording.
TEST(AgentClips, AFullDiskFailsOnlyTheCutThatDoesNotFit) {
  if (run_program({"/usr/bin/unshare", "-rm", "/usr/bin/true"}).status != 0)
    GTEST_SKIP() << "no mount namespace for this user";
  const fs::path source = streamer_recording(StreamerMedia{30, "mkv"});
  TempDir rec;
  const fs::path recording = rec / "2024-05-01 20-15-07.mkv";
  fs::copy_file(source, recording);
  const auto room_kib = std::max<std::uintmax_t>(fs::file_size(recording) / 1024 / 2, 256);

  FakeObs obs;
  RunningAgent agent;
  const fs::path clips = agent.dir / "clips";
  fs::create_directories(clips);
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
  agent.env["VANTOREL_RECORDING_DIR"] = rec.path().string();
  agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  agent.env["TZ"] = "UTC";
  ASSERT_TRUE(agent.set_config("stream_anchor", "recording"));
  agent.launcher = {
      "/usr/bin/unshare",
      "-rm",
      "/usr/bin/sh",
      "-c",
      "/usr/bin/mount -t tmpfs -o size=" + std::to_string(room_kib) + "k tmpfs \"$1\" && shift && exec \"$@\"",
      "sh",
      clips.string()};
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(obs.accept_session()) << agent.log();
  obs.record_started(recording.string());
  ASSERT_TRUE(agent.poll([&] {
    auto status = agent.get_json("/api/clip/status");
    return status.is_object() && status.value("is_live", false) &&
           status.value("active_recording", json()) == recording.string();
  })) << agent.log();
  // The agent's own view of its clips directory.
  const fs::path seen = fs::path("/proc") / std::to_string(agent.proc->pid()) / "root" / clips.relative_path();

  auto whole = agent.request("POST", "/api/clip/range", R"({"start":0,"end":6})");
  EXPECT_EQ(whole.status, 500u) << whole.body;
  const auto error = json::parse(whole.body, nullptr, false);
  ASSERT_TRUE(error.is_object()) << whole.body;
  EXPECT_NE(error["error"].get<std::string>().find("the disk is full"), std::string::npos) << whole.body;
  EXPECT_EQ(names_in(seen), std::set<std::string>{}) << "the failed cut left its file";

  auto part = agent.request("POST", "/api/clip/range", R"({"start":0,"end":1})");
  ASSERT_EQ(part.status, 200u) << part.body << "\n" << agent.log();
  const std::int64_t id = json::parse(part.body)["id"];
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM clips"), 1);
  const fs::path stored = *agent.text("SELECT clip_path FROM clips WHERE id = " + std::to_string(id));
  EXPECT_EQ(names_in(seen), std::set<std::string>{stored.filename().string()});
  auto file = agent.request("GET", "/api/clips/" + std::to_string(id) + "/file");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body.size(), fs::file_size(seen / stored.filename()));
}

}  // namespace
}  // namespace vantorel::test
