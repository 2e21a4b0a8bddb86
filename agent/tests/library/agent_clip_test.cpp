// The agent binary cutting a manual clip: a fake broadcaster reports a
// recording that ffmpeg is writing in real time, and POST /api/clip/range
// gives a stored clip with its id-prefixed file and "new-clip" on the event
// stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clip/media_support.hpp"
#include "fakes/obs_replies.hpp"
#include "fakes/running_agent.hpp"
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

}  // namespace
}  // namespace vantorel::test
