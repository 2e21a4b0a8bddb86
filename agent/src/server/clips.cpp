// Clip library: clips and transcriptions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>

#include "ai/review.hpp"
#include "ai/text.hpp"
#include "clip/engine.hpp"
#include "clip/trigger.hpp"
#include "clip/watcher.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/sqlite.hpp"
#include "infra/log.hpp"
#include "library/cloud.hpp"
#include "library/create.hpp"
#include "library/subtitles.hpp"
#include "live/clip_jobs.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/list_answer.hpp"
#include "server/routes.hpp"
#include "server/static_files.hpp"

namespace vantorel::server {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// One clip

// The clip `id`, read under the database lock; else the answer: the
// database failure, or 404 with `missing` when there is no such clip.
awaitable<std::expected<model::Clip, ApiError>> load_clip(AppState& state, std::int64_t id, std::string missing) {
  // The result has two layers: the outer one fails when the read itself failed, and the optional
  // inside it is empty when no row has this id. The outer layer must be tested first, since the
  // optional exists only after a successful read.
  auto clip = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_clip(conn, id); });
  if (!clip) co_return std::unexpected(ApiError::database(clip.error()));
  if (!*clip) co_return std::unexpected(ApiError::not_found(std::move(missing)));
  co_return std::move(**clip);
}

// ---------------------------------------------------------------------------
// Manual clips

// The cut as the manual routes answer it: the engine's form with the final
// path of the stored clip and its id.
Reply created_clip_reply(ExtractedClip cut, const library::CreatedClip& created) {
  // The engine filled in the path it cut to, while the stored clip may lie elsewhere, so the path
  // is replaced before the JSON is built from it.
  cut.path = created.clip_path;
  std::string json = extracted_clip_json(cut);
  // The id is spliced into finished JSON: the closing brace is dropped and written again after the
  // new member, so {"path":"a.ts"} with id 7 becomes {"path":"a.ts","id":7}. This relies on the
  // text ending in the brace of an object that has at least one member.
  json.pop_back();
  json += ",\"id\":" + std::to_string(created.id) + "}";
  return json_reply(std::move(json));
}

// A manual clip through the clip jobs: a range that cannot be cut is a bad
// request, a refused or failed cut a clip engine error, a row that could not
// be written a database error, a cut that could not be moved into place an
// internal one.
awaitable<Reply> manual_clip_job(AppState& state, ClipJob job) {
  // Failure comes in two stages: the outer result tells whether the cut was made, and its
  // `created` member whether the clip was then stored. The second may be read only once the first
  // has succeeded.
  auto done = co_await cut_and_store_clip(state.clip_engine, state, std::move(job));
  if (!done) {
    if (done.error().kind == ErrorKind::BadInput)
      co_return ApiError::bad_request("invalid clip range: " + done.error().message);
    co_return ApiError::clip_engine(done.error());
  }
  if (!done->created) {
    if (done->created.error().kind == ErrorKind::Outside) co_return ApiError::internal(done->created.error());
    co_return ApiError::database(done->created.error());
  }
  co_return created_clip_reply(std::move(done->cut), *done->created);
}

awaitable<Reply> manual_clip(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::TriggerClipBody>(text); });
  if (!body) co_return std::move(body.error());
  // Only `seconds_back` is set here and `span` is left alone; the range route does the reverse. A
  // job from these routes therefore describes its cut in one way only.
  ClipJob job{TriggerType::Manual, body->label};
  job.seconds_back = body->seconds_back;
  co_return co_await manual_clip_job(ctx.state(), std::move(job));
}

awaitable<Reply> manual_clip_range(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::TriggerClipRangeBody>(text); });
  if (!body) co_return std::move(body.error());
  ClipJob job{TriggerType::Manual, body->label};
  job.span = ClipSpan{body->start, body->end};
  co_return co_await manual_clip_job(ctx.state(), std::move(job));
}

