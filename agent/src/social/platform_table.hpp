#pragma once
// The social platforms posts go to, one const row each: everything the agent
// knows of a platform that differs from the others (its name for the user,
// the scopes stored with its login, how a login starts, ends and is renewed,
// its uploader and what follows an upload) is data or a function of its row,
// found by the platform's text ("youtube", "twitter", "tiktok", "facebook",
// "instagram", compared exactly). The code that uses a row never asks which
// platform it is.
//
// What an uploader asks the platform about an earlier attempt (the steps it
// stored on the post) is the uploader's own first step: the row's uploader
// reads UploadJob::earlier_steps before it sends anything.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "infra/endpoints.hpp"
#include "infra/result.hpp"
#include "social/oauth.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

// How a login goes: where it ends and what its ending stores.
struct OAuthFlow {
  // The environment variable whose non-empty value lets the login end here
  // rather than at the relay; empty: it always ends here.
  std::string_view direct_secret;
  // The refusal of a relay login when no relay address is configured.
  std::string_view relay_missing;
  AuthUrlBuilder build_auth_url;
  CodeExchange exchange;
  // The account of a login the relay ended, from the tokens it sent;
  // nullptr keeps them as they came (user name "unknown").
  RelayAccountLookup relay_account;
  // The scopes stored for a login the relay ended.
  std::string_view relay_scopes;
  // The refusal of a callback the user denied (its "denied" parameter);
  // empty: the parameter is not read.
  std::string_view denied_message;
  // Whether the callback notes its arrival, and whether the pending login
  // held a verifier, in the log.
  bool log_callback;
  bool log_verifier;
};

// The request a renewal sends.
enum class TokenGrant {
  none,          // the token lives as long as the login (a Facebook Page's)
  google,        // POST form: client_id, client_secret, refresh_token, grant_type
  x,             // POST form with Basic client credentials: grant_type, refresh_token, client_id
  tiktok,        // POST form: client_key, client_secret, grant_type, refresh_token
  meta_exchange  // GET query: grant_type=fb_exchange_token, client_id, client_secret, fb_exchange_token
};

// How a connected login's access token is renewed.
struct TokenRenewal {
  TokenGrant grant;
  Service service;
  std::string_view path;
  std::string_view client_id_variable;
  std::string_view client_secret_variable;
  // A refresh spends the refresh token it used: the answer's replaces it
  // (none when the answer has none). Otherwise a refresh token in the
  // answer replaces the stored one and its absence keeps it.
  bool rotates;
  // A stored token without a known expiry is renewed at its next use: the
  // rows written before expiries were kept (the renewal stores one).
  bool renew_unknown_expiry;
  // How long before its expiry a token is renewed.
  std::chrono::seconds renew_before;
};

// Meta's exchange of a user token for a long-lived one (about 60 days). It
// is exchanged again a week before it expires, not 5 minutes: an exchange
// needs a token that still works, and the streamer's machine may be off for
// days; any run of the agent in that week renews it.
inline constexpr TokenRenewal kMetaLongLivedExchange{TokenGrant::meta_exchange,
                                                     Service::meta_graph,
                                                     "/v25.0/oauth/access_token",
                                                     "META_APP_ID",
                                                     "META_APP_SECRET",
                                                     false,
                                                     false,
                                                     std::chrono::hours(24 * 7)};

// What runs once the uploader has published the post, before its final
// write; a failure is logged and the post stays published.
using AfterUpload = awaitable<void> (*)(const UploadJob& job, const Published& published,
                                        std::optional<double> thumbnail_time);

// How an uploader words a reel file it cannot use, from the cause
// VideoFile::open gave (its kind tells a missing or unreadable file from
// something there that is no regular file).
using UnreadableVideo = std::string (*)(const std::string& path, const Error& cause);

struct PlatformInfo {
  std::string_view id;
  // The name the user knows: "YouTube", "X", ...
  std::string_view display_name;
  // The scopes stored with a login that ends here.
  std::string_view scopes;
  OAuthFlow oauth;
  TokenRenewal renewal;
  Uploader upload;
  AfterUpload after_upload;  // nullptr: nothing follows
  UnreadableVideo unreadable_video;
  // Whether an empty reel file is refused before anything is sent.
  bool refuses_empty_video;
};

// Every platform, in the order the agent lists them.
std::span<const PlatformInfo> all_platforms();

// The row of `id`, or nullptr for a text that names no social platform.
const PlatformInfo* platform_info(std::string_view id);

// The reel file of an upload to `platform`, opened for the whole upload on
// the blocking pool: the one check every uploader makes that the file is
// there, is a regular file and can be read (and is not empty, where the
// platform takes no empty upload). The error (BadInput) is worded as the
// platform's row says, by default "failed to read video file <path>:
// <cause>".
awaitable<Result<VideoFile>> open_upload_video(asio::thread_pool& pool, std::string_view platform,
                                               const std::string& path);

}  // namespace vantorel::social
