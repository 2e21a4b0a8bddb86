#pragma once
// What every uploader of a social post is given and gives back, and the text
// rules they share. The publish task calls exactly one uploader per run; the
// uploader reports its states through the run's PostProgress and returns the
// platform's post id and address, or one Error whose message is stored as
// the post's error unchanged (so it holds everything the user must read, and
// never a token).
//
// Uploads stream the reel from disk a chunk at a time through the one HTTP
// client (nothing holds a thread, and a reel of hundreds of megabytes never
// sits in memory whole); each request has the client's stall limit instead
// of no limit at all.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/json.hpp"
#include "model/request_bodies.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

class PostProgress;

struct UploadJob {
  AppState& state;
  PostProgress& progress;
  std::int64_t post_id = 0;
  const std::string& access_token;
  const std::string& video_path;
  const model::PlatformContent& content;
  // The platform steps an earlier attempt of the post stored (an object,
  // empty when there were none). An uploader asks the platform about them
  // before it sends anything again: what the platform already holds or
  // has published is taken up, not made a second time.
  nlohmann::json earlier_steps = nlohmann::json::object();
  // The account's own id on the platform, when the account row has one.
  std::optional<std::string> platform_user_id;
};

struct Published {
  std::string post_id;  // the platform's id of the post (YouTube: the video id)
  std::string url;      // its public address; may be empty (TikTok)
};

using UploadResult = Result<Published>;
using Uploader = awaitable<UploadResult> (*)(const UploadJob&);

awaitable<UploadResult> upload_youtube_video(const UploadJob& job);  // social/youtube.cpp
// After a YouTube upload: the video's frame at `thumbnail_time`, when one is
// given, becomes its thumbnail; a failure is logged (social/youtube.cpp).
awaitable<void> set_youtube_thumbnail(const UploadJob& job, const Published& published,
                                      std::optional<double> thumbnail_time);
awaitable<UploadResult> publish_tiktok_video(const UploadJob& job);   // social/tiktok.cpp
awaitable<UploadResult> publish_twitter_video(const UploadJob& job);  // social/twitter.cpp
// publish_facebook_reel (social/facebook.hpp), publish_instagram_reel (social/instagram.hpp)

// The uploader of a platform text, or nullptr for a platform without one.
Uploader uploader_for(std::string_view platform);

// The tag words of hashtags: each one as it is when it begins with "#", else
// "#" in front (an empty one becomes "#"), joined with single spaces.
std::string hashtag_words(const std::vector<std::string>& hashtags);

// `text` when it has at most `limit` Unicode characters, else its first
// `limit - tail's characters` characters followed by `tail`.
std::string cut_to_chars(std::string_view text, std::size_t limit, std::string_view tail = "...");

// "failed to read video file <path>: <cause>"
std::string video_file_read_error(std::string_view path, std::string_view cause);

// The pause before each status poll of X and TikTok: VANTOREL_SOCIAL_POLL_MS
// when set, else 5 s.
std::chrono::milliseconds social_poll_pause();

}  // namespace vantorel::social
