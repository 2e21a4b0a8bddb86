/*
 * Copies rendered reels to the relay's cloud storage, deletes them there, and updates the reel's
 * cloud_url to match. The upload comes before the database write because the key to store is its
 * result; a deletion clears the key only after the relay has answered. The two task coroutines
 * return no value and report failures in the log.
 */
#include "reels/cloud.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/reels.hpp"
#include "infra/log.hpp"
#include "relay/cloud_storage.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;

awaitable<Result<std::string>> upload_reel_file_to_cloud(asio::thread_pool& pool, relay::Access relay,
                                                         std::string file_path, std::int64_t reel_id) {
  std::string name = fs::path(file_path).filename().string();
  // A path ending in a slash has an empty file name, and "." or ".." names no file; reel 7 would
  // then be sent as reel_7.mp4.
  if (name.empty() || name == "." || name == "..") name = fmt::format("reel_{}.mp4", reel_id);
  co_return co_await relay::upload_to_cloud(pool, relay, relay::CloudKind::Reel, reel_id, std::move(file_path),
                                            std::move(name));
}

// The shared pointer is taken by value so that the coroutine keeps the application state alive
// while it is suspended. A failed upload leaves cloud_url untouched.
awaitable<void> upload_reel_to_cloud(std::shared_ptr<AppState> state, relay::Access relay, std::string file_path,
                                     std::int64_t reel_id) {
  auto key = co_await upload_reel_file_to_cloud(state->pool, std::move(relay), file_path, reel_id);
  if (!key) {
    log::warn(fmt::format("[render] reel {} cloud upload failed: {}", reel_id, key.error().message));
    co_return;
  }
  {
    auto stored = co_await with_shared_db(
        *state, [&](db::Db& conn) { return db::set_social_reel_cloud_url(conn, reel_id, *key); });
    if (!stored) log::warn(fmt::format("[render] reel {} cloud url not stored: {}", reel_id, stored.error().message));
  }
  log::info(fmt::format("[render] reel {} uploaded to cloud", reel_id));
}

awaitable<void> delete_reel_from_cloud(std::shared_ptr<AppState> state, relay::Access relay, std::int64_t reel_id) {
  auto r = co_await relay::send_cloud_delete(state->pool, relay, relay::CloudKind::Reel, reel_id);
  // An error here means there is no reply to judge. A reply with a failing status goes on below,
  // so a 404 is logged and still clears cloud_url.
  if (!r) {
    log::warn(fmt::format("[render] reel {} cloud copy not deleted: {}", reel_id, r.error().message));
    co_return;
  }
  if (!r->ok())
    log::warn(fmt::format("relay returned {} for cloud reel delete: {}", http::status_text(r->status), r->body));
  // The copy is gone when the relay deleted it or never had it; any other
  // answer keeps cloud_url so that the deletion can be tried again.
  if (!relay::cloud_copy_gone(*r)) co_return;
  co_await with_shared_db(*state,
                          [&](db::Db& conn) { return db::set_social_reel_cloud_url(conn, reel_id, std::nullopt); });
}

}  // namespace vantorel::reels
