#pragma once
// The relay's cloud storage of clips: the three-step upload (a presigned
// address from the relay, the PUT of the file to it, the confirmation) and
// the deletion of a stored copy. Every relay request carries the pairing
// code and the agent token; the object store's PUT carries neither.
#include <cstdint>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::clips {

struct RelayAccess {
  std::string url;  // base address; trailing slashes are ignored
  std::string code;
  std::string token;
};

// Uploads the file and gives the storage key the relay confirmed (empty when
// the confirmation names none).
awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id,
                                                    std::string file_path);

// Deletes the clip's cloud copy. Success when the relay answers 2xx or 404
// (already gone); any other answer or no answer is an error.
awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, RelayAccess relay, std::int64_t clip_id);

}  // namespace vantorel::clips
