#pragma once
// The social platforms the agent publishes to, faked on 127.0.0.1 (plain
// http) by one FakeHttpServer, for in-process uploader tests and for tests of
// the whole agent. It speaks the requests the agent makes:
//
//   Google      POST /token (code exchange, refresh)
//   YouTube     POST /upload/youtube/v3/videos?uploadType=resumable...  -> Location
//               PUT  <Location> per chunk (Content-Range)                -> 308 ... 200 {"id"}
//               PUT  <Location> "Content-Range: bytes */<size>", no body: the session's
//                    status (308 with the Range held, or 200 with the video once complete)
//               POST /upload/youtube/v3/thumbnails/set?videoId=...
//   X           POST /2/oauth2/token, GET /2/users/me,
//               POST /2/media/upload/initialize, .../<id>/append (multipart),
//               .../<id>/finalize, GET /2/media/upload?command=STATUS&media_id=...,
//               POST /2/tweets, GET /2/users/<id>/tweets?expansions=attachments.media_keys
//   TikTok      POST /v2/oauth/token/, GET /v2/user/info/,
//               POST /v2/post/publish/video/init/, PUT <upload_url> per chunk,
//               POST /v2/post/publish/status/fetch/
//   Meta        (Graph API under /v25.0)
//               GET  /oauth/access_token (code exchange; with
//                    grant_type=fb_exchange_token: a long-lived token), GET /me/accounts,
//               GET  /<page id>?fields=instagram_business_account,
//               GET  /<ig user id>?fields=username
//               POST /<page id>/video_reels (upload_phase start | finish),
//               POST /video-upload/v25.0/<video id> (upload host, whole file)
//               POST /<ig user id>/media (REELS container)    -> {"id", "uri"}
//               PUT  <uri> (upload host, whole file),
//               GET  /<container id>?fields=status_code,
//               POST /<ig user id>/media_publish, GET /<media id>?fields=permalink
//               GET  /<ig user id>/media (published reels: id, caption, permalink)
//               GET  /<video id>?fields=status (a Facebook reel's phases)
//
// Like the real services it checks what it is sent: the client credentials
// of the token requests, the bearer token of every API call (the tokens it
// issues, listed in Script), byte ranges that follow each other and add up to
// the announced size, segment indexes in order, a FINALIZE only after every
// byte. Every Graph API call must carry the appsecret_proof of its
// access_token (HMAC-SHA256 keyed with the app secret env() hands out), and
// the Page token and the user token each only where Meta takes them. A
// request it cannot accept gets a 4xx with a JSON error.
//
// Point the code under test at it:
//
//   FakePlatforms fake;
//   RunningAgent agent;
//   for (const auto& [k, v] : fake.env()) agent.env[k] = v;  // a whole agent
//   auto pointed = fake.point_env();                          // in-process
//
// env() holds the VANTOREL_ENDPOINT_* addresses of every social service,
// the OAuth client credentials the fake accepts, and VANTOREL_SOCIAL_POLL_MS
// of 1 ms, so status polls do not wait 5 s each.
//
// Script it:
//   fake.script([](FakePlatforms::Script& s) { s.x_processing = {{"failed", 30}}; });
//   fake.answer_nth(FakePlatforms::Step::youtube_chunk, 1, FakeResponse::text(500, "oops"));
//   fake.answer(FakePlatforms::Step::tiktok_init, FakeResponse::json(200, R"({"error":{"code":"spam"}})"));
//   fake.server().route("POST", "/2/tweets", ...);  // a route of its own wins over the fake
// An answer given by answer()/answer_nth() replaces the fake's own for that
// request, and the request then changes nothing in the fake's records of
// uploads (a replaced chunk is recorded with the status sent, its bytes not
// taken).
//
// A platform that echoes what it was sent:
//   fake.echo(FakePlatforms::Step::x_tweet, FakePlatforms::Echo::bearer_text);
// refuses every request of the step with an answer that repeats the
// request's credential (see Echo).
//
// fake.observe(...) sees each request before it is answered.
//
// Make it fail after it acted (see act_then_drop and hold):
//   fake.act_then_drop(FakePlatforms::Step::x_tweet, 0);   // tweeted, the answer lost
//   fake.hold(FakePlatforms::Step::youtube_chunk, gate);   // hung until gate->open()
//
// Read what arrived:
//   fake.requests(Step::x_append)   every request of a step, in order
//   fake.youtube_uploads()          each resumable upload with its chunks, and
//   fake.tiktok_uploads()           the SHA-256 of the bytes accepted so far
//   fake.x_media()                  each media upload with its segments
//   fake.facebook_reels()           each Facebook reel: bytes, description, finish
//   fake.instagram_containers()     each Instagram container: bytes, caption, publish
// Request bodies above 64 KiB are recorded as size and SHA-256 only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace vantorel::test {

