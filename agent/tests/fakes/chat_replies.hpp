#pragma once
// What the fake chat platforms send, shared by the connector tests and the
// end-to-end tests of the running agent: Kick's Pusher messages and channel
// documents, TikTok's live page. Header-only.
#include <nlohmann/json.hpp>

#include <string>

namespace vantorel::test::chat_replies {

// Kick: the channel documents the fake curl prints for "streamer" (chatroom
// 12345; 321 viewers, 1500 followers, live).
inline constexpr const char* kKickChannelV1 = R"({"id":1,"slug":"streamer","chatroom":{"id":12345}})";
inline constexpr const char* kKickChannelV2 =
    R"({"followers_count":1500,"livestream":{"is_live":true,"viewer_count":321}})";

// The subscription the agent sends for chatroom 12345, byte for byte.
inline constexpr const char* kKickSubscribe12345 =
    R"({"data":{"auth":"","channel":"chatrooms.12345.v2"},"event":"pusher:subscribe"})";

// Pusher's first message on a new connection.
inline constexpr const char* kPusherGreeting =
    R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"123.456\",\"activity_timeout\":120}"})";

// A Pusher message on chatroom 12345 whose data is the JSON text of `data`
// (escaped as a string, as Pusher sends it).
inline std::string pusher(const std::string& event, const nlohmann::json& data) {
  return nlohmann::json{{"event", event}, {"data", data.dump()}, {"channel", "chatrooms.12345.v2"}}.dump();
}

// TikTok: a user's live page with the room id in its embedded state.
inline std::string tiktok_live_page(const std::string& room) {
  return R"(<html><script id="SIGI_STATE" type="application/json">{"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":")" +
         room + R"("}}}}</script></html>)";
}

}  // namespace vantorel::test::chat_replies
