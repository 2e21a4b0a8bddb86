#pragma once
// Reel copies in the relay's cloud storage (through
// relay/cloud_storage.hpp): the upload of a rendered file through a presigned
// address, and the deletion of a reel's copy.
#include <cstdint>
#include <memory>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "relay/cloud_storage.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::reels {

// Uploads the file (upload-url, PUT to the presigned address, upload-confirm);
// the confirmed storage key.
awaitable<Result<std::string>> upload_reel_file_to_cloud(asio::thread_pool& pool, relay::Access relay,
                                                         std::string file_path, std::int64_t reel_id);

// The upload task after a render: stores the key in cloud_url, or logs the failure.
awaitable<void> upload_reel_to_cloud(std::shared_ptr<AppState> state, relay::Access relay, std::string file_path,
                                     std::int64_t reel_id);

// The deletion task after a reel was deleted: asks the relay to delete the
// copy and clears cloud_url when the relay confirmed it (2xx) or has none (404).
awaitable<void> delete_reel_from_cloud(std::shared_ptr<AppState> state, relay::Access relay, std::int64_t reel_id);

}  // namespace vantorel::reels
