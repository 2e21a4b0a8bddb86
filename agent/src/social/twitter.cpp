// The X uploader: the chunked media upload of the v2 API (INIT, one APPEND
// per 1 MiB chunk read from disk as it is sent, FINALIZE, STATUS polls while
// X processes the video), then the post that carries the video.
//
// X cannot be asked about one post creation. So the media id is kept in the
// post's steps, and the creation is marked as unanswered before it goes
// out; an attempt that never learns whether X made the post ends with
// kXMayHavePublished, and the next attempt looks through the account's
// latest posts for one that carries that media before it posts again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "social/platform_table.hpp"
#include "social/post_helpers.hpp"
#include "social/post_progress.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

// Splits the video: 2,500,000 bytes go out as two chunks of 1,048,576 and a last one of 402,848.
constexpr std::uint64_t kXChunkBytes = 1048576;
// With the default pause of 5 s before each poll, 60 polls wait about five minutes in all, plus
// the time of the requests.
constexpr int kXStatusPolls = 60;
constexpr std::size_t kXTextChars = 280;
// How many of the account's latest posts a retry looks through.
constexpr int kXLookupPosts = 100;

// Used both as the error the user reads and as the value of the "unanswered" mark in the steps.
// The next attempt tests only that the mark is there, not its wording.
constexpr std::string_view kXMayHavePublished = "X may have published this post: the answer was lost";

// Picks the text, puts the tag words behind it and then cuts the whole. As the tags stand last, a
// long text loses them first: 300 characters become the first 277 and "...".
std::string x_post_text(const model::PlatformContent& content) {
  // A text that is set but empty still wins over the description; the post then consists of the
  // tags alone.
  std::string text = content.text ? *content.text : content.description ? *content.description : std::string();
  if (!content.hashtags.empty()) {
    const std::string tags = hashtag_words(content.hashtags);
    text = text.empty() ? tags : text + " " + tags;
  }
  return cut_to_chars(text, kXTextChars, "...");
}

// The value at `first`, or at `then` when `first` has no value at all.
const nlohmann::json* x_either(const nlohmann::json& root, std::string_view first, std::string_view then) {
  if (const nlohmann::json* v = json_at(root, first)) return v;
  return json_at(root, then);
}

// The id of the account's post that carries the media, among its latest;
// none when no such post is there.
awaitable<Result<std::optional<std::string>>> find_x_post_with_media(http::Client& client, const UploadJob& job,
                                                                     const std::string& media_id,
                                                                     const Redactor& redactor) {
  // Without a user id nothing can tell whether the post exists, so this is an error and not
  // "none": "none" would make the caller post again.
  if (!job.platform_user_id)
    co_return fail(std::string(kXMayHavePublished) + " (the account has no user id to look the post up with)");
  http::Request lookup =
      platform_request("GET",
                       fmt::format("{}/2/users/{}/tweets?max_results={}&expansions=attachments.media_keys",
                                   endpoint(Service::x_api), http::url_encode(*job.platform_user_id), kXLookupPosts),
                       {bearer(job.access_token)});
  auto answer = co_await client.send(std::move(lookup));
  if (!answer) co_return fail("X post lookup failed: " + answer.error().message);
  if (!answer->ok()) co_return fail(refused_answer("X post lookup failed", *answer, redactor));
  auto reply = model::parse_json(answer->body);
  if (!reply) co_return fail("X post lookup failed: the answer is not JSON: " + redactor.scrub(answer->body));
  // The whole key is compared, so media id 123 matches "7_123" and not "7_1234".
  const std::string key = "7_" + media_id;
  const nlohmann::json* posts = json_at(*reply, "/data");
  if (!posts || !posts->is_array()) co_return std::optional<std::string>();
  for (const auto& post : *posts) {
    const nlohmann::json* keys = json_at(post, "/attachments/media_keys");
    const auto id = text_at(post, "/id");
    // Posts without attachments, such as plain text ones, have no media keys and are passed over.
    if (!id || !keys || !keys->is_array()) continue;
    for (const auto& k : *keys)
      if (k.is_string() && k.get<std::string>() == key) co_return id;
  }
  co_return std::optional<std::string>();
}

