#pragma once
// The id of a TikTok user's live room: from the state embedded in the user's
// live page, else from the room API. The base address of TikTok's web site is
// endpoint(Service::tiktok_web) unless the options name one.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

inline constexpr std::string_view kTikTokWebUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

struct TikTokRoomOptions {
  std::string web_base;  // empty: the endpoint's value
  // Each of the two requests is abandoned after this long.
  std::chrono::milliseconds request_timeout{30000};
};

// Finds the room id of `user` (without "@"): a non-empty text other than "0".
awaitable<Result<std::string>> resolve_tiktok_room(http::Client& client, const std::string& user,
                                                   const TikTokRoomOptions& options = {});

// The room id in a live page's embedded state.
Result<std::string> room_id_from_live_page(std::string_view html);
// The room id in the room API's answer.
Result<std::string> room_id_from_room_api(const nlohmann::json& answer);

// The first of two JSON pointers that exists decides: a string gives its text,
// an integer in the signed 64-bit range its decimal digits; anything else, or
// neither pointer existing, gives none.
std::optional<std::string> room_id_at(const nlohmann::json& doc, std::string_view first, std::string_view second);

}  // namespace vantorel
