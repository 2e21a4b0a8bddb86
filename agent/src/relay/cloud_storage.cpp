#include "relay/cloud_storage.hpp"

#include <chrono>
#include <filesystem>

#include "common/text.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {
using model::string_member;

// How the requests and texts of one kind read. The reel requests were
// written later: they name their JSON body after the relay headers (in lower
// case) and give the relay a time limit; the relay sees each form as it
// always has.
struct KindForm {
  const char* noun;       // "clip"
  const char* routes;     // "/api/clips"
  const char* id_member;  // "clip_id"
  const char* word;       // what the reel texts add before "upload-url", "confirm"...: "" or "reel "
  const char* from;       // what follows "...URL from relay": "" or " for reel"
  bool json_type_first;
  std::chrono::milliseconds limit;  // 0: none
};

const KindForm& form_of(CloudKind kind) {
  static const KindForm clip{"clip", "/api/clips", "clip_id", "", "", true, std::chrono::milliseconds{0}};
  static const KindForm reel{
      "reel", "/api/reels", "reel_id", "reel ", " for reel", false, std::chrono::milliseconds{60000}};
  return kind == CloudKind::Clip ? clip : reel;
}

std::string base_of(const RelayAccess& r) {
  std::string base = r.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Request relay_request(const KindForm& k, const RelayAccess& r, std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"x-relay-code", r.code}, {"x-agent-token", r.token}};
  req.timeout = k.limit;
  return req;
}

http::Request relay_post(const KindForm& k, const RelayAccess& r, std::string url, std::string json_text) {
  http::Request req = relay_request(k, r, "POST", std::move(url));
  if (k.json_type_first)
    req.headers.insert(req.headers.begin(), http::Header{"Content-Type", "application/json"});
  else
    req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(json_text);
  return req;
}

// The object's name: the path's last real component, else "clip_{id}.mp4".
std::string upload_name(const std::string& path, std::int64_t clip_id) {
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return "clip_" + std::to_string(clip_id) + ".mp4";
  return text::utf8_lossy(name);
}

}  // namespace

awaitable<Result<std::string>> upload_to_cloud(asio::thread_pool& pool, const RelayAccess& relay, CloudKind kind,
                                               std::int64_t id, std::string file_path, std::string filename) {
  const KindForm& k = form_of(kind);
  const std::string word = k.word;
  std::error_code ec;
  const auto size = fs::file_size(file_path, ec);
  if (ec) co_return fail(Error{ec.message()}.context("failed to stat " + std::string(k.noun) + " file: " + file_path));
  const std::string base = base_of(relay) + k.routes;
  http::Client client(pool);

  nlohmann::json ask = {{k.id_member, id}, {"filename", std::move(filename)}, {"size_bytes", size}};
  auto issued = co_await client.send(relay_post(k, relay, base + "/upload-url", ask.dump()));
  if (!issued)
    co_return fail(issued.error().context("failed to request presigned upload URL from relay" + std::string(k.from)));
  if (!issued->ok())
    co_return fail("relay returned " + http::status_text(issued->status) + " for " + word +
                   "upload-url: " + issued->body);
  auto presign = model::parse_json(issued->body);
  std::optional<std::string> url, content_type, key;
  if (presign && presign->is_object()) {
    url = string_member(*presign, "presigned_url");
    content_type = string_member(*presign, "content_type");
    key = string_member(*presign, "r2_key");
  }
  if (!url || !content_type || !key) co_return fail("failed to parse " + word + "upload-url response");

  http::Request put;
  put.method = "PUT";
  put.url = *url;
  put.headers = {{"content-type", *content_type}};
  put.body_file = file_path;
  auto stored = co_await client.send(std::move(put));
  if (!stored) co_return fail(stored.error().context("failed to upload " + std::string(k.noun) + " to R2"));
  if (!stored->ok()) co_return fail("R2 " + word + "upload returned " + http::status_text(stored->status));

  nlohmann::json confirm = {{k.id_member, id}, {"r2_key", *key}};
  auto confirmed = co_await client.send(relay_post(k, relay, base + "/upload-confirm", confirm.dump()));
  if (!confirmed)
    co_return fail(confirmed.error().context("failed to confirm " + std::string(k.noun) + " upload with relay"));
  if (!confirmed->ok()) {
    log::warn("relay returned " + http::status_text(confirmed->status) + " for " + word +
              "upload-confirm: " + confirmed->body);
    co_return fail("relay " + word + "confirm failed: " + http::status_text(confirmed->status));
  }
  auto reply = model::parse_json(confirmed->body);
  if (!reply || !reply->is_object()) co_return fail("failed to parse " + word + "confirm response");
  std::string settled;
  if (auto it = reply->find("r2_key"); it != reply->end() && !it->is_null()) {
    if (!it->is_string()) co_return fail("failed to parse " + word + "confirm response");
    settled = it->get<std::string>();
  }
  log::info(std::string(k.noun) + " " + std::to_string(id) + " uploaded to cloud, r2_key: " + settled);
  co_return settled;
}

awaitable<Result<http::Response>> send_cloud_delete(asio::thread_pool& pool, const RelayAccess& relay, CloudKind kind,
                                                    std::int64_t id) {
  const KindForm& k = form_of(kind);
  http::Client client(pool);
  co_return co_await client.send(
      relay_request(k, relay, "DELETE", base_of(relay) + k.routes + "/cloud/" + std::to_string(id)));
}

awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id,
                                                    std::string file_path) {
  std::string name = upload_name(file_path, clip_id);
  co_return co_await upload_to_cloud(pool, relay, CloudKind::Clip, clip_id, std::move(file_path), std::move(name));
}

awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id) {
  auto r = co_await send_cloud_delete(pool, relay, CloudKind::Clip, clip_id);
  if (!r) co_return fail(r.error().context("failed to delete clip from cloud"));
  if (r->ok() || r->status == 404) co_return Status{};
  co_return fail("relay returned " + http::status_text(r->status) + " for cloud clip delete: " + r->body);
}

std::optional<RelayAccess> relay_access(const RelayCredentials& creds) {
  if (!creds.complete()) return std::nullopt;
  return RelayAccess{*creds.url, *creds.code, *creds.token};
}

}  // namespace vantorel::library