// The address is built from the id alone, with no user name needed: id 42 gives a path ending in
// /i/web/status/42.
Published x_published(const std::string& tweet_id) {
  return Published{tweet_id, endpoint(Service::x_web) + "/i/web/status/" + tweet_id};
}

}  // namespace

// Runs one attempt from start to end: look for an earlier post, open the file, INIT, APPEND,
// FINALIZE, wait for processing, post. `job` holds references and is itself taken by reference, so
// the caller must keep it and what it refers to alive until the coroutine has finished.
awaitable<UploadResult> publish_twitter_video(const UploadJob& job) {
  const std::string& path = job.video_path;
  http::Client client(job.state.pool);
  const Redactor redactor{job.access_token};

  // An earlier attempt that may have made the post: found, it is the post.
  if (const auto earlier_media = text_at(job.earlier_steps, "/media_id");
      earlier_media && job.earlier_steps.contains("unanswered")) {
    // Reached only when the steps hold both a media id and the mark. A media id alone means that
    // the earlier attempt stopped before its post request or was told no, so there is nothing to
    // look for and the video is uploaded afresh.
    auto found = co_await find_x_post_with_media(client, job, *earlier_media, redactor);
    // A lookup that fails ends the attempt, since going on could publish the video twice. This run
    // has recorded no steps yet, so it has not touched the mark.
    if (!found) co_return fail(found.error());
    if (*found) {
      log::info(fmt::format("[twitter] the earlier attempt made the post: id={} media_id={}", redactor.scrub(**found),
                            redactor.scrub(*earlier_media)));
      co_return x_published(**found);
    }
    log::info("[twitter] no post carries media_id=" + redactor.scrub(*earlier_media) + ": posting again");
  }

  // Opened only after the lookup: a post that is found needs no video file any more.
  auto file = co_await open_upload_video(job.state.pool, "twitter", path);
  if (!file) co_return fail(file.error());
  // INIT's total_bytes and the chunk list both come from this one number, so the bytes announced
  // and the bytes sent agree.
  const std::uint64_t size = file->size();
  log::info(fmt::format("[twitter] uploading video {} ({} bytes)", path, size));
  // Progress follows one rising scale: 2 here, from 5 to below 85 while chunks go out, 88 at
  // FINALIZE, up to 95 while X processes, and 95 at posting.
  job.progress.report("uploading", 2.0);

  const std::string api = endpoint(Service::x_api);
  const http::Header auth = bearer(job.access_token);
  // Every text of an answer goes out scrubbed: X echoes a refused token.
  auto quoted = [&](std::string_view text) { return redactor.scrub(text); };
  auto parse_cause = [&](const model::ReadError& e) { return quoted(drop_parser_echo(e.message)); };

  model::ojson init_body = model::ojson::object();
  init_body["media_type"] = "video/mp4";
  init_body["total_bytes"] = size;
  init_body["media_category"] = "tweet_video";
  http::Request init = platform_request("POST", api + "/2/media/upload/initialize", {});
  init.headers = {auth, {"Content-Type", "application/json"}};
  init.body = model::dump(init_body);
  auto init_answer = co_await client.send(std::move(init));
  if (!init_answer) co_return fail("INIT request failed: " + init_answer.error().message);
  if (!init_answer->ok()) co_return fail(refused_answer("Twitter INIT failed", *init_answer, redactor));
  const std::string& init_text = init_answer->body;
  auto init_reply = model::parse_json(init_text);
  if (!init_reply)
    co_return fail(fmt::format("INIT parse error: {} body={}", parse_cause(init_reply.error()), quoted(init_text)));
  // The id stays text from here on: in the URLs, in media_ids and in the stored steps, from which
  // a later attempt builds the key it searches for.
  const auto media_id = find_media_id_string(text_at(*init_reply, "/data/id"), *init_reply);
  if (!media_id) co_return fail("no media id in INIT response: " + quoted(init_text));
  log::info("[twitter] INIT OK media_id=" + quoted(*media_id));
  // Starts without the mark. If this run fails while uploading or processing, its steps say that
  // no post request went out.
  model::ojson steps = model::ojson::object();
  steps["media_id"] = *media_id;
  job.progress.record_steps(steps);

  const std::string media_path = api + "/2/media/upload/" + *media_id;
  const std::vector<ByteRange> chunks = split_into_chunks(size, kXChunkBytes);
  const std::size_t count = chunks.size();
  // Chunks go out strictly one after another, each waiting for its answer, so this loop holds the
  // bytes of one chunk at a time. The first failure ends the attempt; no chunk is sent again here.
  for (std::size_t i = 0; i < count; ++i) {
    // Counts the chunks already accepted: before chunk 5 of 10, with i counted from 0, it reports
    // 5 + 80 * 5 / 10 = 45.
    job.progress.report("uploading", 5.0 + 80.0 * static_cast<double>(i) / static_cast<double>(count));
    const ByteRange range = chunks[i];
    // The disk read runs on the pool so that it does not block the coroutine's own thread.
    // Capturing by reference works because the coroutine, and with it `file` and `range`, stays
    // suspended until the read is done.
    auto bytes = co_await blocking(job.state.pool, [&] { return file->read(range); });
    if (!bytes) co_return fail(video_file_read_error(path, bytes.error().message));
    http::Request append = platform_request("POST", media_path + "/append", {});
    // No Content-Type is set here, unlike for the JSON requests: a multipart one has to name the
    // boundary between the parts, which this code does not choose.
    append.headers = {auth};
    http::MultipartPart index_part;
    index_part.name = "segment_index";
    // Segments count from 0, while the log line below counts from 1.
    index_part.data = std::to_string(i);
    http::MultipartPart media_part;
    media_part.name = "media";
    media_part.data = std::move(*bytes);
    media_part.filename = "chunk";
    media_part.content_type = "application/octet-stream";
    append.multipart.push_back(std::move(index_part));
    append.multipart.push_back(std::move(media_part));
    // Only the APPEND requests are put into the upload group here; the small requests around them
    // leave the service unset.
    append.service = upload_service("twitter");
    auto answer = co_await client.send(std::move(append));
    if (!answer) co_return fail(fmt::format("APPEND request failed chunk {}: {}", i, answer.error().message));
    if (!answer->ok())
      co_return fail(refused_answer(fmt::format("Twitter APPEND failed chunk {}", i), *answer, redactor));
    log::info(fmt::format("[twitter] APPEND chunk {}/{} OK", i + 1, count));
  }

  job.progress.report("finalizing", 88.0);
  http::Request finalize = platform_request("POST", media_path + "/finalize", {});
  finalize.headers = {auth};
  auto fin_answer = co_await client.send(std::move(finalize));
  if (!fin_answer) co_return fail("FINALIZE request failed: " + fin_answer.error().message);
  if (!fin_answer->ok()) co_return fail(refused_answer("Twitter FINALIZE failed", *fin_answer, redactor));
  const std::string& fin_text = fin_answer->body;
  auto fin_reply = model::parse_json(fin_text);
  if (!fin_reply)
    co_return fail(fmt::format("FINALIZE parse error: {} body={}", parse_cause(fin_reply.error()), quoted(fin_text)));

  // An answer without processing_info means there is nothing to wait for, and the polls are
  // skipped. Each field is looked up under "data" first and then at the top level, so both shapes
  // of answer work.
  if (const nlohmann::json* info = x_either(*fin_reply, "/data/processing_info", "/processing_info")) {
    log::info("[twitter] media processing: " + quoted(model::dump(*info)));
    const std::string status_url = api + "/2/media/upload?command=STATUS&media_id=" + http::url_encode(*media_id);
    for (int attempt = 0;; ++attempt) {
      // The pause also comes before the first poll, as FINALIZE has only just reported that
      // processing is going on.
      co_await sleep_for(social_poll_pause());
      http::Request poll = platform_request("GET", status_url, {});
      poll.headers = {auth};
      auto answer = co_await client.send(std::move(poll));
      if (!answer) co_return fail("STATUS poll failed: " + answer.error().message);
      if (!answer->ok()) co_return fail(refused_answer("Twitter STATUS failed", *answer, redactor));
      auto reply = model::parse_json(answer->body);
      if (!reply) co_return fail("STATUS parse error: " + parse_cause(reply.error()));
      const nlohmann::json* state_v = x_either(*reply, "/data/processing_info/state", "/processing_info/state");
      // A missing state becomes "unknown", which is neither success nor failure, so polling goes
      // on until the limit.
      const std::string state = state_v && state_v->is_string() ? state_v->get<std::string>() : "unknown";
      const nlohmann::json* percent_v =
          x_either(*reply, "/data/processing_info/progress_percent", "/processing_info/progress_percent");
      const double percent = percent_v && percent_v->is_number() ? percent_v->get<double>() : 0.0;
      log::info(fmt::format("[twitter] STATUS poll {} state={} progress={}%", attempt, quoted(state), percent));
      // Maps X's 0 to 100 percent onto 88 to 95: 50 percent gives 91.5. A missing percentage
      // counts as 0.
      job.progress.report("processing", 88.0 + 7.0 * percent / 100.0);
      if (state == "succeeded") break;
      if (state == "failed") {
        const nlohmann::json* message_v =
            x_either(*reply, "/data/processing_info/error/message", "/processing_info/error/message");
        const std::string message =
            message_v && message_v->is_string() ? message_v->get<std::string>() : "unknown error";
        co_return fail("Twitter media processing failed: " + quoted(message));
      }
      // Tested after the two final states, so a "succeeded" or "failed" in the 60th answer still
      // counts.
      if (attempt + 1 == kXStatusPolls) {
        log::warn(fmt::format("[twitter] STATUS poll timed out after {} attempts", kXStatusPolls));
        co_return fail("Twitter media processing timed out");
      }
    }
  }
  log::info("[twitter] media upload complete media_id=" + quoted(*media_id));

  job.progress.report("posting", 95.0);
  model::ojson media = model::ojson::object();
  media["media_ids"] = model::ojson::array({*media_id});
  model::ojson post_body = model::ojson::object();
  post_body["text"] = x_post_text(job.content);
  post_body["media"] = std::move(media);
  http::Request post = platform_request("POST", api + "/2/tweets", {});
  post.headers = {auth, {"Content-Type", "application/json"}};
  post.body = model::dump(post_body);
  // Marked before it goes out: a run stopped while X holds the request
  // leaves the mark for the start-up's repair and the next attempt.
  steps["unanswered"] = kXMayHavePublished;
  job.progress.record_steps(steps);
  // The order of record, settle and send must stay. If the request went first, a stop in between
  // could leave a post on X with no mark in the steps, and the next attempt would post a second
  // time.
  co_await job.progress.settle();
  // X made no post: the mark goes.
  auto not_posted = [&](std::string message) {
    steps.erase("unanswered");
    job.progress.record_steps(steps);
    return fail(std::move(message));
  };
  auto post_answer = co_await client.send(std::move(post));
  if (!post_answer) {
    // A lost answer leaves open whether X made the post. The mark therefore stays and the next
    // attempt searches first; other request errors go through not_posted.
    if (http::answer_was_lost(post_answer.error())) co_return fail(std::string(kXMayHavePublished));
    co_return not_posted("tweet POST failed: " + post_answer.error().message);
  }
  if (!post_answer->ok()) co_return not_posted(refused_answer("Twitter tweet creation failed", *post_answer, redactor));
  // X took the post; without its id the answer tells nothing of it.
  const std::string& post_text = post_answer->body;
  auto post_reply = model::parse_json(post_text);
  // The status was a success, so an unreadable body must not clear the mark. The cause goes to the
  // log, while the post's error stays the fixed text.
  if (!post_reply) {
    log::warn(
        fmt::format("[twitter] tweet parse error: {} body={}", parse_cause(post_reply.error()), quoted(post_text)));
    co_return fail(std::string(kXMayHavePublished));
  }
  const auto tweet_id = text_at(*post_reply, "/data/id");
  // Handled like the unreadable answer: the post probably exists, and the next attempt can find
  // its id through the media id.
  if (!tweet_id) {
    log::warn("[twitter] no tweet id in response: " + quoted(post_text));
    co_return fail(std::string(kXMayHavePublished));
  }

  log::info("[twitter] tweet created id=" + quoted(*tweet_id));
  co_return x_published(*tweet_id);
}

}  // namespace vantorel::social
