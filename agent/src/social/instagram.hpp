#pragma once
// Instagram: a Business account (linked to the user's first Facebook Page)
// connected through Meta's login dialog, and reels published to it through
// a media container (social/meta.hpp).
//
// Callers:
//   OAuth start, "instagram":  build_instagram_auth_url(state, redirect)
//   OAuth callback, local:     exchange_instagram_code(...), then
//                              fetch_instagram_account(state, user token)
//   relay completion:          fetch_instagram_account with the message's token
//   publish task:              publish_instagram_reel (an Uploader) with the
//                              decrypted user token of the account
//
// A failed account lookup is an error with a message the user can act on
// ("No Instagram Business account linked to page 42: ...",
// "META_APP_SECRET environment variable not set", ...): the caller fails
// the connection with it and stores nothing, since an account without its
// Instagram user id could never publish.
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "social/meta.hpp"
#include "social/uploader.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

inline constexpr std::string_view kInstagramScopes =
    "instagram_basic,instagram_content_publish,pages_show_list,pages_read_engagement";
// The most hashtags and characters of a caption.
inline constexpr std::size_t kInstagramHashtagLimit = 30;
inline constexpr std::size_t kInstagramCaptionLimit = 2200;
// Status polls of a container before the publication gives up.
inline constexpr int kInstagramStatusPolls = 120;

// The dialog address of a new login (recorded in oauth_pending under the
// returned state, platform "instagram"). Error: META_APP_ID not set.
Result<AuthUrl> build_instagram_auth_url(AppState& state, std::string_view redirect_uri);

// The user token for the dialog's code (grant_type authorization_code);
// `redirect_uri` must equal the dialog's. Needs META_APP_ID and META_APP_SECRET.
awaitable<Result<MetaUserToken>> exchange_instagram_code(AppState& state, std::string code, std::string redirect_uri,
                                                         std::optional<std::string> verifier);

// The Instagram account of the user's first Page: its user name ("unknown"
// when the reply has none) and its id. The Page's token is used for one
// request and dropped.
struct InstagramAccount {
  std::string username;
  std::string user_id;
};
awaitable<Result<InstagramAccount>> fetch_instagram_account(AppState& state, std::string user_token);

// The caption of a reel: the description, a blank line and the first 30
// hashtag words, cut to 2200 characters with "...".
std::string instagram_caption(const model::PlatformContent& content);

// Publishes the job's reel: a REELS container, the file streamed to the
// container's upload address, status polls (social_poll_pause() before
// each, at most 120), media_publish, then the permalink (else the reel page
// "<instagram_web>/reel/<media id>/"). Progress: "uploading" 2 and 10,
// "processing" 60 and 60 + 30 n / 120 after poll n, "publishing" 92,
// "published" 100 with the address. Once media_publish has answered with a
// 2xx status the reel is online: the post is published whatever its reply
// or the permalink request give (the container id stands in for a missing
// media id), so a retry never posts it twice.
//
// The container id and its caption are kept in the post's steps (with
// "uploaded" once the bytes are in, the media id once published): another
// attempt asks Meta about that container first. PUBLISHED: the post is that
// media, else the account's media with that caption among the latest (GET
// <ig user id>/media); FINISHED: only
// media_publish is sent; IN_PROGRESS after the bytes: polled again, then
// published; anything else (unknown, expired, an error): a new container.
awaitable<UploadResult> publish_instagram_reel(const UploadJob& job);

}  // namespace vantorel::social
