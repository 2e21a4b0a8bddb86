/*
 * Connects an Instagram Business account through the Facebook Page it is linked to, and publishes
 * reels to it through the Graph API. Publishing creates a container, sends the video to the
 * address that came with it, polls until Meta has processed the bytes, and then turns the
 * container into a media item. The post's steps are recorded after creation, upload and
 * publication, and a later attempt reads them first to carry on from the old container where it
 * can. The publishing helpers share one InstagramRun, which holds references into the publishing
 * coroutine's frame, so they must be awaited within it.
 */
#include "social/instagram.hpp"

#include <boost/asio/steady_timer.hpp>

#include <vector>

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

Error instagram_error(std::string message) { return Error{ErrorKind::Outside, std::move(message)}; }

std::optional<std::string> instagram_text(const model::ojson& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

awaitable<void> instagram_pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Result<AuthUrl> build_instagram_auth_url(AppState& state, std::string_view redirect_uri) {
  auto built = build_meta_auth_url(state, "instagram", redirect_uri, kInstagramScopes);
  if (built) log::info("[instagram] auth_url built");
  return built;
}

awaitable<Result<MetaUserToken>> exchange_instagram_code(AppState& state, std::string code, std::string redirect_uri,
                                                         std::optional<std::string> verifier) {
  co_return co_await exchange_meta_code(state, "Instagram", std::move(code), std::move(redirect_uri),
                                        std::move(verifier), "authorization_code");
}

// Three requests that depend on each other: the user token lists the Pages, the first Page's token
// finds the linked Instagram account, and the user token again reads its name. Only the account's
// id and name are returned, not the Page token.
awaitable<Result<InstagramAccount>> fetch_instagram_account(AppState& state, std::string user_token) {
  auto user_proof = compute_appsecret_proof(user_token);
  if (!user_proof) co_return fail(user_proof.error());
  http::Client client(state.pool);
  const std::string base = meta_graph_base();

  Redactor secrets{user_token, *user_proof};
  auto pages =
      co_await graph_call(client, meta_request("GET", base + "/me/accounts?" + token_query(user_token, *user_proof)),
                          GraphStep{"Instagram pages request failed", "parse pages response"}, secrets);
  if (!pages) co_return fail(pages.error());
  const auto& pj = pages->json;
  if (!pj.is_object() || !pj.contains("data") || !pj["data"].is_array())
    co_return fail(instagram_error("no pages found in response: " + pages->quoted));
  if (pj["data"].empty())
    co_return fail(instagram_error("No Facebook pages found — Instagram Business account requires a linked page"));
  const auto& first = pj["data"].front();
  auto page_id = instagram_text(first, "id");
  if (!page_id) co_return fail(instagram_error("no page id in response"));
  auto page_token = instagram_text(first, "access_token");
  if (!page_token) co_return fail(instagram_error("no page access_token in response"));

  // A proof fits only the token it was computed from, so the Page token needs one of its own. Both
  // join the redactor before the request that carries them.
  auto page_proof = compute_appsecret_proof(*page_token);
  if (!page_proof) co_return fail(page_proof.error());
  secrets.add(*page_token);
  secrets.add(*page_proof);
  auto linked = co_await graph_call(
      client,
      meta_request("GET", base + "/" + http::url_encode(*page_id) + "?fields=instagram_business_account&" +
                              token_query(*page_token, *page_proof)),
      GraphStep{"Instagram business account request failed", "parse IG account response"}, secrets);
  if (!linked) co_return fail(linked.error());
  std::optional<std::string> user_id;
  // A Page without a linked account can answer without this field; user_id then stays empty and
  // the lookup ends in the error below.
  if (auto p = linked->json.find("instagram_business_account"); linked->json.is_object() && p != linked->json.end())
    user_id = instagram_text(*p, "id");
  if (!user_id)
    co_return fail(instagram_error("No Instagram Business account linked to page " + *page_id + ": " + linked->quoted));

  auto named = co_await graph_call(client,
                                   meta_request("GET", base + "/" + http::url_encode(*user_id) + "?fields=username&" +
                                                           token_query(user_token, *user_proof)),
                                   GraphStep{"Instagram username request failed", "parse username response"}, secrets);
  if (!named) co_return fail(named.error());
  InstagramAccount account{instagram_text(named->json, "username").value_or("unknown"), std::move(*user_id)};
  log::info("[instagram] fetched user info: username=" + secrets.scrub(account.username) +
            " ig_user_id=" + secrets.scrub(account.user_id));
  co_return account;
}

std::string instagram_caption(const model::PlatformContent& content) {
  std::string caption = content.description.value_or("");
  if (!content.hashtags.empty()) {
    // The min keeps the end iterator inside the list when there are fewer tags than the limit.
    // Tags beyond it are dropped from the back, before the words are built.
    std::vector<std::string> kept(content.hashtags.begin(),
                                  content.hashtags.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 content.hashtags.size(), kInstagramHashtagLimit)));
    std::string tags = hashtag_words(kept);
    // A blank line parts the tags from the description: "Big win" with the tag clip gives "Big
    // win", an empty line, then "#clip". The cut comes last, so an overlong caption loses its end,
    // tags first.
    caption = caption.empty() ? tags : caption + "\n\n" + tags;
  }
  return cut_to_chars(caption, kInstagramCaptionLimit);
}