class ScopedEnv;

class FakePlatforms {
public:
  enum class Step {
    google_token,
    youtube_open,
    youtube_chunk,
    youtube_thumbnail,
    x_token,
    x_me,
    x_init,
    x_append,
    x_finalize,
    x_status,
    x_tweet,
    tiktok_token,
    tiktok_user,
    tiktok_init,
    tiktok_chunk,
    tiktok_status,
    meta_token,            // GET /v25.0/oauth/access_token (code exchange)
    meta_long_lived,       // GET /v25.0/oauth/access_token?grant_type=fb_exchange_token
    meta_pages,            // GET /v25.0/me/accounts
    meta_page_instagram,   // GET /v25.0/<page id>?fields=instagram_business_account
    instagram_user,        // GET /v25.0/<ig user id>?fields=username
    facebook_start,        // POST /v25.0/<page id>/video_reels, upload_phase=start
    facebook_upload,       // POST /video-upload/v25.0/<video id>
    facebook_finish,       // POST /v25.0/<page id>/video_reels, upload_phase=finish
    instagram_container,   // POST /v25.0/<ig user id>/media
    instagram_upload,      // PUT /ig-api-upload/v25.0/<container id>
    instagram_status,      // GET /v25.0/<container id>?fields=status_code
    instagram_publish,     // POST /v25.0/<ig user id>/media_publish
    instagram_permalink,   // GET /v25.0/<media id>?fields=permalink
    x_user_tweets,         // GET /2/users/<id>/tweets (the account's latest posts)
    instagram_media_list,  // GET /v25.0/<ig user id>/media (the account's media)
    facebook_status,       // GET /v25.0/<video id>?fields=status
  };

  struct XState {
    std::string state;  // "pending", "in_progress", "succeeded", "failed"
    std::optional<double> progress_percent;
    std::optional<std::string> error_message;  // sent as error.message
  };

  // The fake's own answers. Sequences are answered in order, per upload;
  // their last element repeats.
  struct Script {
    // The OAuth clients the token endpoints accept (env() hands them out).
    std::string google_client_id = "fake-google-client-id";
    std::string google_client_secret = "fake-google-client-secret";
    std::string x_client_id = "fake-x-client-id";
    std::string x_client_secret = "fake-x-client-secret";
    std::string tiktok_client_key = "fake-tiktok-client-key";
    std::string tiktok_client_secret = "fake-tiktok-client-secret";

    // Tokens issued and accepted. A Google refresh issues the refreshed one.
    std::string google_access_token = "ya29.fake-google-access-token";
    std::string google_refresh_token = "1//fake-google-refresh-token";
    std::string google_refreshed_access_token = "ya29.fake-google-refreshed-token";
    std::string x_access_token = "fake-x-access-token";
    std::string x_refresh_token = "fake-x-refresh-token";
    std::string tiktok_access_token = "act.fake-tiktok-access-token";
    std::string tiktok_refresh_token = "rft.fake-tiktok-refresh-token";

    // Token lifetimes: the "expires_in" of each token answer, code exchange
    // and refresh alike. An access token the fake issued is refused (401)
    // once its lifetime has passed; 0 ends it at once ("two hours later").
    // A refresh issues a new access token, "<access token>-r<n>" (n counts
    // the refreshes of that platform, from 1), except Google's, which gives
    // google_refreshed_access_token; X's also a new refresh token
    // "<x_refresh_token>-r<n>" and refuses the one used from then on;
    // TikTok's also a new refresh token "<tiktok_refresh_token>-r<n>" and
    // keeps taking the old one.
    std::int64_t google_expires_in = 3599;
    std::int64_t x_expires_in = 7200;
    std::int64_t tiktok_expires_in = 86400;

