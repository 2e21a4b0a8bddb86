/*
 * Turns a TikTok user name into a room id with at most two GET requests: the live page first, then
 * the room API when the page cannot be fetched or yields no usable id. Both answers end up as
 * JSON, in which two candidate paths are tried in order. The name is checked before it goes into a
 * URL. A failure on the page side is only logged, so when both ways fail the caller gets the error
 * of the API side.
 */
#include "chat/tiktok_room.hpp"

#include <limits>

#include "chat/channel_name.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace {

using nlohmann::json;

// The end of the opening tag of the page's state script.
constexpr std::string_view kStateMarker = "SIGI_STATE\" type=\"application/json\">";
constexpr std::string_view kScriptEnd = "</script>";

// The value at a JSON pointer made of object keys only, or null when it does not exist.
const json* at_pointer(const json& doc, std::string_view pointer) {
  // `cur` points into `doc`, so the result is valid only as long as the document is. Each turn
  // cuts one "/token" off the front: "/data/roomId" looks up "data", then "roomId". An empty
  // pointer gives the document itself.
  const json* cur = &doc;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    const std::string_view token = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(token);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Must come before the signed test, which is also true for unsigned values: 9223372036854775808
  // gives none here instead of wrapping to a negative number below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::to_string(u);
  }
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

http::Headers room_headers() {
  return {{"User-Agent", std::string(kTikTokWebUserAgent)}, {"Accept-Language", "en-US,en;q=0.9"}};
}

// A GET with the two headers; a transport failure or a 4xx/5xx status is an error.
awaitable<Result<http::Response>> get_page(http::Client& client, std::string url, const TikTokRoomOptions& o) {
  http::Request req;
  req.method = "GET";
  // Copied, not moved, because the status error below still needs the address after the request is
  // gone.
  req.url = url;
  req.headers = room_headers();
  req.timeout = o.request_timeout;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail(r.error());
  // Only 400 to 599 fail; any other status, a 3xx included, is handed on for the parsers to judge
  // by its body.
  if (r->status >= 400 && r->status <= 599)
    co_return fail("HTTP status " + http::status_text(r->status) + " for url (" + url + ")");
  co_return std::move(*r);
}

}  // namespace

std::optional<std::string> room_id_at(const json& doc, std::string_view first, std::string_view second) {
  // With the API's two paths, {"data":{"user":{"roomId":null},"roomId":"7"}} gives none: the null
  // is found first and "7" is not tried.
  if (const json* v = at_pointer(doc, first)) return id_text(*v);
  if (const json* v = at_pointer(doc, second)) return id_text(*v);
  return std::nullopt;
}

Result<std::string> room_id_from_live_page(std::string_view html) {
  const auto start = html.find(kStateMarker);
  if (start == std::string_view::npos) return fail("SIGI_STATE not found in HTML");
  const auto body = start + kStateMarker.size();
  // Searching from `body` passes over the closing tags of earlier scripts.
  const auto end = html.find(kScriptEnd, body);
  if (end == std::string_view::npos) return fail("closing </script> not found after SIGI_STATE");
  auto parsed = model::parse_json(html.substr(body, end - body));
  if (!parsed) return fail(parsed.error().message);
  json state = std::move(*parsed);
  auto id = room_id_at(state, "/LiveRoom/liveRoomUserInfo/liveRoom/roomId", "/LiveRoom/liveRoomUserInfo/user/roomId");
  if (!id) return fail("roomId not found in SIGI_STATE JSON");
  // A number 0 has become "0" by now, so it is refused like the text. The failure sends
  // resolve_tiktok_room on to the API.
  if (id->empty() || *id == "0") return fail("roomId is empty or zero in SIGI_STATE");
  return *id;
}

Result<std::string> room_id_from_room_api(const json& answer) {
  auto id = room_id_at(answer, "/data/user/roomId", "/data/roomId");
  if (!id) return fail("roomId not found in API response: " + answer.dump());
  if (id->empty() || *id == "0") return fail("roomId is empty or zero from API");
  return *id;
}

awaitable<Result<std::string>> resolve_tiktok_room(http::Client& client, const std::string& user,
                                                   const TikTokRoomOptions& o) {
  // The name goes into a path and a query: only a checked one.
  if (user.empty()) co_return fail(ErrorKind::BadInput, "no tiktok channel");
  if (auto usable = check_tiktok_channel(user); !usable) co_return fail(usable.error());
  const std::string base = o.web_base.empty() ? endpoint(Service::tiktok_web) : o.web_base;

  auto page = co_await get_page(client, base + "/@" + user + "/live", o);
  // A failed fetch and a page without an id become the same kind of failed result, so either one
  // leads to the API request.
  Result<std::string> from_page = page ? room_id_from_live_page(page->body) : Result<std::string>(fail(page.error()));
  if (from_page) co_return from_page;
  log::debug("tiktok room: HTML scrape failed: " + from_page.error().message + ", trying API...");

  const std::string api_url = base + "/api-live/user/room/?uniqueId=" + user + "&sourceType=54";
  auto api = co_await get_page(client, api_url, o);
  if (!api) co_return fail(api.error());
  auto parsed = model::parse_json(api->body);
  if (!parsed) co_return fail("error decoding response body: " + parsed.error().message);
  json answer = std::move(*parsed);
  co_return room_id_from_room_api(answer);
}

}  // namespace vantorel
