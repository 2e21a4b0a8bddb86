#include "relay/cloud_storage.hpp"

#include <chrono>
#include <filesystem>

#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"

namespace vantorel::relay {

namespace fs = std::filesystem;

namespace {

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
  JsonType json_type;
  std::chrono::milliseconds limit;  // 0: none
};

const KindForm& form_of(CloudKind kind) {
  static const KindForm clip{"clip", "/api/clips", "clip_id", "", "", JsonType::first, std::chrono::milliseconds{0}};
  static const KindForm reel{
      "reel", "/api/reels", "reel_id", "reel ", " for reel", JsonType::last, std::chrono::milliseconds{60000}};
  return kind == CloudKind::Clip ? clip : reel;
}

// The kind's request to `path` under its routes, in its time limit.
http::Request kind_request(const KindForm& k, const Access& r, std::string method, std::string_view path,
                           Body body = {}) {
  http::Request req =
      request(r, std::move(method), std::string(k.routes) + std::string(path), Identity::headers, std::move(body));
  req.timeout = k.limit;
  return req;
}

http::Request kind_post(const KindForm& k, const Access& r, std::string_view path, const nlohmann::json& body) {
  return kind_request(k, r, "POST", path, JsonBody{body.dump(), k.json_type});
}

}  // namespace

awaitable<Result<std::string>> upload_to_cloud(asio::thread_pool& pool, const Access& relay, CloudKind kind,
                                               std::int64_t id, std::string file_path, std::string filename) {
  const KindForm& k = form_of(kind);
  const std::string word = k.word;
  std::error_code ec;
  const auto size = fs::file_size(file_path, ec);
  if (ec) co_return fail(Error{ec.message()}.context("failed to stat " + std::string(k.noun) + " file: " + file_path));
  http::Client client(pool);

  nlohmann::json ask = {{k.id_member, id}, {"filename", std::move(filename)}, {"size_bytes", size}};
  // Each request is built before it is awaited: a temporary inside a
  // co_await expression is destroyed twice by this compiler.
  http::Request offer_request = kind_post(k, relay, "/upload-url", ask);
  auto offer = co_await client.send(std::move(offer_request));
  if (!offer)
    co_return fail(offer.error().context("failed to request presigned upload URL from relay" + std::string(k.from)));
  if (!offer->ok())
    co_return fail("relay returned " + http::status_text(offer->status) + " for " + word +
                   "upload-url: " + offer->body);
  auto presign = model::read_json<model::UploadUrlResponse>(offer->body);
  if (!presign) co_return fail("failed to parse " + word + "upload-url response");

  http::Request put = request("PUT", presign->presigned_url, {}, FileBody{file_path, presign->content_type});
  put.service = "upload";
  auto stored = co_await client.send(std::move(put));
  if (!stored) co_return fail(stored.error().context("failed to upload " + std::string(k.noun) + " to R2"));
  if (!stored->ok()) co_return fail("R2 " + word + "upload returned " + http::status_text(stored->status));

  nlohmann::json confirm = {{k.id_member, id}, {"r2_key", presign->r2_key}};
  http::Request confirm_request = kind_post(k, relay, "/upload-confirm", confirm);
  auto confirmed = co_await client.send(std::move(confirm_request));
  if (!confirmed)
    co_return fail(confirmed.error().context("failed to confirm " + std::string(k.noun) + " upload with relay"));
  if (!confirmed->ok()) {
    log::warn("relay returned " + http::status_text(confirmed->status) + " for " + word +
              "upload-confirm: " + confirmed->body);
    co_return fail("relay " + word + "confirm failed: " + http::status_text(confirmed->status));
  }
  auto reply = model::read_json<model::ConfirmResponse>(confirmed->body);
  if (!reply) co_return fail("failed to parse " + word + "confirm response");
  // The key is what the caller stores and what tells an uploaded copy from a
  // missing one: a confirmation that names none did not settle the upload.
  const std::string settled = reply->r2_key.value_or("");
  if (settled.empty()) co_return fail("relay " + word + "confirm named no storage key");
  log::info(std::string(k.noun) + " " + std::to_string(id) + " uploaded to cloud, r2_key: " + settled);
  co_return settled;
}

awaitable<Result<http::Response>> send_cloud_delete(asio::thread_pool& pool, const Access& relay, CloudKind kind,
                                                    std::int64_t id) {
  const KindForm& k = form_of(kind);
  http::Client client(pool);
  http::Request del = kind_request(k, relay, "DELETE", "/cloud/" + std::to_string(id));
  co_return co_await client.send(std::move(del));
}

bool cloud_copy_gone(const http::Response& answer) { return answer.ok() || answer.status == 404; }

awaitable<Result<http::Response>> send_storage_usage(asio::thread_pool& pool, const Access& relay) {
  http::Client client(pool);
  http::Request ask = request(relay, "GET", "/api/storage/usage", Identity::headers);
  co_return co_await client.send(std::move(ask));
}

awaitable<Result<http::Response>> send_storage_delete(asio::thread_pool& pool, const Access& relay,
                                                      std::string_view kind) {
  http::Client client(pool);
  http::Request del = request(relay, "DELETE", "/api/storage/" + std::string(kind), Identity::headers);
  co_return co_await client.send(std::move(del));
}

}  // namespace vantorel::relay