    // Accounts.
    std::string x_user_id = "2244994945";
    std::string x_username = "fakestreamer";
    std::string tiktok_open_id = "fake-tiktok-open-id";
    std::string tiktok_display_name = "Fake Streamer";

    // YouTube: the id of every uploaded video; whether the opening answer
    // carries the upload address.
    std::string youtube_video_id = "fakeVideo01";
    bool youtube_location = true;

    // X: the media id INIT gives; the STATUS states (empty: FINALIZE carries
    // no processing info and nothing is polled); the post id.
    std::string x_media_id = "1880000000000000001";
    std::vector<XState> x_processing = {{"in_progress", 40.0, std::nullopt}, {"succeeded", 100.0, std::nullopt}};
    std::string x_tweet_id = "1880000000000000099";

    // TikTok: the publish id INIT gives; the statuses of the status fetch;
    // the fail_reason sent with "FAILED".
    std::string tiktok_publish_id = "v_pub_file~v2-1.7300000000000000001";
    std::vector<std::string> tiktok_statuses = {"PROCESSING_UPLOAD", "PUBLISH_COMPLETE"};
    std::string tiktok_fail_reason = "file_format_check_failed";

    // Meta: the app, the tokens of a login (the user's, and the Page's from
    // me/accounts), the Page and its Instagram Business account.
    std::string meta_app_id = "4815162342";
    std::string meta_app_secret = "fake-meta-app-secret-0f9e8d7c";
    // A code exchange gives the short-lived user token; fb_exchange_token of
    // it gives meta_user_token, the long-lived one the Graph API takes, and
    // fb_exchange_token of meta_user_token gives a new one,
    // "<meta_user_token>-renewed-<n>", which becomes meta_user_token (the
    // one before it is refused from then on). Long-lived tokens come with
    // meta_long_lived_expires_in.
    std::string meta_short_lived_token = "EAAfakeMetaShortLivedToken";
    std::int64_t meta_long_lived_expires_in = 5183944;
    std::string meta_user_token = "EAAfakeMetaUserToken";
    std::string meta_page_token = "EAAfakeMetaPageToken";
    std::string facebook_page_id = "104729384756";
    std::string facebook_page_name = "Fake Streamer Page";
    std::string instagram_user_id = "17841400000000001";
    std::string instagram_username = "fakestreamer.gg";
    // Facebook: the video id START gives.
    std::string facebook_video_id = "1234567890123456";
    // Instagram: the container id, the statuses of the status polls (per
    // container), the media id media_publish gives and the shortcode of
    // its permalink (base + "/reel/<shortcode>/").
    std::string instagram_container_id = "17900000000000001";
    std::vector<std::string> instagram_statuses = {"IN_PROGRESS", "FINISHED"};
    std::string instagram_media_id = "17950000000000001";
    std::string instagram_shortcode = "DFakeReel01x";
  };

  // How an echoing refusal repeats the request. The credential is the one
  // of the Authorization header (after its scheme), else the first of
  // access_token, refresh_token and client_secret in the query or the form.
  enum class Echo {
    // 401, text: "Bad token: " and the Authorization header as sent (or
    // "Bearer " and the credential).
    bearer_text,
    // 400, JSON: {"error":{"message":"Invalid token <credential>","code":190},
    // "access_token":<credential>,"request":"<method> <target>","form":<form body as sent>}.
    json_error,
  };

