#pragma once
// Facebook: a user's first Page connected through Meta's login dialog, and
// reels published to that Page through the Graph API (social/meta.hpp).
//
// Callers:
//   OAuth start, "facebook":   build_facebook_auth_url(state, redirect)
//   OAuth callback, local:     exchange_facebook_code(...), then
//                              fetch_facebook_page(state, user token); a failed
//                              lookup fails the connection and stores
//                              nothing; the Page is stored with its own token
//   relay completion:          fetch_facebook_page with the message's token
//   publish task:              publish_facebook_reel (an Uploader) with the
//                              decrypted Page token of the account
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

inline constexpr std::string_view kFacebookScopes = "pages_manage_posts,pages_read_engagement,pages_show_list";
// The most characters of a reel's description.
inline constexpr std::size_t kFacebookDescriptionLimit = 63206;

// The dialog address of a new login (recorded in oauth_pending under the
// returned state, platform "facebook"). Error: META_APP_ID not set.
Result<AuthUrl> build_facebook_auth_url(AppState& state, std::string_view redirect_uri);

// The user token for the dialog's code; `redirect_uri` must equal the
// dialog's. Needs META_APP_ID and META_APP_SECRET.
awaitable<Result<MetaUserToken>> exchange_facebook_code(AppState& state, std::string code, std::string redirect_uri,
                                                        std::optional<std::string> verifier);

// The user's first Page: its name ("unknown" when it has none), its id and
// its own access token. The user token is only used for this lookup.
struct FacebookPage {
  std::string name;
  std::string id;
  std::string access_token;
};
awaitable<Result<FacebookPage>> fetch_facebook_page(AppState& state, std::string user_token);

// The description of a reel: the description, a space and the hashtag
// words (each with one leading "#"), cut to 63206 characters with "...".
std::string facebook_description(const model::PlatformContent& content);

// Publishes the job's reel to the connected Page: start, the file streamed
// in one upload, finish with "video_state" PUBLISHED. Progress: "uploading"
// 2, "uploading" 20, "processing" 80, "published" 100 with the address.
// Only a finish reply that reports success publishes the post; any other
// reply fails it with the reply's text. Result: the video id and
// "<facebook_web>/reel/<video id>". The video id is kept in the post's
// steps (with "uploaded" once every byte is in): another attempt asks Meta
// about that video first (GET <video id>?fields=status) and takes it as the
// post when its publishing phase is complete, sends only the finish when its
// uploading phase is, and starts afresh otherwise.
awaitable<UploadResult> publish_facebook_reel(const UploadJob& job);

}  // namespace vantorel::social