namespace {

// One publication's fixed parts: the account, the client, the proof.
struct InstagramRun {
  const UploadJob& job;
  http::Client& client;
  const Redactor& secrets;
  std::string base;
  std::string ig_user;
  std::string auth;  // the token query
};

// Polls the container until it is ready (social_poll_pause() before each
// poll, at most kInstagramStatusPolls).
awaitable<Status> wait_for_container(InstagramRun& run, const std::string& container) {
  const std::string status_url = run.base + "/" + http::url_encode(container) + "?fields=status_code&" + run.auth;
  for (int n = 0;; ++n) {
    // Pausing first gives Meta time before the first question too, so a wait of N polls includes N
    // pauses.
    co_await instagram_pause(social_poll_pause());
    auto polled = co_await graph_call(run.client, meta_request("GET", status_url),
                                      GraphStep{"Instagram status poll failed", "parse status response"}, run.secrets);
    // One failed poll ends the wait. The steps already hold the container with its uploaded mark,
    // so another attempt can take it up.
    if (!polled) co_return fail(polled.error());
    std::string status = instagram_text(polled->json, "status_code").value_or("unknown");
    log::info("[instagram] STATUS poll " + std::to_string(n) + " status=" + run.secrets.scrub(status));
    // Runs from 60 towards 90: the first poll reports 60, one halfway through the allowed polls
    // 75, and the last stays below 90, under the 92 that publishing reports.
    run.job.progress.report("processing", 60.0 + 30.0 * n / kInstagramStatusPolls);
    if (status == "FINISHED" || status == "PUBLISHED") co_return Status{};
    if (status == "ERROR")
      co_return fail(
          instagram_error("Instagram container processing failed: " +
                          run.secrets.scrub(instagram_text(polled->json, "status").value_or("unknown error"))));
    // Tested after the status, so the last allowed poll can still succeed. Counting starts at 0,
    // hence the minus one.
    if (n == kInstagramStatusPolls - 1) {
      log::warn("[instagram] STATUS poll timed out after " + std::to_string(kInstagramStatusPolls) + " attempts");
      co_return fail(instagram_error("Instagram container processing timed out"));
    }
  }
}

// The reel's public address: the permalink the media has (asked for when
// `known` has none), else the reel page. Never a failure.
awaitable<std::string> instagram_address(InstagramRun& run, const std::string& media_id,
                                         std::optional<std::string> known) {
  if (!known) {
    // The reply's HTTP status is not looked at: a body without a permalink text, such as an error,
    // ends in the fallback address just like a failed request or broken JSON.
    auto linked = co_await run.client.send(
        meta_request("GET", run.base + "/" + http::url_encode(media_id) + "?fields=permalink&" + run.auth));
    if (linked)
      if (auto reply = model::parse_ordered_json(linked->body); reply) known = instagram_text(*reply, "permalink");
  }
  co_return known.value_or(endpoint(Service::instagram_web) + "/reel/" + media_id + "/");
}

Published instagram_published(InstagramRun& run, std::string media_id, std::string url) {
  log::info("[instagram] publish complete media_id=" + media_id);
  run.job.progress.report("published", 100.0, url);
  return Published{std::move(media_id), std::move(url)};
}

// media_publish of a ready container, then the address.
awaitable<UploadResult> publish_container(InstagramRun& run, const std::string& container, const std::string& caption) {
  run.job.progress.report("publishing", 92.0);
  // media_publish: a 2xx answer means the reel is online, so from here on
  // nothing fails the post.
  auto published = co_await run.client.send(
      meta_request("POST", run.base + "/" + http::url_encode(run.ig_user) +
                               "/media_publish?creation_id=" + http::url_encode(container) + "&" + run.auth));
  if (!published)
    co_return fail(instagram_error("Instagram publish failed: " + run.secrets.scrub(published.error().message)));
  if (!published->ok())
    co_return fail(instagram_error("Instagram publish failed (" + http::status_text(published->status) +
                                   "): " + run.secrets.scrub(published->body)));
  // Starts as the container id and is replaced only by a text id in the reply, so there is an id
  // to record and return whatever the body holds.
  std::string media_id = container;
  if (auto reply = model::parse_ordered_json(published->body); reply) {
    if (auto id = instagram_text(*reply, "id")) media_id = std::move(*id);
  } else {
    log::warn("[instagram] media_publish reply is not JSON; the container id stands for the media id",
              {{"container", container}});
  }
  // Built anew with all four fields because this function also serves containers of earlier
  // attempts. It is recorded before the address lookup, so an interruption there leaves the media
  // id for the next attempt.
  model::ojson steps = model::ojson::object();
  steps["container"] = container;
  steps["caption"] = caption;
  steps["uploaded"] = true;
  steps["media_id"] = media_id;
  run.job.progress.record_steps(steps);
  std::string url = co_await instagram_address(run, media_id, std::nullopt);
  co_return instagram_published(run, std::move(media_id), std::move(url));
}

// The account's media that a published container became, found by the
// caption it was created with among the latest media: (id, permalink).
awaitable<Result<std::pair<std::string, std::optional<std::string>>>> find_published_media(InstagramRun& run,
                                                                                           const std::string& caption) {
  auto listed = co_await graph_call(
      run.client,
      meta_request("GET", run.base + "/" + http::url_encode(run.ig_user) +
                              "/media?fields=id,caption,media_product_type,permalink,timestamp&" + run.auth),
      GraphStep{"Instagram media list request failed", "parse media list response"}, run.secrets);
  if (!listed) co_return fail(listed.error());
  const auto data = listed->json.is_object() ? listed->json.find("data") : listed->json.end();
  if (data != listed->json.end() && data->is_array()) {
    for (const auto& media : *data) {
      auto id = instagram_text(media, "id");
      // The caption must equal the recorded one exactly, and a media item without a caption
      // matches an empty one. The first match in the list is taken.
      if (!id || instagram_text(media, "caption").value_or("") != caption) continue;
      if (auto type = instagram_text(media, "media_product_type"); type && *type != "REELS") continue;
      co_return std::pair{std::move(*id), instagram_text(media, "permalink")};
    }
  }
  // An error instead of an empty result: the reel is already online, so going on to a fresh upload
  // would post it twice.
  co_return fail(instagram_error(
      "Instagram reports this reel published, but it is not among the account's latest media; retry later"));
}

// Where an earlier attempt's container stands.
enum class EarlierContainer { none, published, ready, processing };

awaitable<Result<EarlierContainer>> ask_earlier_container(InstagramRun& run, const std::string& container,
                                                          bool uploaded) {
  auto answer = co_await run.client.send(
      meta_request("GET", run.base + "/" + http::url_encode(container) + "?fields=status_code&" + run.auth));
  if (!answer)
    co_return fail(instagram_error("Instagram status poll failed: " + run.secrets.scrub(answer.error().message)));
  // A container Meta does not know any more (expired, removed) is no container.
  if (earlier_step_gone(answer->status, answer->body)) co_return EarlierContainer::none;
  if (!answer->ok())
    co_return fail(instagram_error("Instagram status poll failed (" + http::status_text(answer->status) +
                                   "): " + run.secrets.scrub(answer->body)));
  auto reply = model::parse_ordered_json(answer->body);
  // An unreadable reply becomes "unknown", which matches no case below and so leads to a new
  // container, as does ERROR.
  const std::string status = reply ? instagram_text(*reply, "status_code").value_or("unknown") : "unknown";
  log::info("[instagram] earlier container=" + run.secrets.scrub(container) + " status=" + run.secrets.scrub(status));
  if (status == "PUBLISHED") co_return EarlierContainer::published;
  // Without the uploaded mark the bytes may be incomplete, so this container is neither waited for
  // nor published and a new one is made. PUBLISHED is tested above it because a reel already
  // online counts whatever the mark says.
  if (!uploaded) co_return EarlierContainer::none;
  if (status == "FINISHED") co_return EarlierContainer::ready;
  if (status == "IN_PROGRESS") co_return EarlierContainer::processing;
  co_return EarlierContainer::none;
}

}  // namespace

