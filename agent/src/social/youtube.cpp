// The YouTube uploader: one resumable upload of the Data API. The opening
// request carries the metadata and gives the upload address; the file then
// goes there in chunks of 5 MiB, each streamed from disk as one PUT. 308
// answers an accepted chunk, 2xx the last one with the new video's id.
//
// The upload address comes from the platform's answer, and every chunk
// carries the bearer token there: it is used only when it has the scheme,
// host and port of the upload service the agent is set to use.
//
// The session's address is kept in the post's steps with the size and
// modification time of the file, stored before the first byte goes out.
// Another attempt asks the session what it holds first (an empty PUT with
// "Content-Range: bytes */<size>"): complete, it is the video; cut short,
// the upload goes on from the bytes held when the file is still the one
// the session was opened for; gone (404, 410) or for another file, a new
// session is opened.
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/redactor.hpp"
#include "model/json.hpp"
#include "social/platform_table.hpp"
#include "social/post_progress.hpp"
#include "social/upload_steps.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {

namespace {

constexpr std::uint64_t kYoutubeChunkBytes = 5242880;
constexpr std::size_t kYoutubeTitleChars = 100;
constexpr std::size_t kYoutubeDescriptionChars = 5000;
constexpr double kYoutubeChunkPhase = 95.0;
// ffmpeg takes one frame; a run this long has hung.
constexpr std::chrono::seconds kThumbnailFrameLimit{120};

// The upload address must be a header value of visible ASCII (tab allowed).
bool usable_location(const std::string& value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Where an absolute address goes: its scheme and host in lower case and
// its port (the scheme's own when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_authority()) return std::nullopt;
  // Boost.URL 1.81 reads "http://127.0.0.1.evil.example" as the host
  // 127.0.0.1 and the path ".evil.example"; a path after an authority
  // begins with "/".
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with("/")) return std::nullopt;
  Origin o{text::lower_ascii(u->scheme()), text::lower_ascii(u->encoded_host()), 0};
  if (o.host.empty()) return std::nullopt;
  if (o.scheme == "https")
    o.port = 443;
  else if (o.scheme == "http")
    o.port = 80;
  else
    return std::nullopt;
  if (u->has_port() && !u->port().empty()) {
    auto port = text::parse_decimal<std::uint16_t>(u->port());
    if (!port) return std::nullopt;
    o.port = *port;
  }
  return o;
}

// Whether the upload address of an opening answer is on the upload service itself.
bool on_upload_host(std::string_view location) {
  const auto origin = origin_of(location);
  return origin && origin == origin_of(endpoint(Service::youtube_api));
}

