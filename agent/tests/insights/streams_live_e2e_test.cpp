// The open stream, the live chat filter and the notes on the running agent
// binary: a fake broadcaster starts and stops a recording, the microphone
// plays generated audio in ffmpeg's place, and everything is read back
// through the agent's HTTP API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "fakes/audio_fakes.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test::streams_live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Follows one recording from idle through live to ended and checks that the stream, note and chat
// routes agree on which stream is open. The environment and the anchor setting are in place before
// the agent starts. What the fake broadcaster announces takes effect in the agent some time later,
// so the test polls the API before asserting on a change. The id read from the current-stream
// route then ties the row, the note and the final stream list together.
TEST(StreamsLive, TrackedRecordingIsTheOpenStreamOfNotesAndChat) {
  RunningAgent agent;
  FakeObs obs;
  FakeMicrophone mic{"sine=frequency=440:sample_rate=16000", 120, true};
  const fs::path rec = agent.dir / "rec";
  fs::create_directories(rec);
  agent.env["VANTOREL_RECORDING_DIR"] = rec.string();
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
  agent.env["VANTOREL_FFMPEG"] = mic.program().string();
  ASSERT_TRUE(agent.set_config("stream_anchor", "recording"));
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(obs.accept_session(25s)) << agent.log();

  // Before anything is live: no open stream, no note, an empty live chat.
  EXPECT_EQ(agent.get_json("/api/streams/current"), json::parse(R"({"stream_id":null})"));
  auto early = agent.request("POST", "/api/note", R"({"label":"early"})");
  EXPECT_EQ(early.status, 400u);
  EXPECT_EQ(early.body, R"({"error":"not live — waiting for stream to start"})");
  EXPECT_EQ(agent.get_json("/api/chat?stream_id=current"), json::array());

  const std::string file = (rec / "2024-05-01 20-00-00.mkv").string();
  obs.record_started(file);
  json current;
  ASSERT_TRUE(agent.poll([&] {
    current = agent.get_json("/api/streams/current");
    return current.is_object() && current["stream_id"].is_number_integer();
  })) << current.dump()
      << "\n"
      << agent.log();
  const std::int64_t id = current["stream_id"];
  EXPECT_EQ(agent.text("SELECT mode FROM streams WHERE id = " + std::to_string(id) + " AND ended_at IS NULL"),
            "recording");
  // The open stream row and the engine's live state are separate things, and adding a note needs
  // the second, so the test waits for both.
  ASSERT_TRUE(agent.poll([&] { return agent.get_json("/api/clip/status").value("is_live", false); }));

  auto added = agent.request("POST", "/api/note", R"({"label":"first goal"})");
  ASSERT_EQ(added.status, 200u) << added.body;
  auto answer = json::parse(added.body);
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_GE(answer["streamSeconds"].get<double>(), 0.0);
  auto notes = agent.get_json("/api/notes");
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["stream_id"], id);
  EXPECT_EQ(notes[0]["id"], answer["id"]);
  EXPECT_EQ(notes[0]["stream_seconds"], answer["streamSeconds"]);
  EXPECT_EQ(notes[0]["source"], "manual");

  obs.record_stopped(file);
  ASSERT_TRUE(agent.poll([&] { return agent.get_json("/api/streams/current")["stream_id"].is_null(); })) << agent.log();
  // The fallback is true here, where the wait above uses false: an answer without the key keeps
  // the poll waiting in both cases.
  ASSERT_TRUE(agent.poll([&] { return !agent.get_json("/api/clip/status").value("is_live", true); }));
  EXPECT_EQ(agent.request("POST", "/api/note", R"({"label":"late"})").status, 400u);
  EXPECT_EQ(agent.get_json("/api/chat?stream_id=current"), json::array());

  auto streams = agent.get_json("/api/streams");
  // The stop closed the row and did not remove it, and the whole recording made one stream.
  ASSERT_EQ(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["id"], id);
  EXPECT_FALSE(streams[0]["ended_at"].is_null());
  // The notes refused before the start and after the end are not counted; "first goal" is the one.
  EXPECT_EQ(streams[0]["note_count"], 1);
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test::streams_live
