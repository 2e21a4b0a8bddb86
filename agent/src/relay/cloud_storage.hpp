#pragma once
// The relay's cloud storage of clips and reels: the three-step upload (a
// presigned address from the relay, the PUT of the file to it, the
// confirmation) and the deletion of a stored copy. Every relay request
// carries the pairing code and the agent token; the object store's PUT
// carries neither.
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel::library {

struct RelayAccess {
  std::string url;  // base address; trailing slashes are ignored
  std::string code;
  std::string token;
};

// The access the credentials give; none unless all three are set.
std::optional<RelayAccess> relay_access(const RelayCredentials& creds);

// What the relay keeps copies of. Each kind has its own routes
// (/api/clips/..., /api/reels/...), id member ("clip_id", "reel_id") and
// message texts.
enum class CloudKind { Clip, Reel };

// Uploads the file as the object `filename` of item `id`; the storage key
// the relay confirmed (empty when the confirmation names none).
awaitable<Result<std::string>> upload_to_cloud(asio::thread_pool& pool, const RelayAccess& relay, CloudKind kind,
                                               std::int64_t id, std::string file_path, std::string filename);

// Asks the relay to delete the copy of item `id`; the relay's answer,
// whatever its status, or the error when there was none.
awaitable<Result<http::Response>> send_cloud_delete(asio::thread_pool& pool, const RelayAccess& relay, CloudKind kind,
                                                    std::int64_t id);

// Uploads the clip file, named after its last real path component
// ("clip_{id}.mp4" when it has none); the confirmed storage key.
awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id,
                                                    std::string file_path);

// Deletes the clip's cloud copy. Success when the relay answers 2xx or 404
// (already gone); any other answer or no answer is an error.
awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id);

}  // namespace vantorel::library
