/*
 * Keeps one constant row per social platform and gives the rest of the program read access to the
 * rows. A row joins a platform's scopes, login steps, token renewal, upload functions and the
 * wording for an unreadable video, so a caller finds the row by id and calls through its function
 * pointers instead of branching on the platform. open_upload_video uses the table in the same way:
 * the row decides how a failed open is worded and whether an empty file is refused.
 */
#include "social/platform_table.hpp"

#include <fmt/format.h>

#include "social/facebook.hpp"
#include "social/instagram.hpp"

namespace vantorel::social {

namespace {

constexpr std::string_view kMetaRelayOnly = "Relay not configured — Meta platforms require relay for OAuth";

// Passes on only the message, so the error's kind is lost here. Besides serving most rows, it is
// the fallback wording for a platform without a row.
std::string read_error_words(const std::string& path, const Error& cause) {
  return video_file_read_error(path, cause.message);
}

// YouTube says which step failed: the opening, or taking the file's size.
std::string youtube_file_words(const std::string& path, const Error& cause) {
  // The error's kind tells the two steps apart: BadInput counts as a failed opening, any other
  // kind as a failed size query. Only the second text adds the path itself.
  if (cause.kind == ErrorKind::BadInput) return "cannot open video file: " + cause.message;
  return fmt::format("cannot stat video file '{}': {}", path, cause.message);
}

// For a row whose token is not renewed; the service has to hold some value, and the empty path and
// names go with TokenGrant::none.
constexpr TokenRenewal kNoRenewal{TokenGrant::none,       Service::meta_graph, "", "", "", false, false,
                                  std::chrono::seconds(0)};

// Ids must be unique, because the lookup stops at the first match. A null relay_account or
// after_upload means the platform has no such step, so test the pointer before calling it. The
// renewal entries are filled by position: two swapped names or flags would still compile.
constexpr PlatformInfo kPlatformTable[] = {
    {.id = "youtube",
     .display_name = "YouTube",
     .scopes = "youtube.upload",
     .oauth = {.direct_secret = "",
               .relay_missing = "",
               .build_auth_url = build_google_login,
               .exchange = exchange_google_code,
               .relay_account = nullptr,
               .relay_scopes = kTiktokScopes,
               .denied_message = "",
               .log_callback = false,
               .log_verifier = false},
     .renewal = {TokenGrant::google, Service::google_oauth, "/token", "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", false,
                 true, std::chrono::minutes(5)},
     .upload = upload_youtube_video,
     .after_upload = set_youtube_thumbnail,
     .unreadable_video = youtube_file_words,
     .refuses_empty_video = false},
    {.id = "twitter",
     .display_name = "X",
     .scopes = "tweet.write media.write",
     .oauth = {.direct_secret = "",
               .relay_missing = "",
               .build_auth_url = build_x_login,
               .exchange = exchange_x_code,
               .relay_account = nullptr,
               .relay_scopes = kTiktokScopes,
               .denied_message = "user denied Twitter OAuth",
               .log_callback = false,
               .log_verifier = false},
     .renewal = {TokenGrant::x, Service::x_api, "/2/oauth2/token", "X_CLIENT_ID", "X_CLIENT_SECRET", true, true,
                 std::chrono::minutes(5)},
     .upload = publish_twitter_video,
     .after_upload = nullptr,
     .unreadable_video = read_error_words,
     .refuses_empty_video = false},
    {.id = "tiktok",
     .display_name = "TikTok",
     .scopes = kTiktokScopes,
     .oauth = {.direct_secret = "TIKTOK_CLIENT_SECRET",
               .relay_missing = "Relay not configured — TikTok requires relay for OAuth",
               .build_auth_url = build_tiktok_login,
               .exchange = exchange_tiktok_code,
               .relay_account = relay_tiktok_account,
               .relay_scopes = kTiktokScopes,
               .denied_message = "",
               .log_callback = true,
               .log_verifier = true},
     .renewal = {TokenGrant::tiktok, Service::tiktok_open_api, "/v2/oauth/token/", "TIKTOK_CLIENT_KEY",
                 "TIKTOK_CLIENT_SECRET", false, true, std::chrono::minutes(5)},
     .upload = publish_tiktok_video,
     .after_upload = nullptr,
     .unreadable_video = read_error_words,
     // TikTok takes no empty upload, and its one chunk would have no byte range.
     .refuses_empty_video = true},
    {.id = "facebook",
     .display_name = "Facebook",
     .scopes = kFacebookScopes,
     .oauth = {.direct_secret = "META_APP_SECRET",
               .relay_missing = kMetaRelayOnly,
               .build_auth_url = build_facebook_login,
               .exchange = exchange_facebook_login,
               .relay_account = relay_facebook_account,
               .relay_scopes = kFacebookScopes,
               .denied_message = "",
               .log_callback = true,
               .log_verifier = false},
     .renewal = kNoRenewal,
     .upload = publish_facebook_reel,
     .after_upload = nullptr,
     .unreadable_video = read_error_words,
     .refuses_empty_video = false},
    {.id = "instagram",
     .display_name = "Instagram",
     .scopes = kInstagramScopes,
     .oauth = {.direct_secret = "META_APP_SECRET",
               .relay_missing = kMetaRelayOnly,
               .build_auth_url = build_instagram_login,
               .exchange = exchange_instagram_login,
               .relay_account = relay_instagram_account,
               .relay_scopes = kInstagramScopes,
               .denied_message = "",
               .log_callback = true,
               .log_verifier = false},
     .renewal = kMetaLongLivedExchange,
     .upload = publish_instagram_reel,
     .after_upload = nullptr,
     .unreadable_video = read_error_words,
     .refuses_empty_video = false},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run and keeps the row order.
std::span<const PlatformInfo> all_platforms() { return kPlatformTable; }

// The id is compared exactly: "twitter" finds the row displayed as X, while "X" or "Twitter" gives
// null. The caller doesn't own the row.
const PlatformInfo* platform_info(std::string_view id) {
  // Iterating by reference matters, since the address of a loop copy would dangle after the
  // return.
  for (const auto& p : kPlatformTable)
    if (p.id == id) return &p;
  return nullptr;
}

// Every failure comes back as BadInput, whatever kind the cause had. `path` is a reference read
// again after the wait, so the caller must keep the string alive until the coroutine ends.
awaitable<Result<VideoFile>> open_upload_video(asio::thread_pool& pool, std::string_view platform,
                                               const std::string& path) {
  // An unknown platform is no error here: it gets the general wording and no check for an empty
  // file.
  const PlatformInfo* info = platform_info(platform);
  const UnreadableVideo words = info ? info->unreadable_video : read_error_words;
  auto file = co_await open_video_file(pool, path);
  if (!file) co_return fail(ErrorKind::BadInput, words(path, file.error()));
  // A file of 0 bytes opens without error, so it needs its own check: for "tiktok" it fails with
  // the row's wording around "the file is empty", for "youtube" it is returned like any other
  // file.
  if (file->size() == 0 && info && info->refuses_empty_video)
    co_return fail(ErrorKind::BadInput, words(path, Error{"the file is empty"}));
  co_return std::move(*file);
}

}  // namespace vantorel::social
