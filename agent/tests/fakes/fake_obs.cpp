/*
 * Plays the broadcaster's side of the obs-websocket protocol over a fake WebSocket server. A test
 * first calls accept_session, which takes one connection through the handshake and the agent's
 * opening state queries, and then pushes events over that same connection. Dropping ends the
 * connection but leaves the server listening, while killing removes both until a restart.
 */
#include "fakes/fake_obs.hpp"

#include <nlohmann/json.hpp>

namespace vantorel::test {

using nlohmann::json;

// port_ is read from server_, so server_ has to be declared before it in the class. The number is
// kept because a restart needs it after the server is gone.
FakeObs::FakeObs() : server_(std::make_unique<FakeWsServer>()), port_(server_->port()) {}
FakeObs::~FakeObs() = default;

::testing::AssertionResult FakeObs::accept_session(std::chrono::milliseconds limit,
                                                   const std::optional<std::string>& recording_dir) {
  if (!server_) return ::testing::AssertionFailure() << "the broadcaster was killed";
  conn_ = server_->accept(limit);
  if (!conn_) return ::testing::AssertionFailure() << "the agent did not connect";
  // The server speaks first with Hello (op 0), waits for the client's Identify, whose content is
  // not checked, and confirms with Identified (op 2).
  conn_->send_text(json{{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}}.dump());
  if (!conn_->recv(limit)) return ::testing::AssertionFailure() << "no Identify";
  conn_->send_text(R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
  // recording_dir serves two answers: when given, recording is reported as active and the
  // directory is its value.
  const json answers = {{"GetRecordStatus", {{"outputActive", recording_dir.has_value()}}},
                        {"GetStreamStatus", {{"outputActive", false}}},
                        {"GetRecordDirectory", {{"recordDirectory", recording_dir.value_or("/nowhere")}}},
                        {"GetVideoSettings", {{"baseWidth", 640}, {"baseHeight", 360}}}};
  // Requests are answered by type, so the four may come in any order.
  for (int i = 0; i < 4; ++i) {
    auto req = conn_->recv(limit);
    if (!req) return ::testing::AssertionFailure() << "state query request " << i << " missing";
    // With exceptions off, malformed text gives a discarded value that is not an object, so d
    // stays null and the test gets a readable failure.
    auto j = json::parse(*req, nullptr, false);
    const json* d = j.is_object() && j.contains("d") ? &j["d"] : nullptr;
    if (!d || !d->contains("requestType") || !(*d)["requestType"].is_string())
      return ::testing::AssertionFailure() << "not a request: " << *req;
    const std::string type = (*d)["requestType"];
    if (!answers.contains(type)) return ::testing::AssertionFailure() << "unexpected request " << type;
    // The requestId is echoed because the client matches responses to requests by it; code 100
    // means success.
    conn_->send_text(json{{"op", 7},
                          {"d",
                           {{"requestType", type},
                            {"requestId", d->value("requestId", "")},
                            {"requestStatus", {{"result", true}, {"code", 100}}},
                            {"responseData", answers[type]}}}}
                         .dump());
  }
  return ::testing::AssertionSuccess();
}

void FakeObs::event(const std::string& type, const std::string& data_json) {
  // data_json is spliced in unescaped and must already be valid JSON. Without a connection the
  // event is silently discarded.
  if (conn_) conn_->send_text(R"({"op":5,"d":{"eventType":")" + type + R"(","eventData":)" + data_json + "}}");
}

void FakeObs::record_started(const std::string& path) {
  event("RecordStateChanged", json{{"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}, {"outputPath", path}}.dump());
}

void FakeObs::record_stopped(const std::string& path) {
  event("RecordStateChanged", json{{"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}, {"outputPath", path}}.dump());
}

void FakeObs::drop() {
  if (conn_) conn_->drop();
  // Clearing the pointer turns later events into no-ops until the next accept_session.
  conn_.reset();
}

void FakeObs::kill() {
  drop();
  server_.reset();
}

void FakeObs::restart() {
  // Reuses the first port so the agent can reconnect at the address it already has. Does nothing
  // while the server is still up.
  if (!server_) server_ = std::make_unique<FakeWsServer>(FakeWsServerOptions{.port = port_});
}

void FakeObs::meters(const std::string& input, float level) {
  // Each channel carries three level values, all set alike here, and the input is reported with
  // two identical channels.
  const json channel = json::array({level, level, level});
  event("InputVolumeMeters",
        json{{"inputs", json::array({{{"inputName", input}, {"inputLevelsMul", json::array({channel, channel})}}})}}
            .dump());
}

}  // namespace vantorel::test
