#include "reels/cloud.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "db/reels.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "state.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kRelayLimit{60000};

std::string base_of(std::string_view url) {
  std::string b(url);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

http::Headers relay_headers(const RelayLogin& r) {
  return {{"x-relay-code", r.code}, {"x-agent-token", r.token}, {"content-type", "application/json"}};
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string reel_cloud_delete_url(std::string_view relay_url, std::int64_t reel_id) {
  return base_of(relay_url) + "/api/reels/cloud/" + std::to_string(reel_id);
}

awaitable<Result<std::string>> upload_reel_file_to_cloud(asio::thread_pool& pool, RelayLogin relay,
                                                         std::string file_path, std::int64_t reel_id) {
  std::error_code ec;
  const auto size = fs::file_size(file_path, ec);
  if (ec) co_return fail(fmt::format("failed to stat reel file: {}: {}", file_path, ec.message()));
  std::string name = fs::path(file_path).filename().string();
  if (name.empty() || name == "." || name == "..") name = fmt::format("reel_{}.mp4", reel_id);
  const std::string base = base_of(relay.url);
  http::Client client(pool);

  json ask = {{"reel_id", reel_id}, {"filename", name}, {"size_bytes", size}};
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/reels/upload-url";
  req.headers = relay_headers(relay);
  req.body = ask.dump();
  req.timeout = kRelayLimit;
  auto r1 = co_await client.send(std::move(req));
  if (!r1) co_return fail("failed to request presigned upload URL from relay for reel: " + r1.error().message);
  if (!r1->ok())
    co_return fail(fmt::format("relay returned {} for reel upload-url: {}", http::status_text(r1->status), r1->body));
  auto answer = model::parse_json(r1->body);
  std::optional<std::string> presigned, content_type, key;
  if (answer && answer->is_object()) {
    presigned = text_member(*answer, "presigned_url");
    content_type = text_member(*answer, "content_type");
    key = text_member(*answer, "r2_key");
  }
  if (!presigned || !content_type || !key) co_return fail("failed to parse reel upload-url response");

  http::Request put;
  put.method = "PUT";
  put.url = *presigned;
  put.headers = {{"content-type", *content_type}};
  put.body_file = file_path;
  auto r2 = co_await client.send(std::move(put));
  if (!r2) co_return fail("failed to upload reel to R2: " + r2.error().message);
  if (!r2->ok()) co_return fail(fmt::format("R2 reel upload returned {}", http::status_text(r2->status)));

  json confirm = {{"reel_id", reel_id}, {"r2_key", *key}};
  http::Request req3;
  req3.method = "POST";
  req3.url = base + "/api/reels/upload-confirm";
  req3.headers = relay_headers(relay);
  req3.body = confirm.dump();
  req3.timeout = kRelayLimit;
  auto r3 = co_await client.send(std::move(req3));
  if (!r3) co_return fail("failed to confirm reel upload with relay: " + r3.error().message);
  if (!r3->ok()) {
    log::warn(fmt::format("relay returned {} for reel upload-confirm: {}", http::status_text(r3->status), r3->body));
    co_return fail(fmt::format("relay reel confirm failed: {}", http::status_text(r3->status)));
  }
  auto confirmed = model::parse_json(r3->body);
  if (!confirmed || !confirmed->is_object()) co_return fail("failed to parse reel confirm response");
  std::string settled;
  if (auto it = confirmed->find("r2_key"); it != confirmed->end()) {
    if (it->is_string())
      settled = it->get<std::string>();
    else if (!it->is_null())
      co_return fail("failed to parse reel confirm response");
  }
  log::info(fmt::format("reel {} uploaded to cloud, r2_key: {}", reel_id, settled));
  co_return settled;
}

awaitable<void> upload_reel_to_cloud(std::shared_ptr<AppState> state, RelayLogin relay, std::string file_path,
                                     std::int64_t reel_id) {
  auto key = co_await upload_reel_file_to_cloud(state->pool, std::move(relay), file_path, reel_id);
  if (!key) {
    log::warn(fmt::format("[render] reel {} cloud upload failed: {}", reel_id, key.error().message));
    co_return;
  }
  {
    auto conn = co_await state->db->lock();
    auto stored = co_await blocking(state->pool, [&] { return db::set_social_reel_cloud_url(*conn, reel_id, *key); });
    if (!stored) log::warn(fmt::format("[render] reel {} cloud url not stored: {}", reel_id, stored.error().message));
  }
  log::info(fmt::format("[render] reel {} uploaded to cloud", reel_id));
}

awaitable<void> delete_reel_from_cloud(std::shared_ptr<AppState> state, RelayLogin relay, std::int64_t reel_id) {
  http::Client client(state->pool);
  http::Request req;
  req.method = "DELETE";
  req.url = reel_cloud_delete_url(relay.url, reel_id);
  req.headers = {{"x-relay-code", relay.code}, {"x-agent-token", relay.token}};
  req.timeout = kRelayLimit;
  auto r = co_await client.send(std::move(req));
  if (!r) {
    log::warn(fmt::format("[render] reel {} cloud copy not deleted: {}", reel_id, r.error().message));
    co_return;
  }
  if (!r->ok())
    log::warn(fmt::format("relay returned {} for cloud reel delete: {}", http::status_text(r->status), r->body));
  // The copy is gone when the relay deleted it or never had it; any other
  // answer keeps cloud_url so that the deletion can be tried again.
  if (!r->ok() && r->status != 404) co_return;
  auto conn = co_await state->db->lock();
  co_await blocking(state->pool, [&] { return db::set_social_reel_cloud_url(*conn, reel_id, std::nullopt); });
}

}  // namespace vantorel::reels