awaitable<Reply> poll_recording(RequestContext& ctx) {
  AppState& state = ctx.state();
  // The poll is awaited, so the answer goes out only after the pass has ended. It runs on the pool
  // to keep blocking work off the thread that serves the requests.
  co_await blocking(state.pool, [&] { poll_recording_watcher(*state.clip_engine); });
  co_return json_reply(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// Listing and search

// The limit, offset and stream of a list query; the stream is the current
// one when the query names none.
struct ListQuery {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  // Still empty after read_list_query when the query names no stream and there is no current one
  // either.
  std::optional<std::int64_t> stream_id;
};
// The error is a finished Reply and not an ApiError, because the query reader already words its
// own refusals. Each value has two layers: an error for a value that cannot be read, and an empty
// optional for a parameter that is absent, which takes the default.
std::expected<ListQuery, Reply> read_list_query(const RequestContext& ctx, std::int64_t default_limit) {
  const Query& q = ctx.query();
  auto limit = q.i64("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto offset = q.i64("offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto stream = q.i64("stream_id");
  if (!stream) return std::unexpected(std::move(stream.error()));
  ListQuery out{limit->value_or(default_limit), offset->value_or(0), *stream};
  // An explicit stream_id wins, even over the stream that is live now. Clips of an older stream
  // are reached by naming it.
  if (!out.stream_id) out.stream_id = ctx.state().current_stream_id.get();
  return out;
}

// The lists are read on the read side (server/list_answer.hpp): a page in
// the pages lane, every row or a search in the scans lane.
awaitable<Reply> get_clips(RequestContext& ctx) {
  auto q = read_list_query(ctx, 50);
  if (!q) co_return std::move(q.error());
  // The statement builder captures `q` by reference. That holds because `q` lives in this
  // coroutine's frame, which stays alive while the answer is awaited; starting the read without
  // awaiting it would leave the reference dangling.
  co_return co_await answer_records<model::Clip>(ctx, lane_for_page(q->limit, q->offset), [&](db::Db& conn) {
    return db::clips_statement(conn, q->limit, q->offset, q->stream_id);
  });
}

// Unlike the lists, this handler does not fill in the current stream: the parsed query goes to the
// statement as it was read.
awaitable<Reply> search_clips(RequestContext& ctx) {
  auto q = ctx.query_as([](std::string_view raw) { return model::read_query<model::ClipSearchQuery>(raw); });
  if (!q) co_return std::move(q.error());
  co_return co_await answer_records<model::Clip>(ctx, db::ReadLane::scans,
                                                 [&](db::Db& conn) { return db::clip_search_statement(conn, *q); });
}

awaitable<Reply> list_transcriptions(RequestContext& ctx) {
  auto q = read_list_query(ctx, 100);
  if (!q) co_return std::move(q.error());
  co_return co_await answer_records<model::Transcription>(ctx, lane_for_page(q->limit, q->offset), [&](db::Db& conn) {
    return db::transcriptions_statement(conn, q->limit, q->offset, q->stream_id);
  });
}

awaitable<Reply> search_transcriptions(RequestContext& ctx) {
  const Query& q = ctx.query();
  auto text = q.text("query");
  if (!text) co_return std::move(text.error());
  // Only an absent parameter is refused here; `query=` with an empty text is present and goes on
  // to the search.
  if (!*text) co_return query_refusal("missing field `query`");
  auto limit = q.i64("limit");
  if (!limit) co_return std::move(limit.error());
  auto stream = q.i64("stream_id");
  if (!stream) co_return std::move(stream.error());
  AppState& state = ctx.state();
  // The same fallback as in read_list_query, written out because this route takes no offset and
  // has a limit default of its own.
  std::optional<std::int64_t> stream_id = *stream ? *stream : state.current_stream_id.get();
  const std::int64_t lim = limit->value_or(50);
  co_return co_await answer_records<model::Transcription>(ctx, db::ReadLane::scans, [&](db::Db& conn) {
    return db::transcription_search_statement(conn, **text, lim, stream_id);
  });
}

// ---------------------------------------------------------------------------
// The clip file

std::string_view clip_content_type(std::string_view path) {
  // The extension is looked for only behind the last slash, so a dot in a folder name does not
  // count: "/a.mp4/clip" has no extension and gets the general type. The comparison is
  // case-sensitive, so "x.mp4" is video/mp4 but "x.MP4" is application/octet-stream.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"ts", "video/mp2t"},       {"webm", "video/webm"}, {"mp4", "video/mp4"},      {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"flv", "video/x-flv"}, {"avi", "video/x-msvideo"}};
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

// One byte range "bytes=N-[M]" of a file of `size` bytes; none means the
// whole file. Of a list of ranges only the first is served.
std::optional<std::pair<std::uint64_t, std::uint64_t>> clip_byte_range(std::string_view value, std::uint64_t size) {
  // A header value holding anything but tabs and printable ASCII is ignored as a whole, which
  // means the full file is served.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  // Without a comma, find returns npos and substr keeps the whole text, so a single range needs no
  // case of its own.
  value = value.substr(0, value.find(','));
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = text::parse_decimal<std::uint64_t>(value.substr(0, dash));
  // The test for an empty file must come before `size - 1`: the type is unsigned, and 0 - 1 would
  // wrap to the largest value instead of failing.
  if (!first || size == 0) return std::nullopt;
  std::uint64_t last = size - 1;
  // An end that does not parse leaves the range open to the last byte, and one past the end is cut
  // back to it. For a file of 1000 bytes, "bytes=200-5000" gives 200 to 999.
  if (auto end = text::parse_decimal<std::uint64_t>(value.substr(dash + 1))) last = std::min(*end, size - 1);
  // A start at or past the end, or an end before the start, yields none, so the caller sends the
  // whole file: "bytes=1000-" on 1000 bytes is such a case, as is "bytes=300-200". Both bounds of
  // a returned pair are inclusive.
  if (*first >= size || last < *first) return std::nullopt;
  return std::pair{*first, last};
}

constexpr std::size_t kClipChunk = 1 << 20;

// A clip's file opened for serving, or the answer that refuses it.
struct OpenedClipFile {
  // A plain number without a destructor: whoever holds the struct after a successful open must
  // hand the descriptor on or close it.
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `path` for serving: never through a link at its name, never a FIFO,
// device or directory (the open does not wait for a writer), and only a file
// that lies inside one of `roots`. Runs on the blocking pool.
std::expected<OpenedClipFile, ApiError> open_clip_file(const std::string& path, const std::vector<std::string>& roots) {
  // O_NOFOLLOW guards only the last part of the path; links in the folders above it are still
  // followed, which is why the location of the opened file is checked again below. O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, because later library calls may overwrite it.
    const int err = errno;
    // ELOOP is what O_NOFOLLOW reports for a link at the name, so a link is answered like a
    // missing file. Other errors, such as a lack of permission, answer 500.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP)
      return std::unexpected(ApiError::not_found("Clip file not found on disk"));
    return std::unexpected(ApiError::internal(std::error_code(err, std::generic_category()).message()));
  }
  // The check asks the descriptor and not the path, so it describes the very file that will be
  // read even if the name is given to another one meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ApiError::not_found("Clip file not found on disk"));
  }
  // Empty roots are skipped, and with no usable root the result is false, so the file is refused.
  // The descriptor and the path both go into the test, which is therefore made after the open.
  const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return !root.empty() && opened_file_within(fd, path, root);
  });
  if (!inside) {
    ::close(fd);
    return std::unexpected(ApiError::forbidden("the clip's file lies outside the clips directory"));
  }
  // Reads block as usual from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The size is fixed at this moment and later becomes the announced length; bytes appended to the
  // file afterwards are not part of the answer.
  return OpenedClipFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

awaitable<Reply> serve_clip_file(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto clip = co_await load_clip(state, ctx.id(), "Clip not found");
  if (!clip) co_return clip.error();
  // The clip exists but has no file yet. This is also a 404, with a text that differs from that of
  // an unknown clip.
  if (!clip->clip_path) co_return ApiError::not_found("Clip file not ready");
  const std::string path = *clip->clip_path;
  // Every clips directory of this run: clips stay where they were cut.
  const std::vector<std::string> roots = clips_dirs_used(*state.clip_engine);
  auto opened = co_await blocking(state.pool, [&] { return open_clip_file(path, roots); });
  if (!opened) co_return std::move(opened.error());
  const int fd = opened->fd;
  const std::uint64_t size = opened->size;

  Reply r(200);
  r.set_header("content-type", std::string(clip_content_type(path)));
  r.set_header("accept-ranges", "bytes");
  // These values describe the whole file and stand unless a usable range replaces them, so a
  // missing header and an ignored one both end in a plain 200.
  std::uint64_t first = 0, length = size;
  if (auto header = ctx.header("range")) {
    if (auto range = clip_byte_range(*header, size)) {
      r.set_status(206);
      first = range->first;
      // Both bounds are inclusive, hence the added one: 200 to 999 of 1000 bytes is a length of
      // 800 with "bytes 200-999/1000" as content-range.
      length = range->second - range->first + 1;
      r.set_header("content-range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                        "/" + std::to_string(size));
    }
  }
  // Large pieces keep a long download near disk speed; one piece per request is all it holds.
  r.set_stream(file_range_body(fd, first, length, &state.pool, kClipChunk), length);
  co_return r;
}

// ---------------------------------------------------------------------------
// Editing and deletion

awaitable<Reply> update_clip(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::UpdateClipBody>(text); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // An absent status compares unequal to any text, so a request that changes only the label or the
  // star starts neither an upload nor a cleanup.
  const bool approving = body->status == "approved";
  // Carries the upload out of the database step: it is only described while the connection is
  // held, and started after the step has succeeded.
  struct Outcome {
    std::optional<library::CloudUpload> upload;
  };
  // One snapshot serves the whole request, so the upload switch and the codec come from the same
  // settings even if they change in between.
  const std::shared_ptr<const Config> config = current_config(state);
  auto outcome = co_await with_shared_db(state, [&](db::Db& conn) -> Result<Outcome> {
    if (body->status)
      if (auto s = db::set_clip_status(conn, id, *body->status); !s) return fail(s.error());
    if (body->starred)
      if (auto s = db::set_clip_starred(conn, id, *body->starred); !s) return fail(s.error());
    if (body->label)
      if (auto s = db::set_clip_label(conn, id, *body->label); !s) return fail(s.error());
    Outcome out;
    if (approving && library::cloud_upload_enabled(*config)) {
      auto clip = db::get_clip(conn, id);
      if (!clip) return fail(clip.error());
      // A clip that already has a cloud copy is not sent again on a repeated approval, and one
      // without a file has nothing to send. An id without a row simply leaves the upload empty.
      if (*clip && !(*clip)->cloud_url && (*clip)->clip_path) {
        if (auto relay = relay::access(state))
          out.upload = library::CloudUpload{id, *(*clip)->clip_path, (*clip)->subtitle_path,
                                            library::configured_upload_codec(*config), *relay};
      }
    }
    return out;
  });
  if (!outcome) co_return ApiError::database(outcome.error());
  if (outcome->upload) library::spawn_clip_cloud_upload(library::job_env(state), std::move(*outcome->upload));
  if (body->status == "rejected")
    library::schedule_rejected_clip_cleanup(library::job_env(state), id, relay::access(state));
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> delete_clip(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  auto found = co_await with_shared_db(state, [&](db::Db& conn) -> Result<std::optional<model::Clip>> {
    // The row is read before it is marked as deleted, since its cloud_url decides afterwards
    // whether a remote copy has to go too.
    auto clip = db::get_clip(conn, id);
    if (!clip) return fail(clip.error());
    if (auto s = db::soft_delete_clip(conn, id); !s) return fail(s.error());
    return *clip;
  });
  if (!found) co_return ApiError::database(found.error());
  if (*found && (*found)->cloud_url) {
    if (auto relay = relay::access(state)) library::spawn_clip_cloud_delete(library::job_env(state), *relay, id);
  }
  co_return json_reply(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// Review and trim

awaitable<void> run_manual_clip_review(ai::AiContext ctx, std::int64_t clip_id) {
  // The parameters are taken by value because this coroutine outlives the request that started it;
  // a reference into the handler's frame would dangle. The request is answered without waiting for
  // the outcome, so a failure is only logged.
  auto r = co_await ai::review_clip(std::move(ctx), clip_id, false);
  if (!r) log::warn("manual AI clip review failed", {{"clip_id", clip_id}, {"error", r.error().message}});
}

// Owns its list of ids for the same reason: the request body they came from is gone long before
// the batch ends.
awaitable<void> run_batch_clip_review(ai::AiContext ctx, std::vector<std::int64_t> ids) {
  auto r = co_await ai::review_clip_batch(std::move(ctx), std::move(ids));
  if (!r) log::warn("batch AI clip review failed", {{"error", r.error().message}});
}

awaitable<Reply> start_clip_review(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // The clip is loaded only to answer 404 for an unknown id while the client still waits; the job
  // gets just the id.
  auto clip = co_await load_clip(state, id, "Clip not found");
  if (!clip) co_return clip.error();
  spawn_job(state, "clip review", run_manual_clip_review(ai::ai_context(state), id));
  co_return json_reply(R"({"ok":true,"message":"Review started"})");
}

awaitable<Reply> start_batch_clip_review(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::ReviewBatchBody>(text); });
  if (!body) co_return std::move(body.error());
  if (body->ids.empty()) co_return ApiError::bad_request("No clip IDs provided");
  AppState& state = ctx.state();
  {
    // All ids are checked before anything starts, and the first unknown one refuses the whole
    // batch: for 3, 9, 4 with no clip 9 the answer is "Clip 9 not found" and no review runs.
    auto missing = co_await with_shared_db(state, [&](db::Db& conn) -> Result<std::optional<std::int64_t>> {
      for (std::int64_t id : body->ids) {
        auto clip = db::get_clip(conn, id);
        if (!clip) return fail(clip.error());
        if (!*clip) return std::optional<std::int64_t>(id);
      }
      return std::optional<std::int64_t>{};
    });
    if (!missing) co_return ApiError::database(missing.error());
    if (*missing) co_return ApiError::not_found("Clip " + std::to_string(**missing) + " not found");
  }
  // The count must be taken before the ids are moved into the job. A repeated id counts each time
  // it is listed.
  const std::size_t count = body->ids.size();
  spawn_job(state, "batch clip review", run_batch_clip_review(ai::ai_context(state), std::move(body->ids)));
  co_return json_reply("{\"ok\":true,\"message\":\"Batch review started for " + std::to_string(count) +
                       " clips\",\"count\":" + std::to_string(count) + "}");
}

// "{stem}_{suffix}.{ext}" of a file name (stem and extension as text).
std::pair<std::string, std::string> stem_and_ext(const std::string& path) {
  // extension() includes its dot, which is cut off here; the test for an empty one keeps substr
  // from starting past the end, which would throw. "/v/clip_7.mp4" gives "clip_7" and "mp4".
  const fs::path p(path);
  return {text::utf8_lossy(p.stem().string()),
          text::utf8_lossy(p.extension().string().substr(p.extension().empty() ? 0 : 1))};
}

awaitable<Reply> accept_clip_trim(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::AcceptTrimBody>(text); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // Copied as a string, because the configuration object may be released as soon as this statement
  // ends.
  const std::string clips_dir = current_config(state)->clips_dir;
  auto clip = co_await load_clip(state, id, "Clip not found");
  if (!clip) co_return clip.error();
  const model::Clip old = std::move(*clip);
  // Each bound falls back to the suggestion on its own: a body with only start 12 and a stored
  // suggestion of 10 to 40 cuts 12 to 40.
  const auto start = body->start ? body->start : old.ai_trim_start;
  if (!start) co_return ApiError::bad_request("No trim start value provided and no AI suggestion");
  const auto end = body->end ? body->end : old.ai_trim_end;
  if (!end) co_return ApiError::bad_request("No trim end value provided and no AI suggestion");
  // A reversed or empty span would cut nothing worth keeping.
  if (!(*start < *end)) co_return ApiError::bad_request("trim start must be before its end");

  const auto [stem, ext] = stem_and_ext(old.clip_path.value_or("clip"));
  const std::string out = text::utf8_lossy((fs::path(clips_dir) / (stem + "_trimmed." + ext)).string());
  // The cut is taken from the recording and not from the present clip, so both bounds are seconds
  // of the recording and may reach beyond the old clip. It runs before the database step, so the
  // shared connection is not held while the file is written.
  auto cut = co_await extract_clip(state.clip_engine->tools, old.recording_path, out, *start, *end);
  if (!cut) co_return ApiError::internal(cut.error());

  struct Trimmed {
    model::Clip clip;
    bool had_cloud_copy = false;
  };
  auto updated = co_await with_shared_db(state, [&](db::Db& conn) -> Result<std::optional<Trimmed>> {
    // An immediate transaction takes SQLite's write lock at its start, so no other connection can
    // change the row between the check below and the commit.
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // A clip deleted during the cut keeps its row as it was.
    auto still = db::get_clip(conn, id);
    if (!still) return fail(still.error());
    if (!*still) return std::optional<Trimmed>{};
    if (auto s = db::set_clip_span(conn, id, out, *start, *end); !s) return fail(s.error());
    // Done in the same transaction as the new span, so the row cannot end up with the new cut
    // beside a record of the old cloud copy.
    auto had_copy = library::forget_stale_cloud_copy(conn, id);
    if (!had_copy) return fail(had_copy.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
    // Read again after the commit: the subtitles must be rebuilt from the new path and span, and
    // `still` holds the old ones.
    auto now = db::get_clip(conn, id);
    if (!now) return fail(now.error());
    if (!*now) return std::optional<Trimmed>{};
    (**now).subtitle_path = library::rewrite_clip_subtitles(conn, **now);
    return std::optional<Trimmed>(Trimmed{std::move(**now), *had_copy});
  });
  if (!updated || !*updated) {
    // The new file belongs to no row.
    co_await blocking(state.pool, [&] {
      // The error_code form does not throw, and its result is dropped: a failed removal must not
      // hide the answer that follows.
      std::error_code ec;
      fs::remove(out, ec);
    });
    if (!updated) co_return ApiError::database(updated.error());
    co_return ApiError::not_found("Clip not found");
  }
  {
    const model::Clip& c = (*updated)->clip;
    if (c.subtitle_path) library::spawn_embed_subtitles(state, state.clip_engine->tools, out, *c.subtitle_path);
    // Runs after the commit and outside the database step; `had_cloud_copy` carries over what the
    // row said before its cloud record was cleared.
    library::replace_stale_cloud_copy(library::job_env(state), relay::access(state), id, (*updated)->had_cloud_copy);
  }
  // The JSON is put together by hand, so the path goes through json_quote, which escapes quotes
  // and backslashes in it.
  std::string json = "{\"id\":" + std::to_string(id) + ",\"clip_path\":" + json_quote(out) +
                     ",\"start_seconds\":" + model::dump(nlohmann::json(*start)) +
                     ",\"end_seconds\":" + model::dump(nlohmann::json(*end)) +
                     ",\"size\":" + std::to_string(cut->size) + "}";
  co_return json_reply(std::move(json));
}

// ---------------------------------------------------------------------------
// Subtitles

awaitable<Reply> get_clip_subtitle(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  auto clip = co_await load_clip(state, id, "clip not found");
  if (!clip) co_return clip.error();
  if (!clip->subtitle_path) co_return ApiError::not_found("no subtitle file");
  const std::string path = *clip->subtitle_path;
  auto bytes = co_await blocking(state.pool, [&]() -> std::optional<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has failed at nothing and is repeated; any other error
      // drops what was read so far, so half a subtitle file is never sent.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  });
  if (!bytes) co_return ApiError::not_found("subtitle file not found on disk");
  // Any ending but ".vtt" counts as srt, and the choice sets both the content type and the
  // download name.
  const std::string ext = path.ends_with(".vtt") ? "vtt" : "srt";
  Reply r(200);
  r.set_header("content-type", "text/" + ext);
  // The name is built from the id and not from the stored path, so it needs no escaping in the
  // header.
  r.set_header("content-disposition", "attachment; filename=\"clip_" + std::to_string(id) + "." + ext + "\"");
  r.set_body(std::move(*bytes));
  co_return r;
}

awaitable<Reply> generate_clip_subtitle(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // Either `answer` is set and the other fields mean nothing, or it is empty and they describe the
  // file that was written. Each early return below fills in `answer`, which lets every failure
  // keep its own status and text.
  struct Generated {
    std::optional<Reply> answer;
    std::string clip_path;
    std::string subtitle_path;
    std::size_t chunks = 0;
  };
  auto gen = co_await with_shared_db(state, [&](db::Db& conn) -> Generated {
    Generated g;
    auto clip = db::get_clip(conn, id);
    if (!clip) {
      g.answer = ApiError::database(clip.error());
      return g;
    }
    if (!*clip) {
      g.answer = ApiError::not_found("clip not found");
      return g;
    }
    const model::Clip& c = **clip;
    if (!c.stream_id) {
      g.answer = ApiError::bad_request("clip has no stream_id");
      return g;
    }
    // The clip's bounds are seconds within its recording, while the subtitle chunks are matched on
    // a clock in milliseconds; the recording's start, read from its path, links the two.
    auto rec = parse_recording_start(c.recording_path);
    if (!rec) {
      g.answer = ApiError::bad_request("cannot parse recording start from: " + c.recording_path);
      return g;
    }
    auto built = library::build_clip_subtitles(conn, *c.stream_id, *rec, c.start_seconds, c.end_seconds);
    if (!built) {
      g.answer = ApiError::internal(built.error());
      return g;
    }
    // Tested before the merged text, so that a range without chunks is told apart from chunks that
    // could not be merged. The answer carries the bounds in milliseconds to show which range was
    // searched.
    if (built->chunks == 0) {
      g.answer = json_reply(
          "{\"error\":\"no transcription chunks with subtitle_content in time range\",\"rec_start_ms\":" +
          std::to_string(built->span.rec_start_ms) + ",\"clip_start_ms\":" + std::to_string(built->span.start_ms) +
          ",\"clip_end_ms\":" + std::to_string(built->span.end_ms) + "}");
      return g;
    }
    if (!built->srt) {
      g.answer =
          ApiError::internal("merge_subtitle_chunks returned None for " + std::to_string(built->chunks) + " chunks");
      return g;
    }
    if (!c.clip_path) {
      // No file to put a subtitle file beside: nothing is written anywhere.
      g.answer = ApiError::internal("failed to write subtitle file: the clip has no file");
      return g;
    }
    g.clip_path = *c.clip_path;
    g.subtitle_path = library::subtitle_path_for(g.clip_path);
    // The file is written before its path is stored, so a failed write leaves the row as it was.
    if (auto w = library::write_text_file(g.subtitle_path, *built->srt); !w) {
      g.answer = ApiError::internal("failed to write " + g.subtitle_path + ": " + w.error().message);
      return g;
    }
    (void)db::set_clip_subtitle_path(conn, id, g.subtitle_path);
    g.chunks = built->chunks;
    return g;
  });
  if (gen.answer) co_return std::move(*gen.answer);
  // Started only once the database step is over, with paths copied out of it, since embedding
  // works on the clip file and needs no connection held.
  library::spawn_embed_subtitles(state, state.clip_engine->tools, gen.clip_path, gen.subtitle_path);
  co_return json_reply("{\"ok\":true,\"subtitle_path\":" + json_quote(gen.subtitle_path) +
                       ",\"chunks_used\":" + std::to_string(gen.chunks) + "}");
}

}  // namespace

RouteGroup clip_routes() {
  // The table is static and so outlives the call that returns it. BodyUse::none marks POST routes
  // whose handlers take everything from the path; a handler that begins to read a body must lose
  // that mark.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/clips", get_clips},
      {"GET", "/api/clips/search", search_clips},
      {"POST", "/api/clip", manual_clip},
      {"POST", "/api/clip/range", manual_clip_range},
      {"PUT", "/api/clips/{id}", update_clip},
      {"DELETE", "/api/clips/{id}", delete_clip},
      {"GET", "/api/clips/{id}/file", serve_clip_file},
      {"POST", "/api/clips/{id}/review", start_clip_review, BodyUse::none},
      {"POST", "/api/clips/review-batch", start_batch_clip_review},
      {"POST", "/api/clips/{id}/accept-trim", accept_clip_trim},
      {"GET", "/api/clips/{id}/subtitle", get_clip_subtitle},
      {"POST", "/api/clips/{id}/generate-subtitle", generate_clip_subtitle, BodyUse::none},
      {"POST", "/api/clip/poll", poll_recording, BodyUse::none},
      {"GET", "/api/transcriptions", list_transcriptions},
      {"GET", "/api/transcriptions/search", search_transcriptions},
  };
  return {RouteOwner::clip_library, rows};
}

}  // namespace vantorel::server
