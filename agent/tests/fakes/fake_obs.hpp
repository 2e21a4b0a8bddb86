#pragma once
// A scripted broadcaster on 127.0.0.1 for tests of the running agent: one
// WebSocket session without authentication whose state query answers
// "nothing running" (or a recording into a given folder), then the events a
// test sends (recording started and stopped with a file path, input level
// meters). It can be killed and started again on the same port.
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
#include <optional>
#include <string>

#include "fakes/ws_server.hpp"

namespace vantorel::test {

class FakeObs {
public:
  FakeObs();
  ~FakeObs();

  unsigned short port() const { return port_; }

  // Accepts the agent's connection and runs the handshake and the state
  // query. With `recording_dir` the query answers that a recording runs and
  // is written into that folder; otherwise that nothing runs.
  ::testing::AssertionResult accept_session(std::chrono::milliseconds limit = std::chrono::seconds(25),
                                            const std::optional<std::string>& recording_dir = std::nullopt);

  // RecordStateChanged with OBS_WEBSOCKET_OUTPUT_STARTED / _STOPPED and `path`.
  void record_started(const std::string& path);
  void record_stopped(const std::string& path);
  // One InputVolumeMeters event: `input` at `level` (multiplier) on both channels.
  void meters(const std::string& input, float level);
  // Cuts the session's TCP connection, as a broadcaster that crashed or lost
  // its network; the agent reconnects to the next accept_session.
  void drop();
  // The broadcaster quits or crashes for good: the session is cut and
  // nothing listens on the port any more, so every attempt is refused.
  void kill();
  // Starts listening again on the same port after kill().
  void restart();

private:
  void event(const std::string& type, const std::string& data_json);

  std::unique_ptr<FakeWsServer> server_;
  unsigned short port_ = 0;
  std::shared_ptr<FakeWsConnection> conn_;
};

}  // namespace vantorel::test
