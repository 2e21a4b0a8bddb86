#pragma once
// A scripted broadcaster on 127.0.0.1 for tests of the running agent: one
// WebSocket session without authentication whose state query answers
// "nothing running", then the events a test sends (recording started and
// stopped with a file path, input level meters).
//
//   FakeObs obs;
//   agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
//   ... start the agent ...
//   ASSERT_TRUE(obs.accept_session());
//   obs.record_started("/rec/2024-05-01 20-00-00.mkv");
//   obs.meters("Mic/Aux", 0.8f);
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/ws_server.hpp"

namespace vantorel::test {

class FakeObs {
public:
  FakeObs() = default;

  unsigned short port() const { return server_.port(); }

  // Accepts the agent's connection and runs the handshake and the state query.
  ::testing::AssertionResult accept_session(std::chrono::milliseconds limit = std::chrono::seconds(25));

  // RecordStateChanged with OBS_WEBSOCKET_OUTPUT_STARTED / _STOPPED and `path`.
  void record_started(const std::string& path);
  void record_stopped(const std::string& path);
  // One InputVolumeMeters event: `input` at `level` (multiplier) on both channels.
  void meters(const std::string& input, float level);
  // Cuts the session's TCP connection, as a broadcaster that crashed or lost
  // its network; the agent reconnects to the next accept_session.
  void drop();

private:
  void event(const std::string& type, const std::string& data_json);

  FakeWsServer server_;
  std::shared_ptr<FakeWsConnection> conn_;
};

}  // namespace vantorel::test
