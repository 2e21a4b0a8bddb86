// The TikTok uploader: a direct post by file upload. INIT announces the
// file and its chunks and gives the upload address; the chunks go there one
// PUT each, streamed from disk; then the publish status is fetched until the
// post is complete, has failed, or the wait runs out.
//
// The publish id and whether every byte went are kept in the post's steps:
// another attempt asks TikTok about that publish first, and takes up a
// publish that is complete or still processing instead of uploading again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "social/platform_table.hpp"
#include "social/post_progress.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

constexpr std::uint64_t kTiktokChunkBytes = 5242880;
constexpr std::size_t kTiktokCaptionChars = 2200;
constexpr int kTiktokStatusPolls = 120;

std::string tiktok_privacy_level(const std::optional<std::string>& visibility) {
  if (visibility == "public") return "PUBLIC_TO_EVERYONE";
  if (visibility == "friends") return "MUTUAL_FOLLOW_FRIENDS";
  if (visibility == "followers") return "FOLLOWER_OF_CREATOR";
  return "SELF_ONLY";
}

std::string tiktok_caption(const model::PlatformContent& content) {
  std::string caption = content.description.value_or("");
  if (!content.hashtags.empty()) {
    const std::string tags = hashtag_words(content.hashtags);
    caption = caption.empty() ? tags : caption + " " + tags;
  }
  return cut_to_chars(caption, kTiktokCaptionChars, "...");
}

// TikTok's plan: chunks of 5 MiB (the whole file when it is smaller), as
// many as fit whole, the last one taking the rest (up to almost 10 MiB).
struct TiktokPlan {
  std::uint64_t chunk_size = 0;
  std::vector<ByteRange> chunks;
};

TiktokPlan tiktok_plan(std::uint64_t size) {
  TiktokPlan plan;
  plan.chunk_size = size <= kTiktokChunkBytes ? size : kTiktokChunkBytes;
  const std::uint64_t count = std::max<std::uint64_t>(1, size / plan.chunk_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = plan.chunk_size * i;
    const std::uint64_t end = i + 1 == count ? size : plan.chunk_size * (i + 1);
    plan.chunks.push_back({start, end - start});
  }
  return plan;
}

// One answer of the status fetch.
struct TiktokStatus {
  std::string status;  // "/data/status", else "unknown"
  std::optional<std::string> fail_reason;
  std::optional<std::uint64_t> uploaded_bytes;
};

// A status fetch that TikTok refused: its status, for the caller to judge.
struct TiktokStatusRefused {
  int status = 0;
  std::string message;
  bool gone = false;  // the answer says TikTok no longer holds the publish
};

using TiktokFetch = std::variant<TiktokStatus, TiktokStatusRefused>;

awaitable<Result<TiktokFetch>> fetch_tiktok_status(http::Client& client, const std::string& api,
                                                   const http::Headers& headers, const std::string& publish_id,
                                                   const Redactor& redactor) {
  model::ojson fetch_body = model::ojson::object();
  fetch_body["publish_id"] = publish_id;
  http::Request fetch = platform_request("POST", api + "/v2/post/publish/status/fetch/", headers);
  fetch.body = model::dump(fetch_body);
  auto answer = co_await client.send(std::move(fetch));
  if (!answer) co_return fail("TikTok STATUS poll failed: " + answer.error().message);
  if (!answer->ok())
    co_return TiktokFetch{TiktokStatusRefused{answer->status, refused_answer("TikTok STATUS failed", *answer, redactor),
                                              earlier_step_gone(answer->status, answer->body)}};
  auto reply = model::parse_json(answer->body);
  if (!reply) co_return fail("STATUS parse error: " + redactor.scrub(drop_parser_echo(reply.error().message)));
  TiktokStatus out;
  out.status = redactor.scrub(text_at(*reply, "/data/status").value_or("unknown"));
  if (auto reason = text_at(*reply, "/data/fail_reason")) out.fail_reason = redactor.scrub(*reason);
  if (const auto* bytes = json_at(*reply, "/data/uploaded_bytes"); bytes && bytes->is_number_unsigned())
    out.uploaded_bytes = bytes->get<std::uint64_t>();
  co_return TiktokFetch{std::move(out)};
}