// An optional id as the log line shows it: Some("id") or None.
std::string debug_form(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (char c : *id) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

model::ojson youtube_metadata(const model::PlatformContent& content) {
  const std::string title = content.title ? cut_to_chars(*content.title, kYoutubeTitleChars, "") : "Untitled";
  std::string base = content.description ? *content.description : content.text ? *content.text : std::string();
  if (!content.hashtags.empty()) base += "\n\n" + hashtag_words(content.hashtags);
  model::ojson snippet = model::ojson::object();
  snippet["title"] = title;
  snippet["description"] = cut_to_chars(base, kYoutubeDescriptionChars, "");
  snippet["tags"] = content.hashtags;
  snippet["categoryId"] = "20";
  model::ojson status = model::ojson::object();
  status["privacyStatus"] = content.visibility ? *content.visibility : std::string("public");
  status["selfDeclaredMadeForKids"] = false;
  model::ojson meta = model::ojson::object();
  meta["snippet"] = std::move(snippet);
  meta["status"] = std::move(status);
  return meta;
}

// The resumable session an earlier attempt of the post opened, as its
// steps hold it: the address and the file it was opened for.
struct EarlierSession {
  std::string address;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

std::optional<EarlierSession> earlier_session(const nlohmann::json& steps) {
  auto address = text_at(steps, "/session");
  const auto* size = json_at(steps, "/size");
  const auto* modified = json_at(steps, "/modified_ns");
  if (!address || !size || !size->is_number_unsigned() || !modified || !modified->is_number_integer()) return {};
  // The token goes along: only to the upload service itself.
  if (!usable_location(*address) || !on_upload_host(*address)) return {};
  return EarlierSession{*address, size->get<std::uint64_t>(), modified->get<std::int64_t>()};
}

// What the upload service holds of a session: gone (unknown or expired),
// complete (with the video's id when the answer has one), or the bytes
// it has, from the first.
struct SessionHeld {
  bool gone = false;
  bool complete = false;
  std::optional<std::string> video_id;
  std::uint64_t received = 0;
};

// The number of bytes a 308's "Range: bytes=0-<last>" says are held; 0
// without the header.
std::uint64_t bytes_held(const http::Response& answer) {
  const auto range = answer.header("range");
  if (!range || !range->starts_with("bytes=0-")) return 0;
  const auto last = text::parse_decimal<std::uint64_t>(std::string_view(*range).substr(8));
  return last ? *last + 1 : 0;
}

// Asks the service what it holds of a session: an empty PUT with
// "Content-Range: bytes */<size>".
awaitable<Result<SessionHeld>> ask_youtube_session(http::Client& client, const UploadJob& job,
                                                   const EarlierSession& earlier, const Redactor& redactor) {
  http::Request ask = platform_request(
      "PUT", earlier.address, {bearer(job.access_token), {"Content-Range", "bytes */" + std::to_string(earlier.size)}});
  ask.follow_redirects = false;
  ask.service = upload_service("youtube");
  auto answer = co_await client.send(std::move(ask));
  if (!answer) co_return fail("upload status query failed: " + answer.error().message);
  SessionHeld held;
  if (answer->status == 308) {
    held.received = bytes_held(*answer);
  } else if (answer->ok()) {
    held.complete = true;
    if (auto reply = model::parse_json(answer->body); reply && reply->is_object())
      held.video_id = text_at(*reply, "/id");
  } else if (answer->status == 404 || answer->status == 410) {
    held.gone = true;
  } else {
    co_return fail(refused_answer("upload status query failed", *answer, redactor));
  }
  co_return held;
}

Published youtube_published(const UploadJob& job, const std::string& video_id) {
  std::string url = endpoint(Service::youtube_web) + "/shorts/" + video_id;
  job.progress.report("published", 100.0, url);
  return Published{video_id, std::move(url)};
}

std::string thumbnail_frame_path(const std::string& video_path, double seconds) {
  // Milliseconds rounded to the nearest whole number, a tie to the even one
  // (the default rounding mode); + 0.0 turns -0 into 0.
  const double ms = std::nearbyint(seconds * 1000.0) + 0.0;
  return fmt::format("{}.thumb_{:.0f}.jpg", video_path, ms);
}

// Removes a scratch file; a failure is ignored.
awaitable<void> remove_scratch_file(AppState& state, const std::string& path) {
  co_await blocking(state.pool, [&] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
}

awaitable<Result<std::string>> extract_thumbnail_frame(AppState& state, const std::string& video_path, double seconds) {
  std::string frame = thumbnail_frame_path(video_path, seconds);
  ProcessOptions opts;
  opts.argv = {"ffmpeg", "-y", "-ss", fmt::format("{:.2f}", seconds), "-i", video_path, "-frames:v", "1",
               "-q:v",   "2",  frame};
  opts.pipe_stdout = false;
  opts.pipe_stderr = false;
  auto run = co_await run_program(std::move(opts), kThumbnailFrameLimit);
  if (!run) co_return fail(run.error());
  if (run->timed_out || run->status != 0) {
    // Whatever a failed run left is no picture of the video.
    co_await remove_scratch_file(state, frame);
    co_return fail(ErrorKind::Outside, "ffmpeg frame extraction failed");
  }
  co_return frame;
}

awaitable<void> send_youtube_thumbnail(AppState& state, const std::string& access_token, const std::string& video_id,
                                       const std::string& jpeg_path) {
  http::Client client(state.pool);
  http::Request req;
  req.method = "POST";
  req.url = endpoint(Service::youtube_api) + "/upload/youtube/v3/thumbnails/set?videoId=" + http::url_encode(video_id) +
            "&uploadType=media";
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "image/jpeg"}};
  req.body_file = jpeg_path;
  req.service = upload_service("youtube");
  auto r = co_await client.send(std::move(req));
  if (!r) co_return;  // the file could not be read or the request not sent
  if (r->ok())
    log::info(fmt::format("[youtube] thumbnail set for {}", video_id));
  else
    log::warn(
        fmt::format("[youtube] thumbnail upload failed for {}: {}", video_id, Redactor{access_token}.scrub(r->body)));
}

}  // namespace

