#pragma once
// The publish task: one detached run per post and attempt that carries a
// rendered reel to its platform. Its starters (the publish and publish-now
// routes, the retry route, the post scheduler) put the post into "pending"
// first and never wait for it; its results are the post's row, the
// "social-post-progress" events and the log.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "infra/async.hpp"
#include "model/request_bodies.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

struct PublishRun {
  std::int64_t post_id = 0;
  std::string platform;
  std::string video_path;
  model::PlatformContent content;
  std::optional<double> thumbnail_time;  // seconds into the video: a YouTube custom thumbnail
};

// Runs one attempt to its end: "uploading", the account's tokens, a YouTube
// token refresh, the platform's uploader, a YouTube thumbnail, and the final
// "published" or "failed" write, which lands after every progress write.
awaitable<void> publish_social_post(std::shared_ptr<AppState> state, PublishRun run);

// Starts publish_social_post as a detached job of its own.
void spawn_publish_task(const std::shared_ptr<AppState>& state, PublishRun run);

}  // namespace vantorel::social
