// The X uploader: the chunked media upload of the v2 API (INIT, one APPEND
// per 1 MiB chunk read from disk as it is sent, FINALIZE, STATUS polls while
// X processes the video), then the post that carries the video.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "social/post_helpers.hpp"
#include "social/post_progress.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

constexpr std::uint64_t kXChunkBytes = 1048576;
constexpr int kXStatusPolls = 60;
constexpr std::size_t kXTextChars = 280;

std::string x_post_text(const model::PlatformContent& content) {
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

}  // namespace

awaitable<UploadResult> publish_twitter_video(const UploadJob& job) {
  const std::string& path = job.video_path;
  auto file = co_await open_video_file(job.state.pool, path);
  if (!file) co_return fail(video_file_read_error(path, file.error().message));
  const std::uint64_t size = file->size();
  log::info(fmt::format("[twitter] uploading video {} ({} bytes)", path, size));
  job.progress.report("uploading", 2.0);

  http::Client client(job.state.pool);
  const std::string api = endpoint(Service::x_api);
  const http::Header auth = bearer(job.access_token);
  // Every text of an answer goes out scrubbed: X echoes a refused token.
  const Redactor redactor{job.access_token};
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
  const auto media_id = find_media_id_string(text_at(*init_reply, "/data/id"), *init_reply);
  if (!media_id) co_return fail("no media id in INIT response: " + quoted(init_text));
  log::info("[twitter] INIT OK media_id=" + quoted(*media_id));

  const std::string media_path = api + "/2/media/upload/" + *media_id;
  const std::vector<ByteRange> chunks = split_into_chunks(size, kXChunkBytes);
  const std::size_t count = chunks.size();
  for (std::size_t i = 0; i < count; ++i) {
    job.progress.report("uploading", 5.0 + 80.0 * static_cast<double>(i) / static_cast<double>(count));
    const ByteRange range = chunks[i];
    auto bytes = co_await blocking(job.state.pool, [&] { return file->read(range); });
    if (!bytes) co_return fail(video_file_read_error(path, bytes.error().message));
    http::Request append = platform_request("POST", media_path + "/append", {});
    append.headers = {auth};
    http::MultipartPart index_part;
    index_part.name = "segment_index";
    index_part.data = std::to_string(i);
    http::MultipartPart media_part;
    media_part.name = "media";
    media_part.data = std::move(*bytes);
    media_part.filename = "chunk";
    media_part.content_type = "application/octet-stream";
    append.multipart.push_back(std::move(index_part));
    append.multipart.push_back(std::move(media_part));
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

  if (const nlohmann::json* info = x_either(*fin_reply, "/data/processing_info", "/processing_info")) {
    log::info("[twitter] media processing: " + quoted(model::dump(*info)));
    const std::string status_url = api + "/2/media/upload?command=STATUS&media_id=" + http::url_encode(*media_id);
    for (int attempt = 0;; ++attempt) {
      co_await sleep_for(social_poll_pause());
      http::Request poll = platform_request("GET", status_url, {});
      poll.headers = {auth};
      auto answer = co_await client.send(std::move(poll));
      if (!answer) co_return fail("STATUS poll failed: " + answer.error().message);
      if (!answer->ok()) co_return fail(refused_answer("Twitter STATUS failed", *answer, redactor));
      auto reply = model::parse_json(answer->body);
      if (!reply) co_return fail("STATUS parse error: " + parse_cause(reply.error()));
      const nlohmann::json* state_v = x_either(*reply, "/data/processing_info/state", "/processing_info/state");
      const std::string state = state_v && state_v->is_string() ? state_v->get<std::string>() : "unknown";
      const nlohmann::json* percent_v =
          x_either(*reply, "/data/processing_info/progress_percent", "/processing_info/progress_percent");
      const double percent = percent_v && percent_v->is_number() ? percent_v->get<double>() : 0.0;
      log::info(fmt::format("[twitter] STATUS poll {} state={} progress={}%", attempt, quoted(state), percent));
      job.progress.report("processing", 88.0 + 7.0 * percent / 100.0);
      if (state == "succeeded") break;
      if (state == "failed") {
        const nlohmann::json* message_v =
            x_either(*reply, "/data/processing_info/error/message", "/processing_info/error/message");
        const std::string message =
            message_v && message_v->is_string() ? message_v->get<std::string>() : "unknown error";
        co_return fail("Twitter media processing failed: " + quoted(message));
      }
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
  auto post_answer = co_await client.send(std::move(post));
  if (!post_answer) co_return fail("tweet POST failed: " + post_answer.error().message);
  if (!post_answer->ok()) co_return fail(refused_answer("Twitter tweet creation failed", *post_answer, redactor));
  const std::string& post_text = post_answer->body;
  auto post_reply = model::parse_json(post_text);
  if (!post_reply)
    co_return fail(fmt::format("tweet parse error: {} body={}", parse_cause(post_reply.error()), quoted(post_text)));
  const auto tweet_id = text_at(*post_reply, "/data/id");
  if (!tweet_id) co_return fail("no tweet id in response: " + quoted(post_text));

  std::string url = endpoint(Service::x_web) + "/i/web/status/" + *tweet_id;
  log::info("[twitter] tweet created id=" + quoted(*tweet_id));
  co_return Published{*tweet_id, std::move(url)};
}

}  // namespace vantorel::social
