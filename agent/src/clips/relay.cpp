/*
 * Puts a clip file into cloud storage and takes it out again, as coroutines that send HTTP through
 * a client on the given pool. An upload runs in a fixed order: the file is measured, the relay
 * issues an address, a content type and a key, the file goes to that address, and the key returns
 * to the relay for confirmation. Each request needs the answer before it, so the first failure
 * ends the upload with an error. Nothing is retried, and a failed confirmation leaves the stored
 * object where it is.
 */
#include "clips/relay.hpp"

#include <filesystem>

#include "common/text.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"

namespace vantorel::clips {

namespace fs = std::filesystem;

namespace {

std::string base_of(const RelayAccess& r) {
  // Callers append paths that begin with a slash, so "host/app//" must become "host/app" to avoid
  // a doubled one.
  std::string base = r.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Headers relay_headers(const RelayAccess& r) { return {{"x-relay-code", r.code}, {"x-agent-token", r.token}}; }

// The object's name: the path's last real component, else "clip_{id}.mp4".
std::string upload_name(const std::string& path, std::int64_t clip_id) {
  // Normalising resolves dots first: "a/x/../b.mp4" gives "b.mp4". "clips/day/" has an empty
  // filename, so the parent's last part, "day", is used.
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return "clip_" + std::to_string(clip_id) + ".mp4";
  // The name goes into a JSON request, and dumping text that is not valid UTF-8 throws by default.
  return text::utf8_lossy(name);
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id,
                                                    std::string file_path) {
  std::error_code ec;
  const auto size = fs::file_size(file_path, ec);
  if (ec) co_return fail(Error{ec.message()}.context("failed to stat clip file: " + file_path));
  const std::string base = base_of(relay);
  http::Client client(pool);

  nlohmann::json ask = {{"clip_id", clip_id}, {"filename", upload_name(file_path, clip_id)}, {"size_bytes", size}};
  auto issued = co_await client.post_json(base + "/api/clips/upload-url", ask.dump(), relay_headers(relay));
  if (!issued) co_return fail(issued.error().context("failed to request presigned upload URL from relay"));
  if (!issued->ok())
    co_return fail("relay returned " + http::status_text(issued->status) + " for upload-url: " + issued->body);
  auto presign = model::parse_json(issued->body);
  // These stay empty when the reply is not a JSON object, so the one check below covers bad JSON
  // and absent or mistyped members alike.
  std::optional<std::string> url, content_type, key;
  if (presign && presign->is_object()) {
    url = string_member(*presign, "presigned_url");
    content_type = string_member(*presign, "content_type");
    key = string_member(*presign, "r2_key");
  }
  if (!url || !content_type || !key) co_return fail("failed to parse upload-url response");

  http::Request put;
  put.method = "PUT";
  put.url = *url;
  put.headers = {{"content-type", *content_type}};
  put.body_file = file_path;
  auto stored = co_await client.send(std::move(put));
  if (!stored) co_return fail(stored.error().context("failed to upload clip to R2"));
  if (!stored->ok()) co_return fail("R2 upload returned " + http::status_text(stored->status));

  nlohmann::json confirm = {{"clip_id", clip_id}, {"r2_key", *key}};
  auto confirmed = co_await client.post_json(base + "/api/clips/upload-confirm", confirm.dump(), relay_headers(relay));
  if (!confirmed) co_return fail(confirmed.error().context("failed to confirm clip upload with relay"));
  if (!confirmed->ok()) {
    // The relay's text goes to the log only; the caller's error holds just the status.
    log::warn("relay returned " + http::status_text(confirmed->status) + " for upload-confirm: " + confirmed->body);
    co_return fail("relay confirm failed: " + http::status_text(confirmed->status));
  }
  auto reply = model::parse_json(confirmed->body);
  if (!reply || !reply->is_object()) co_return fail("failed to parse confirm response");
  // Null counts as no key and still succeeds; a key of another type fails the call although the
  // relay has accepted the confirmation.
  std::string settled;
  if (auto it = reply->find("r2_key"); it != reply->end() && !it->is_null()) {
    if (!it->is_string()) co_return fail("failed to parse confirm response");
    settled = it->get<std::string>();
  }
  log::info("clip " + std::to_string(clip_id) + " uploaded to cloud, r2_key: " + settled);
  co_return settled;
}

awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id) {
  http::Client client(pool);
  http::Request req;
  req.method = "DELETE";
  req.url = base_of(relay) + "/api/clips/cloud/" + std::to_string(clip_id);
  req.headers = relay_headers(relay);
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail(r.error().context("failed to delete clip from cloud"));
  // With 404 a success, a delete repeated after a lost answer still succeeds.
  if (r->ok() || r->status == 404) co_return Status{};
  co_return fail("relay returned " + http::status_text(r->status) + " for cloud clip delete: " + r->body);
}

}  // namespace vantorel::clips