awaitable<UploadResult> upload_youtube_video(const UploadJob& job) {
  const std::string& path = job.video_path;
  log::info(fmt::format("[youtube] starting upload post_id={} file={}", job.post_id, path));

  auto file = co_await open_upload_video(job.state.pool, "youtube", path);
  if (!file) co_return fail(file.error());
  const std::uint64_t size = file->size();

  http::Client client(job.state.pool);
  const Redactor redactor{job.access_token};

  // An earlier attempt's session is asked first: a finished upload is the
  // post, and one cut short goes on from the bytes the service holds, as
  // long as the file is the one it was opened for.
  std::string upload_uri;
  std::uint64_t offset = 0;
  if (const auto earlier = earlier_session(job.earlier_steps)) {
    auto held = co_await ask_youtube_session(client, job, *earlier, redactor);
    if (!held) co_return fail(held.error());
    if (held->complete) {
      log::info(fmt::format("[youtube] post_id={} the earlier upload is complete, video_id={}", job.post_id,
                            debug_form(held->video_id)));
      if (!held->video_id) co_return fail("upload completed but no video ID returned");
      co_return youtube_published(job, *held->video_id);
    }
    if (held->gone) {
      log::info(fmt::format("[youtube] post_id={} the earlier upload session is gone: starting over", job.post_id));
    } else if (earlier->size != size || earlier->modified_ns != file->modified_ns() || held->received > size) {
      log::info(
          fmt::format("[youtube] post_id={} the file changed since the earlier upload: starting over", job.post_id));
    } else {
      upload_uri = earlier->address;
      offset = held->received;
      log::info(
          fmt::format("[youtube] post_id={} resuming the earlier upload at offset={}/{}", job.post_id, offset, size));
    }
  }

  if (upload_uri.empty()) {
    http::Request open = platform_request(
        "POST", endpoint(Service::youtube_api) + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status",
        {});
    open.headers = {bearer(job.access_token),
                    {"X-Upload-Content-Type", "video/mp4"},
                    {"X-Upload-Content-Length", std::to_string(size)},
                    {"Content-Type", "application/json; charset=UTF-8"}};
    open.body = model::dump(youtube_metadata(job.content));
    auto opened = co_await client.send(std::move(open));
    if (!opened) co_return fail("failed to initiate resumable upload: " + opened.error().message);
    if (!opened->ok()) co_return fail(refused_answer("upload initiation failed", *opened, redactor));
    const auto location = opened->header("location");
    if (!location || !usable_location(*location)) co_return fail("no Location header in upload initiation response");
    if (!on_upload_host(*location)) co_return fail("upload address is not on YouTube's upload host");
    upload_uri = *location;
    // Stored before the first byte goes out, so that whatever ends this
    // attempt, the next one finds the session.
    model::ojson steps = model::ojson::object();
    steps["session"] = upload_uri;
    steps["size"] = size;
    steps["modified_ns"] = file->modified_ns();
    job.progress.record_steps(steps);
    co_await job.progress.settle();
    log::info(fmt::format("[youtube] post_id={} got upload URI, uploading {} bytes in chunks", job.post_id, size));
  }

  std::optional<std::string> video_id;
  std::vector<ByteRange> chunks = split_into_chunks(size - offset, kYoutubeChunkBytes);
  for (ByteRange& chunk : chunks) chunk.offset += offset;
  for (const ByteRange& chunk : chunks) {
    if (auto cause = file->range_unreadable(chunk))
      co_return fail(fmt::format("read error at offset {}: {}", chunk.offset, *cause));
    http::Request put = platform_request("PUT", upload_uri, {});
    put.headers = {
        bearer(job.access_token), {"Content-Range", content_range(chunk, size)}, {"Content-Type", "video/mp4"}};
    file->attach(put, chunk);
    put.service = upload_service("youtube");
    // 308 is this protocol's "go on", never a redirect to follow.
    put.follow_redirects = false;
    auto answer = co_await client.send(std::move(put));
    if (!answer) {
      // The file may have shrunk while its bytes were read.
      if (auto cause = file->range_unreadable(chunk))
        co_return fail(fmt::format("read error at offset {}: {}", chunk.offset, *cause));
      co_return fail(fmt::format("chunk upload error at offset {}: {}", chunk.offset, answer.error().message));
    }
    const std::uint64_t sent = chunk.offset + chunk.length;
    job.progress.report("uploading", static_cast<double>(sent) / static_cast<double>(size) * kYoutubeChunkPhase);
    if (answer->status == 308) {
      log::info(fmt::format("[youtube] post_id={} chunk accepted, offset={}/{}", job.post_id, sent, size));
      continue;
    }
    if (answer->ok()) {
      if (auto reply = model::parse_json(answer->body); reply && reply->is_object()) video_id = text_at(*reply, "/id");
      log::info(fmt::format("[youtube] post_id={} upload complete, video_id={}", job.post_id, debug_form(video_id)));
      break;
    }
    co_return fail(refused_answer(fmt::format("chunk upload failed at offset {}", chunk.offset), *answer, redactor));
  }
  if (!video_id) co_return fail("upload completed but no video ID returned");
  co_return youtube_published(job, *video_id);
}

awaitable<void> set_youtube_thumbnail(const UploadJob& job, const Published& published,
                                      std::optional<double> thumbnail_time) {
  if (!thumbnail_time) co_return;
  auto frame = co_await extract_thumbnail_frame(job.state, job.video_path, *thumbnail_time);
  if (!frame) {
    log::warn(fmt::format("[publish] thumbnail extraction failed: {}", frame.error().message));
    co_return;
  }
  co_await send_youtube_thumbnail(job.state, job.access_token, published.post_id, *frame);
  co_await remove_scratch_file(job.state, *frame);
}

}  // namespace vantorel::social