// Waits for TikTok to publish: a status fetch after each pause, up to the limit.
awaitable<Status> poll_tiktok_publish(http::Client& client, const UploadJob& job, const std::string& api,
                                      const http::Headers& headers, const std::string& publish_id,
                                      const Redactor& redactor) {
  for (int attempt = 0;; ++attempt) {
    co_await sleep_for(social_poll_pause());
    auto fetched = co_await fetch_tiktok_status(client, api, headers, publish_id, redactor);
    if (!fetched) co_return fail(fetched.error());
    if (auto* refused = std::get_if<TiktokStatusRefused>(&*fetched)) co_return fail(refused->message);
    const TiktokStatus& st = std::get<TiktokStatus>(*fetched);
    log::info(fmt::format("[tiktok] STATUS poll {} status={}", attempt, st.status));
    job.progress.report("processing", 88.0 + 10.0 * attempt / kTiktokStatusPolls);
    if (st.status == "PUBLISH_COMPLETE") co_return Status{};
    if (st.status == "FAILED") co_return fail("TikTok publish failed: " + st.fail_reason.value_or("unknown"));
    if (attempt + 1 == kTiktokStatusPolls) {
      log::warn(fmt::format("[tiktok] STATUS poll timed out after {} attempts", kTiktokStatusPolls));
      co_return fail("TikTok publish processing timed out");
    }
  }
}

// What to do with the publish of an earlier attempt.
enum class EarlierPublish { none, complete, processing };

// Asks TikTok about the publish an earlier attempt started: complete, still
// processing every byte of it, or nothing to take up (unknown to TikTok,
// failed there, or cut short before all bytes went).
awaitable<Result<EarlierPublish>> ask_tiktok_publish(http::Client& client, const UploadJob& job, const std::string& api,
                                                     const http::Headers& headers, const Redactor& redactor) {
  const auto publish_id = text_at(job.earlier_steps, "/publish_id");
  if (!publish_id) co_return EarlierPublish::none;
  auto fetched = co_await fetch_tiktok_status(client, api, headers, *publish_id, redactor);
  if (!fetched) co_return fail(fetched.error());
  if (auto* refused = std::get_if<TiktokStatusRefused>(&*fetched)) {
    // A publish TikTok does not know of any more is no publish.
    if (refused->gone) co_return EarlierPublish::none;
    co_return fail(refused->message);
  }
  const TiktokStatus& st = std::get<TiktokStatus>(*fetched);
  log::info(fmt::format("[tiktok] earlier publish_id={} status={}", redactor.scrub(*publish_id), st.status));
  if (st.status == "PUBLISH_COMPLETE") co_return EarlierPublish::complete;
  if (st.status == "FAILED") co_return EarlierPublish::none;
  const auto* uploaded = json_at(job.earlier_steps, "/uploaded");
  const auto* size = json_at(job.earlier_steps, "/size");
  const bool all_bytes = (uploaded && uploaded->is_boolean() && uploaded->get<bool>()) ||
                         (st.uploaded_bytes && size && size->is_number_unsigned() &&
                          *st.uploaded_bytes >= size->get<std::uint64_t>() && *st.uploaded_bytes > 0);
  co_return all_bytes ? EarlierPublish::processing : EarlierPublish::none;
}

}  // namespace

