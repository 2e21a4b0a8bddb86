/*
 * Connects a Facebook Page and publishes reels to it through Meta's Graph API. Login runs from the
 * dialog address to a user token, which is then used to look up the first Page's id and own token.
 * Publishing goes start, upload, finish, and the video id from the start is recorded before the
 * bytes are sent, so a later attempt can ask Meta about that video instead of posting a second
 * one. The proof sent with Graph requests is computed from the token in use, and both are handed
 * to a Redactor that scrubs reply and error texts.
 */
#include "social/facebook.hpp"

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/posts.hpp"
#include "infra/endpoints.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "social/platform_table.hpp"
#include "social/post_progress.hpp"

namespace vantorel::social {

namespace {

Error facebook_error(std::string message) { return Error{ErrorKind::Outside, std::move(message)}; }

// Gives nothing for a non-object, a missing key or a value that is not a string, so callers meet a
// single failure case. A numeric id such as {"id": 12} counts as missing too.
std::optional<std::string> facebook_text(const model::ojson& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a finish reply says the reel was accepted: {"success": true}.
bool facebook_finish_succeeded(const model::ojson& j) {
  if (!j.is_object()) return false;
  auto it = j.find("success");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Where an earlier attempt's video stands at Meta.
enum class EarlierVideo { none, published, uploaded };

// Asks Meta about the video an earlier attempt started: its publishing
// phase complete (the reel is online), its bytes all taken (only the finish
// is missing), or nothing to take up.
awaitable<Result<EarlierVideo>> ask_earlier_video(http::Client& client, const std::string& video_id,
                                                  const std::string& auth, const Redactor& secrets) {
  auto answer = co_await client.send(
      meta_request("GET", meta_graph_base() + "/" + http::url_encode(video_id) + "?fields=status&" + auth));
  if (!answer)
    co_return fail(facebook_error("Facebook video status request failed: " + secrets.scrub(answer.error().message)));
  // Tested ahead of ok(), so that a video Meta no longer has leads to a new upload and not to a
  // failed post.
  if (earlier_step_gone(answer->status, answer->body)) co_return EarlierVideo::none;
  if (!answer->ok())
    co_return fail(facebook_error("Facebook video status request failed (" + http::status_text(answer->status) +
                                  "): " + secrets.scrub(answer->body)));
  auto reply = model::parse_ordered_json(answer->body);
  if (!reply || !reply->is_object() || !reply->contains("status")) co_return EarlierVideo::none;
  const auto& status = (*reply)["status"];
  // Reads the "status" text of one phase, and gives an empty text when any level is missing, which
  // matches no phase below. The contains() test must stay first: operator[] on a const JSON object
  // requires the key to exist.
  auto phase = [&](const char* name) -> std::string {
    if (!status.is_object() || !status.contains(name)) return {};
    return facebook_text(status[name], "status").value_or("");
  };
  log::info("[facebook] earlier video_id=" + secrets.scrub(video_id) + " uploading=" + phase("uploading_phase") +
            " publishing=" + phase("publishing_phase"));
  // Publishing is tested first since a reel that is online can have its upload phase complete as
  // well; the other order would send a second finish for it.
  if (phase("publishing_phase") == "complete") co_return EarlierVideo::published;
  if (phase("uploading_phase") == "complete") co_return EarlierVideo::uploaded;
  co_return EarlierVideo::none;
}

}  // namespace

Result<AuthUrl> build_facebook_auth_url(AppState& state, std::string_view redirect_uri) {
  auto built = build_meta_auth_url(state, "facebook", redirect_uri, kFacebookScopes);
  if (built) log::info("[facebook] auth_url built");
  return built;
}

awaitable<Result<MetaUserToken>> exchange_facebook_code(AppState& state, std::string code, std::string redirect_uri,
                                                        std::optional<std::string> verifier) {
  co_return co_await exchange_meta_code(state, "Facebook", std::move(code), std::move(redirect_uri),
                                        std::move(verifier), std::nullopt);
}

awaitable<Result<FacebookPage>> fetch_facebook_page(AppState& state, std::string user_token) {
  auto proof = compute_appsecret_proof(user_token);
  if (!proof) co_return fail(proof.error());
  http::Client client(state.pool);
  auto request = meta_request("GET", meta_graph_base() + "/me/accounts?" + token_query(user_token, *proof));
  // Holds the user token and its proof before the first request goes out, since both travel in the
  // query and could come back in an error text.
  Redactor secrets{user_token, *proof};
  auto reply = co_await graph_call(client, std::move(request),
                                   GraphStep{"Facebook pages request failed", "parse pages response"}, secrets);
  if (!reply) co_return fail(reply.error());

  const auto& j = reply->json;
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array())
    co_return fail(facebook_error("no pages found in response: " + reply->quoted));
  const auto& pages = j["data"];
  if (pages.empty())
    co_return fail(
        facebook_error("No Facebook Pages found for this account. You need at least one Page to publish Reels."));
  const auto& first = pages.front();
  FacebookPage page;
  // Only the name has a fallback. The id and the Page's own token are both needed to publish, so
  // lacking either fails the lookup.
  page.name = facebook_text(first, "name").value_or("unknown");
  auto id = facebook_text(first, "id");
  if (!id) co_return fail(facebook_error("no page id in response: " + reply->quoted));
  auto token = facebook_text(first, "access_token");
  if (!token) co_return fail(facebook_error("no page access_token in response: " + reply->quoted));
  page.id = std::move(*id);
  page.access_token = std::move(*token);
  log::info("[facebook] found page name=" + secrets.scrub(page.name) + " id=" + secrets.scrub(page.id));
  co_return page;
}

std::string facebook_description(const model::PlatformContent& content) {
  std::string text = content.description.value_or("");
  if (!content.hashtags.empty()) {
    std::string tags = hashtag_words(content.hashtags);
    // Joins before cutting, so the limit covers the tags too and the end of the text is what gets
    // lost. "Big win" with the tag clip becomes "Big win #clip"; with no description the tags
    // stand alone, without a leading space.
    text = text.empty() ? tags : text + " " + tags;
  }
  return cut_to_chars(text, kFacebookDescriptionLimit);
}

namespace {

// Shared end of both paths, the fresh upload and the video found online: the report and the result
// carry the same address.
Published facebook_published(const UploadJob& job, const std::string& video_id) {
  std::string url = endpoint(Service::facebook_web) + "/reel/" + video_id;
  log::info("[facebook] publish complete reel_id=" + video_id);
  job.progress.report("published", 100.0, url);
  return Published{video_id, std::move(url)};
}

}  // namespace

awaitable<UploadResult> publish_facebook_reel(const UploadJob& job) {
  AppState& state = job.state;
  auto account = co_await with_shared_db(state, [](db::Db& c) { return db::get_social_account(c, "facebook"); });
  if (!account) co_return fail(account.error());
  // Two different misses: no stored account, or one without the Page id that the reels address is
  // built from. A database failure was already returned above.
  if (!*account || !(*account)->platform_user_id) co_return fail(ErrorKind::NotFound, "Facebook page not connected");
  const std::string page_id = *(*account)->platform_user_id;

  http::Client client(state.pool);
  const std::string description = facebook_description(job.content);
  auto proof = compute_appsecret_proof(job.access_token);
  if (!proof) co_return fail(proof.error());
  const Redactor secrets{job.access_token, *proof};
  const std::string reels_url = meta_graph_base() + "/" + http::url_encode(page_id) + "/video_reels";

  // Finish: publishes the reel with its description.
  auto finish_reel = [&](const std::string& video_id) -> awaitable<UploadResult> {
    // The lambda captures by reference and is a coroutine, so it is awaited at once inside this
    // function, whose frame keeps client, proof and description alive until the finish is
    // answered.
    auto finish = meta_request("POST", reels_url);
    finish.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    finish.body = http::form_encode({{"upload_phase", "finish"},
                                     {"video_id", video_id},
                                     {"description", description},
                                     {"access_token", job.access_token},
                                     {"appsecret_proof", *proof},
                                     {"video_state", "PUBLISHED"}});
    auto finished = co_await graph_call(client, std::move(finish),
                                        GraphStep{"Facebook Reels FINISH failed", "FINISH parse error", true}, secrets);
    if (!finished) co_return fail(finished.error());
    log::info("[facebook] FINISH response: " + secrets.scrub(model::dump(finished->json)));
    // A reply that arrived and parsed can still lack the success flag, and then the reel is not
    // reported as published.
    if (!facebook_finish_succeeded(finished->json))
      co_return fail(facebook_error("Facebook Reels FINISH did not report success: " + finished->quoted));
    co_return facebook_published(job, video_id);
  };

  // An earlier attempt's video is asked first: online, it is the post; with
  // every byte taken, only the finish is sent.
  if (auto earlier = text_at(job.earlier_steps, "/video_id")) {
    auto where = co_await ask_earlier_video(client, *earlier, token_query(job.access_token, *proof), secrets);
    // No answer about the earlier video ends this attempt. Going on to a new start could put the
    // same reel online twice.
    if (!where) co_return fail(where.error());
    if (*where == EarlierVideo::published) co_return facebook_published(job, *earlier);
    // This path never opens the video file, so the finish needs nothing on disk. An answer of none
    // falls through to a fresh upload.
    if (*where == EarlierVideo::uploaded) {
      job.progress.report("processing", 80.0);
      co_return co_await finish_reel(*earlier);
    }
  }

  auto file = co_await open_upload_video(state.pool, "facebook", job.video_path);
  if (!file) co_return fail(file.error());
  const std::uint64_t size = file->size();
  log::info("[facebook] uploading reel " + job.video_path + " (" + std::to_string(size) + " bytes) to page " + page_id);

  job.progress.report("uploading", 2.0);

  // Start: Meta hands out the video id the bytes go to.
  auto start = meta_request("POST", reels_url);
  start.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  start.body =
      http::form_encode({{"upload_phase", "start"}, {"access_token", job.access_token}, {"appsecret_proof", *proof}});
  auto started = co_await graph_call(client, std::move(start),
                                     GraphStep{"Facebook Reels START failed", "START parse error", true}, secrets);
  if (!started) co_return fail(started.error());
  auto video_id = facebook_text(started->json, "video_id");
  if (!video_id) co_return fail(facebook_error("no video_id in START response: " + started->quoted));
  log::info("[facebook] START OK video_id=" + secrets.scrub(*video_id));
  // Recorded before any byte is sent: if the upload or the finish breaks off, the next attempt
  // finds the id under "/video_id".
  model::ojson steps = model::ojson::object();
  steps["video_id"] = *video_id;
  job.progress.record_steps(steps);
  job.progress.report("uploading", 20.0);

  // Upload: the whole file in one request, streamed from disk.
  auto upload = meta_request("POST", meta_video_upload_url(http::url_encode(*video_id)));
  upload.headers = {{"Authorization", "OAuth " + job.access_token},
                    {"offset", "0"},
                    {"file_size", std::to_string(size)},
                    {"Content-Type", "application/octet-stream"}};
  file->attach_whole(upload);
  upload.service = upload_service("facebook");
  auto uploaded = co_await client.send(std::move(upload));
  if (!uploaded)
    co_return fail(facebook_error("Facebook Reels UPLOAD failed: " + secrets.scrub(uploaded.error().message)));
  if (!uploaded->ok())
    co_return fail(facebook_error("Facebook Reels UPLOAD failed (" + http::status_text(uploaded->status) +
                                  "): " + secrets.scrub(uploaded->body)));
  log::info("[facebook] UPLOAD OK video_id=" + *video_id);
  job.progress.report("processing", 80.0);
  co_return co_await finish_reel(*video_id);
}

}  // namespace vantorel::social
