#pragma once
// The moderation routes on a real HTTP server (TestServer) with the agent's
// real chat hub, the Twitch channel record and credential cells of its state,
// and fake platforms on 127.0.0.1 that the endpoint variables point at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "chat/hub.hpp"
#include "core/app_state.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {

class ModerationServer {
public:
  // The configuration names the Twitch channel "chan" and a client id
  // unless `setup.configure` says otherwise.
  explicit ModerationServer(ServerSetup setup = {}) : server(with_twitch(std::move(setup))) {
    chat_rx = server.state->chat_hub->subscribe_chat();
  }

  void start() { server.start(); }

  // The Twitch channel record the statistics poller would publish.
  void set_channel_record(const std::string& channel, const std::string& broadcaster_id = "42") {
    server.state->twitch_connection.set(TwitchConnection{"tok-helix", "cid-1", broadcaster_id, channel});
  }

  // POST with the API token and a JSON body.
  Response post(const std::string& path, const std::string& body,
                const std::string& content_type = "application/json") const {
    std::vector<std::string> headers{bearer()};
    if (!content_type.empty()) headers.push_back("content-type: " + content_type);
    return fetch(server.port, "POST", path, headers, body);
  }

  // The next line of the hub's chat feed within `limit`.
  std::optional<LiveChatMessage> next_chat(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (auto item = chat_rx.try_recv()) {
        if (auto* m = std::get_if<std::shared_ptr<const LiveChatMessage>>(&*item)) return **m;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  TestServer server;
  Broadcast<LiveChatMessage>::Receiver chat_rx;

private:
  static ServerSetup with_twitch(ServerSetup setup) {
    setup.configure = [then = std::move(setup.configure)](Config& c) {
      c.twitch_channel = "chan";
      c.twitch_client_id = "cid-1";
      if (then) then(c);
    };
    return setup;
  }
};

// Polls `done` every 10 ms until it holds or `limit` passes.
template <class F>
bool poll_until(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// {"error": message} of an answer, or "" when it has none.
inline std::string error_of(const Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "";
  return j["error"].get<std::string>();
}

}  // namespace vantorel::test