  // One chunk as it arrived.
  struct Chunk {
    std::string content_range;  // as sent
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes of the body
    std::string sha256;
    int status = 0;  // what the fake answered
  };
  // One resumable upload (YouTube) or file upload (TikTok).
  struct Upload {
    std::string id;                   // YouTube: the upload_id; TikTok: the publish id
    std::uint64_t declared_size = 0;  // X-Upload-Content-Length / video_size
    std::string metadata;             // the JSON body that opened it
    std::vector<Chunk> chunks;
    std::uint64_t received = 0;  // bytes accepted, in order
    std::string sha256;          // of the bytes accepted
    bool complete = false;
    int status_fetches = 0;  // TikTok
  };
  // One segment of an X media upload.
  struct Segment {
    std::string segment_index;  // the form field as sent
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256;
    int status = 0;
  };
  struct XMedia {
    std::string media_id;
    std::uint64_t total_bytes = 0;
    std::vector<Segment> segments;
    std::uint64_t received = 0;
    std::string sha256;
    bool finalized = false;
    int status_polls = 0;
  };
  struct Thumbnail {
    std::string video_id;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256;
  };
  struct Tweet {
    std::string text;
    std::vector<std::string> media_ids;
  };
  // One Facebook reel, from START on.
  struct FacebookReel {
    std::string video_id;
    std::uint64_t declared_size = 0;  // the upload's file_size header
    std::uint64_t received = 0;       // bytes of the accepted upload
    std::string sha256;
    bool uploaded = false;
    std::optional<std::string> description;  // as FINISH sent it
    std::string video_state;
    bool finished = false;
  };
  // One Instagram REELS container.
  struct InstagramContainer {
    std::string id;
    std::string caption;
    std::uint64_t received = 0;
    std::string sha256;
    bool uploaded = false;
    int status_polls = 0;
    bool published = false;
  };

  FakePlatforms();
  ~FakePlatforms();
  FakePlatforms(const FakePlatforms&) = delete;
  FakePlatforms& operator=(const FakePlatforms&) = delete;

  // "http://127.0.0.1:PORT", the base address of every service.
  std::string url() const;
  FakeHttpServer& server();

  // The settings that point an agent at the fake (see the top of this file).
  std::map<std::string, std::string> env() const;
  // The same, set in this process's environment while the result lives.
  class PointedEnv {
  public:
    explicit PointedEnv(const std::map<std::string, std::string>& vars);
    ~PointedEnv();
    PointedEnv(PointedEnv&&) noexcept;

  private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
  };
  PointedEnv point_env() const;

  // Changes the fake's answers from now on.
  void script(const std::function<void(Script&)>& edit);
  Script settings() const;
  // Every request of `step` from now on is answered with `response`.
  void answer(Step step, FakeResponse response);
  // The `n`-th request (from 0, counted since the start) of `step` is answered with `response`.
  void answer_nth(Step step, std::size_t n, FakeResponse response);
  // Every request of `step` from now on is refused with an echo of what it carried.
  void echo(Step step, Echo how);
  // Failure rules, applied after the fake has acted on the request as usual:
  // the `n`-th request (from 0) of `step` is done (a post made, a container
  // created) and its connection then closes without the answer, as when a
  // kept-alive connection dies while the platform answers.
  void act_then_drop(Step step, std::size_t n);
  // The `n`-th request of `step` is done as usual and then answered with
  // `response` instead of the fake's own answer: a platform that made the
  // post and answered 201 with a body nobody can read, or 200 without an id.
  void act_then_answer(Step step, std::size_t n, FakeResponse response);
  // Every request of `step` from now on is done and its answer held back,
  // the connection silent, until `gate` opens: a hung platform.
  void hold(Step step, std::shared_ptr<FakeHold> gate);

  // Called with each request of a step (and its number among that step's,
  // from 0) before the fake answers it, on the server's thread: a test can
  // change the world there, for example cut the file being uploaded.
  using Observer = std::function<void(Step, std::size_t, const FakeRequest&)>;
  void observe(Observer observer);

  // What arrived.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(Step step) const;
  std::size_t count(Step step) const;
  bool wait_for(Step step, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::vector<Upload> youtube_uploads() const;
  std::vector<Upload> tiktok_uploads() const;
  std::vector<XMedia> x_media() const;
  std::vector<Thumbnail> thumbnails() const;
  std::vector<Tweet> tweets() const;
  std::vector<FacebookReel> facebook_reels() const;
  std::vector<InstagramContainer> instagram_containers() const;

  // The appsecret_proof Meta expects with `token` under the app secret of the script.
  std::string meta_proof(const std::string& token) const;
  // The permalink the fake gives an Instagram reel.
  std::string instagram_permalink() const;

  struct Impl;

private:
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<Impl> impl_;
};

// Which step a request is, by method and path; none for any other.
std::optional<FakePlatforms::Step> platform_step(const FakeRequest& request);

}  // namespace vantorel::test
