#pragma once
// The agent binary started by a test: a private data directory, a free port,
// no resources, and the outcome read back through its own HTTP API, its
// event stream and its database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/server_fixture.hpp"
#include "support.hpp"

namespace vantorel::test {

// Killed at the end unless stopped in an orderly way before.
class RunningAgent {
public:
  // Generous: the agent starts, spawns helpers and waits through its
  // reconnect pauses on a loaded machine.
  static constexpr std::chrono::milliseconds kStartLimit{20000};
  static constexpr std::chrono::milliseconds kPollLimit{15000};

  RunningAgent();
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // Starts the binary with `env`; returns once it printed its token and listens.
  ::testing::AssertionResult start();

  // A request with the API token (and a JSON body when `body` is not empty).
  Response request(const std::string& method, const std::string& path, const std::string& body = {});
  // GET `path` with the API token; its body as JSON (null when not 200 or not JSON).
  nlohmann::json get_json(const std::string& path);

  // Polls `done` until it holds or `limit` passes; the agent's output is
  // drained meanwhile so that its writes never block.
  bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit = kPollLimit);

  // Interrupts the agent (its orderly shutdown); the exit status.
  std::optional<int> stop();
  std::string log();

  // The agent's database, read from the test.
  std::string db_path() const;
  std::optional<std::int64_t> scalar(const std::string& sql) const;
  std::optional<std::string> text(const std::string& sql) const;
  // One setting: while the agent runs, stored through its settings route
  // (PUT /api/config), in effect once that answers; before the start (or
  // after a stop) written into the database the agent will open, laying it
  // down when missing.
  ::testing::AssertionResult set_config(const std::string& key, const std::string& value);

  TempDir dir;
  unsigned short port = free_port();
  std::map<std::string, std::string> env;
  // A program (and its arguments) that runs the agent binary, which is
  // appended last: for example one that mounts a small file system first.
  std::vector<std::string> launcher;
  std::unique_ptr<Process> proc;
  std::string token;

private:
  bool stopped_ = false;
  bool listening_ = false;  // started and not stopped since
};

// The agent's event stream (GET /api/events): every frame, kept in order of
// arrival as its event name and its data read as JSON.
class EventStreamReader {
public:
  struct Frame {
    std::string event;
    nlohmann::json data;
  };

  EventStreamReader(unsigned short port, const std::string& token);

  // Waits until a frame of `event` whose data satisfies `match` has arrived;
  // that frame, or nothing after `limit`.
  std::optional<Frame> wait_for(const std::string& event, const std::function<bool(const nlohmann::json&)>& match,
                                std::chrono::milliseconds limit = RunningAgent::kPollLimit);
  // Every frame read so far.
  const std::vector<Frame>& frames() const { return frames_; }
  // Reads what has arrived for up to `limit`.
  void read_for(std::chrono::milliseconds limit);

  unsigned status = 0;

private:
  void take_frames();

  Client client_;
  std::string pending_;
  std::vector<Frame> frames_;
};

// Points the Twitch chat and statistics of an agent environment at fakes:
// the IRC WebSocket, Helix, the app-token endpoint and the channel page.
inline void point_twitch_at(std::map<std::string, std::string>& env, const std::string& irc, const std::string& helix,
                            const std::string& oauth, const std::string& web) {
  env["VANTOREL_ENDPOINT_TWITCH_IRC"] = irc;
  env["VANTOREL_ENDPOINT_TWITCH_HELIX"] = helix;
  env["VANTOREL_ENDPOINT_TWITCH_OAUTH"] = oauth;
  env["VANTOREL_ENDPOINT_TWITCH_WEB"] = web;
}

}  // namespace vantorel::test
