#pragma once
// The running agent binary recording: a fake broadcaster on 127.0.0.1 and
// a recording that ffmpeg writes in real time, for the tests that follow a
// change on the agent into the clips it cuts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "clip/media_support.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel::test {

// An agent that records: a fake broadcaster reports a recording that ffmpeg
// writes in real time, named after the second it started (UTC).
struct RecordingAgent {
  ScopedTz tz{"UTC"};
  FakeObs obs;
  RunningAgent agent;
  std::filesystem::path rec_dir = agent.dir / "rec";
  std::filesystem::path first_clips = agent.dir / "clips-first";
  std::optional<GrowingRecording> writer;

  RecordingAgent() {
    std::filesystem::create_directories(rec_dir);
    agent.env["TZ"] = "UTC";
    agent.env["VANTOREL_RECORDING_DIR"] = rec_dir.string();
    agent.env["VANTOREL_CLIPS_DIR"] = first_clips.string();
    agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
    agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
  }

  // Starts the agent and the recording; true once the agent is live on it
  // and `seconds` of it are written.
  ::testing::AssertionResult start_recording(int seconds) {
    if (auto started = agent.start(); !started) return started;
    return record(seconds);
  }

  // The recording of start_recording on the agent already started.
  ::testing::AssertionResult record(int seconds) {
    if (auto session = obs.accept_session(); !session) return session;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 1;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
    const std::filesystem::path recording = rec_dir / (local_stamp(static_cast<std::time_t>(second)) + ".mkv");
    writer.emplace(recording, 120);
    if (!agent.poll([&] { return std::filesystem::exists(recording) && std::filesystem::file_size(recording) > 0; }))
      return ::testing::AssertionFailure() << "no recording written";
    obs.record_started(recording.string());
    if (!agent.poll([&] { return agent.get_json("/api/clip/status").value("is_live", false); }))
      return ::testing::AssertionFailure() << "not live: " << agent.log();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return ::testing::AssertionSuccess();
  }

  // A cut of the range; its reply.
  nlohmann::json cut_range(double start, double end) {
    Response r;
    EXPECT_TRUE(agent.poll(
        [&] {
          r = agent.request("POST", "/api/clip/range",
                            nlohmann::json({{"start", start}, {"end", end}, {"label", "moment"}}).dump());
          return r.status == 200;
        },
        std::chrono::seconds(30)))
        << r.status << " " << r.body << "\n"
        << agent.log();
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  ::testing::AssertionResult put_config(const nlohmann::json& body) {
    auto r = agent.request("PUT", "/api/config", body.dump());
    if (r.status != 200) return ::testing::AssertionFailure() << r.status << " " << r.body;
    return ::testing::AssertionSuccess();
  }
};

}  // namespace vantorel::test
