#pragma once
// The relay's cloud storage of clips and reels: the three-step upload (a
// presigned address from the relay, the PUT of the file to it, the
// confirmation) and the deletion of a stored copy. Every relay request
// carries the pairing code and the agent token; the object store's PUT
// carries neither.
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"
#include "relay/client.hpp"

namespace vantorel::relay {

// What the relay keeps copies of. Each kind has its own routes
// (/api/clips/..., /api/reels/...), id member ("clip_id", "reel_id") and
// message texts.
enum class CloudKind { Clip, Reel };

// Uploads the file as the object `filename` of item `id`; the storage key
// the relay confirmed, never empty: a confirmation without a key is the
// failure "relay confirm named no storage key" ("relay reel confirm ..."),
// so that the item keeps counting as one without a cloud copy.
awaitable<Result<std::string>> upload_to_cloud(asio::thread_pool& pool, const Access& relay, CloudKind kind,
                                               std::int64_t id, std::string file_path, std::string filename);

// Asks the relay to delete the copy of item `id`; the relay's answer,
// whatever its status, or the error when there was none.
awaitable<Result<http::Response>> send_cloud_delete(asio::thread_pool& pool, const Access& relay, CloudKind kind,
                                                    std::int64_t id);

// The relay's answer to a deletion says the copy is gone: it deleted it
// (2xx) or never had it (404).
bool cloud_copy_gone(const http::Response& answer);

// The agent's whole cloud storage: what it takes (GET /api/storage/usage)
// and the deletion of every stored item of one kind (DELETE
// /api/storage/{kind}, kind "backups", "clips", "reels" or "all"). The
// relay's answer, whatever its status, or the transport error.
awaitable<Result<http::Response>> send_storage_usage(asio::thread_pool& pool, const Access& relay);
awaitable<Result<http::Response>> send_storage_delete(asio::thread_pool& pool, const Access& relay,
                                                      std::string_view kind);

}  // namespace vantorel::relay