awaitable<UploadResult> publish_tiktok_video(const UploadJob& job) {
  const std::string api = endpoint(Service::tiktok_open_api);
  const http::Headers json_headers{bearer(job.access_token), {"Content-Type", "application/json; charset=UTF-8"}};
  // Every text of an answer goes out scrubbed: a refusal may echo the token.
  const Redactor redactor{job.access_token};
  http::Client client(job.state.pool);

  auto earlier = co_await ask_tiktok_publish(client, job, api, json_headers, redactor);
  if (!earlier) co_return fail(earlier.error());
  if (*earlier != EarlierPublish::none) {
    const std::string publish_id = *text_at(job.earlier_steps, "/publish_id");
    if (*earlier == EarlierPublish::processing) {
      job.progress.report("processing", 88.0);
      if (auto polled = co_await poll_tiktok_publish(client, job, api, json_headers, publish_id, redactor); !polled)
        co_return fail(polled.error());
    }
    log::info("[tiktok] publish complete publish_id=" + redactor.scrub(publish_id));
    co_return Published{publish_id, ""};
  }

  const std::string& path = job.video_path;
  auto file = co_await open_upload_video(job.state.pool, "tiktok", path);
  if (!file) co_return fail(file.error());
  const std::uint64_t size = file->size();
  const TiktokPlan plan = tiktok_plan(size);
  const std::size_t count = plan.chunks.size();
  log::info(fmt::format("[tiktok] uploading video {} ({} bytes, {} chunks, chunk_size={})", path, size, count,
                        plan.chunk_size));

  const std::string caption = tiktok_caption(job.content);
  job.progress.report("uploading", 2.0);

  model::ojson post_info = model::ojson::object();
  post_info["title"] = caption;
  post_info["privacy_level"] = tiktok_privacy_level(job.content.visibility);
  post_info["disable_duet"] = false;
  post_info["disable_stitch"] = false;
  post_info["disable_comment"] = false;
  model::ojson source_info = model::ojson::object();
  source_info["source"] = "FILE_UPLOAD";
  source_info["video_size"] = size;
  source_info["chunk_size"] = plan.chunk_size;
  source_info["total_chunk_count"] = static_cast<std::uint64_t>(count);
  model::ojson init_body = model::ojson::object();
  init_body["post_info"] = std::move(post_info);
  init_body["source_info"] = std::move(source_info);

  auto quoted = [&](std::string_view text) { return redactor.scrub(text); };
  auto parse_cause = [&](const model::ReadError& e) { return quoted(drop_parser_echo(e.message)); };
  http::Request init = platform_request("POST", api + "/v2/post/publish/video/init/", json_headers);
  init.body = model::dump(init_body);
  auto init_answer = co_await client.send(std::move(init));
  if (!init_answer) co_return fail("TikTok INIT failed: " + init_answer.error().message);
  if (!init_answer->ok()) co_return fail(refused_answer("TikTok INIT failed", *init_answer, redactor));
  const std::string& init_text = init_answer->body;
  auto init_reply = model::parse_json(init_text);
  if (!init_reply)
    co_return fail(fmt::format("INIT parse error: {} body={}", parse_cause(init_reply.error()), quoted(init_text)));
  if (text_at(*init_reply, "/error/code") != "ok")
    co_return fail("TikTok INIT error: " + quoted(text_at(*init_reply, "/error/message").value_or(init_text)));
  const auto publish_id = text_at(*init_reply, "/data/publish_id");
  if (!publish_id) co_return fail("no publish_id in INIT response: " + quoted(init_text));
  const auto upload_url = text_at(*init_reply, "/data/upload_url");
  if (!upload_url) co_return fail("no upload_url in INIT response: " + quoted(init_text));
  log::info("[tiktok] INIT OK publish_id=" + quoted(*publish_id));
  model::ojson steps = model::ojson::object();
  steps["publish_id"] = *publish_id;
  steps["size"] = size;
  job.progress.record_steps(steps);

  for (std::size_t i = 0; i < count; ++i) {
    const ByteRange chunk = plan.chunks[i];
    job.progress.report("uploading", 5.0 + 80.0 * static_cast<double>(i) / static_cast<double>(count));
    if (auto cause = file->range_unreadable(chunk))
      co_return fail(video_file_read_error(path, fmt::format("{} at offset {}", *cause, chunk.offset)));
    http::Request put = platform_request("PUT", *upload_url, {});
    put.headers = {{"Content-Range", content_range(chunk, size)}, {"Content-Type", "video/mp4"}};
    file->attach(put, chunk);
    put.service = upload_service("tiktok");
    auto answer = co_await client.send(std::move(put));
    if (!answer) {
      if (auto cause = file->range_unreadable(chunk))
        co_return fail(video_file_read_error(path, fmt::format("{} at offset {}", *cause, chunk.offset)));
      co_return fail(fmt::format("TikTok UPLOAD chunk {} failed: {}", i, answer.error().message));
    }
    if (!answer->ok())
      co_return fail(refused_answer(fmt::format("TikTok UPLOAD chunk {} failed", i), *answer, redactor));
    log::info(fmt::format("[tiktok] UPLOAD chunk {}/{} OK", i + 1, count));
  }

  steps["uploaded"] = true;
  job.progress.record_steps(steps);

  job.progress.report("processing", 88.0);
  if (auto polled = co_await poll_tiktok_publish(client, job, api, json_headers, *publish_id, redactor); !polled)
    co_return fail(polled.error());

  log::info("[tiktok] publish complete publish_id=" + quoted(*publish_id));
  co_return Published{*publish_id, ""};
}

}  // namespace vantorel::social