awaitable<UploadResult> publish_instagram_reel(const UploadJob& job) {
  AppState& state = job.state;
  auto account = co_await with_shared_db(state, [](db::Db& c) { return db::get_social_account(c, "instagram"); });
  if (!account) co_return fail(account.error());
  // An account row without its platform id counts as not connected, since the container and
  // publish addresses are built from it.
  if (!*account || !(*account)->platform_user_id)
    co_return fail(ErrorKind::NotFound, "Instagram account not connected — no IG user ID");
  const std::string ig_user = *(*account)->platform_user_id;

  http::Client client(state.pool);
  auto proof = compute_appsecret_proof(job.access_token);
  if (!proof) co_return fail(proof.error());
  const Redactor secrets{job.access_token, *proof};
  InstagramRun run{job, client, secrets, meta_graph_base(), ig_user, token_query(job.access_token, *proof)};

  // An earlier attempt's container is asked first: published, it is the
  // post; ready or still processing its bytes, it is published now.
  if (auto earlier = text_at(job.earlier_steps, "/container")) {
    const auto* uploaded = json_at(job.earlier_steps, "/uploaded");
    auto where =
        co_await ask_earlier_container(run, *earlier, uploaded && uploaded->is_boolean() && uploaded->get<bool>());
    if (!where) co_return fail(where.error());
    if (*where == EarlierContainer::published) {
      // The media id, when the earlier attempt learnt it, else the media list's.
      Result<std::pair<std::string, std::optional<std::string>>> media =
          std::pair{text_at(job.earlier_steps, "/media_id").value_or(""), std::optional<std::string>()};
      // An earlier attempt that learnt the id skips the list search, and instagram_address then
      // asks for the permalink. A listed item may bring its permalink along, which saves that
      // request.
      if (media->first.empty())
        media = co_await find_published_media(run, text_at(job.earlier_steps, "/caption").value_or(""));
      if (!media) co_return fail(media.error());
      std::string url = co_await instagram_address(run, media->first, media->second);
      co_return instagram_published(run, std::move(media->first), std::move(url));
    }
    // A processing container is waited for and then falls into the publish call below, which a
    // ready one reaches directly.
    if (*where == EarlierContainer::processing) {
      job.progress.report("processing", 60.0);
      if (auto ready = co_await wait_for_container(run, *earlier); !ready) co_return fail(ready.error());
    }
    // The caption comes from the steps, not from the job: the container was created with it, and a
    // text edited since is not part of it.
    if (*where != EarlierContainer::none)
      co_return co_await publish_container(run, *earlier, text_at(job.earlier_steps, "/caption").value_or(""));
  }

  auto file = co_await open_upload_video(state.pool, "instagram", job.video_path);
  if (!file) co_return fail(file.error());
  const std::uint64_t size = file->size();
  log::info("[instagram] uploading reel " + job.video_path + " (" + std::to_string(size) +
            " bytes) for ig_user_id=" + ig_user);

  // Computed once and used for both the container and the recorded steps; find_published_media
  // compares against that record, so the two must stay the same text.
  const std::string caption = instagram_caption(job.content);
  job.progress.report("uploading", 2.0);

  // The container, in resumable mode: its "uri" takes the bytes.
  auto created = co_await graph_call(
      client,
      meta_request("POST", run.base + "/" + http::url_encode(ig_user) +
                               "/media?media_type=REELS&upload_type=resumable&caption=" + http::url_encode(caption) +
                               "&" + run.auth),
      GraphStep{"Instagram container creation failed", "parse container response"}, secrets);
  if (!created) co_return fail(created.error());
  auto container = instagram_text(created->json, "id");
  if (!container) co_return fail(instagram_error("no container id in response: " + created->quoted));
  // The slash added to the host in the check below matters: without it an address whose host name
  // merely begins with the upload host would pass and receive the token.
  auto upload_uri = instagram_text(created->json, "uri");
  if (!upload_uri) co_return fail(instagram_error("no upload uri in response: " + created->quoted));
  // The token goes along with the bytes: only to Meta's upload host.
  if (!upload_uri->starts_with(endpoint(Service::meta_upload) + "/"))
    co_return fail(instagram_error("upload uri is not on Meta's upload host: " + created->quoted));
  log::info("[instagram] container created id=" + secrets.scrub(*container));
  // Recorded before the bytes go out and without the uploaded mark. If the upload breaks off, the
  // next attempt sees an unfinished container and creates another.
  model::ojson steps = model::ojson::object();
  steps["container"] = *container;
  steps["caption"] = caption;
  job.progress.record_steps(steps);
  job.progress.report("uploading", 10.0);

  auto upload = meta_request("PUT", *upload_uri);
  upload.headers = {{"Authorization", "OAuth " + job.access_token},
                    {"Content-Type", "application/octet-stream"},
                    {"file_offset", "0"}};
  file->attach_whole(upload);
  upload.service = upload_service("instagram");
  auto uploaded = co_await client.send(std::move(upload));
  if (!uploaded)
    co_return fail(instagram_error("Instagram video upload failed: " + secrets.scrub(uploaded.error().message)));
  if (!uploaded->ok())
    co_return fail(instagram_error("Instagram video upload failed (" + http::status_text(uploaded->status) +
                                   "): " + secrets.scrub(uploaded->body)));
  log::info("[instagram] video bytes uploaded for container=" + *container);
  // Adds the mark to the same object, so the second record still holds container and caption. It
  // is set only after a successful answer, as it lets a later attempt wait for or publish this
  // container without sending the file again.
  steps["uploaded"] = true;
  job.progress.record_steps(steps);
  job.progress.report("processing", 60.0);

  // From here on the new container takes the same steps as an earlier one still being processed:
  // wait, then publish.
  if (auto ready = co_await wait_for_container(run, *container); !ready) co_return fail(ready.error());
  co_return co_await publish_container(run, *container, caption);
}

}  // namespace vantorel::social
