// Reel production: social reels.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "clip/media.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/clips.hpp"
#include "db/reels.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/file_within.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "reels/cloud.hpp"
#include "reels/reel_data.hpp"
#include "reels/render_job.hpp"
#include "reels/transcript_words.hpp"
#include "reels/word_timing.hpp"
#include "server/routes.hpp"
#include "server/static_files.hpp"

namespace vantorel::server {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using model::ojson;

// The field list ties the JSON key `clip_id` to the member. read_json goes through it in
// create_social_reel, so a new member needs an entry here before it can arrive from a request.
struct CreateReelBody {
  std::int64_t clip_id = 0;
  static constexpr std::string_view json_name = "CreateReelRequest";
  static constexpr auto json_fields() { return model::FieldList{model::field("clip_id", &CreateReelBody::clip_id)}; }
};

// The speakers whose words stay in the reel. Order and repeats carry no meaning, as
// filter_speakers copies the list into a set.
struct FilterSpeakersBody {
  std::vector<std::string> speakers;
  static constexpr std::string_view json_name = "FilterSpeakersRequest";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("speakers", &FilterSpeakersBody::speakers)};
  }
};

// An absent row answered this way goes out as a database error, not as not found. Handlers differ
// on this: reading, duplicating and filtering a reel use no_rows, while edit, delete and
// thumbnails answer with reel_not_found.
ApiError no_rows() { return ApiError::database("Query returned no rows"); }
ApiError reel_not_found(std::int64_t id) { return ApiError::not_found(fmt::format("reel {} not found", id)); }

// Maps the reason the words could not be had to the kind of answer: a missing stream is the
// request's fault, a missing clip is not found. The database kind leaves the switch and shares the
// last return, which also gives the function a value on every path.
ApiError words_error(const reels::WordsError& e) {
  switch (e.kind) {
    case reels::WordsError::Kind::no_stream: return ApiError::bad_request(e.message);
    case reels::WordsError::Kind::no_clip: return ApiError::not_found(e.message);
    case reels::WordsError::Kind::database: break;
  }
  return ApiError::database(e.message);
}

Reply ojson_reply(const ojson& j) { return json_reply(model::dump(j)); }

// The words of a reel, the same ones its render draws. Runs under the caller's database lock.
std::expected<std::vector<model::AlignedWord>, ApiError> reel_words_or_error(db::Db& conn,
                                                                             const model::SocialReel& reel) {
  auto words = reels::reel_words(conn, reel);
  if (!words) return std::unexpected(words_error(words.error()));
  return std::move(*words);
}

// No entries become nullopt, so a new reel is inserted without a censor list rather than with an
// empty serialized one. edit_social_reel and filter_speakers instead store the empty list and
// switch `censor_enabled` off.
std::optional<std::string> serialized_censor(const std::vector<model::CensorEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  return model::serialize_censor_entries(entries);
}

// ---------------------------------------------------------------------------
// Creation and reads

awaitable<Reply> create_social_reel(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<CreateReelBody>(t); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::int64_t clip_id = body->clip_id;
  // The lambda works on this coroutine's locals by reference. That holds because the call is
  // awaited here, so the frame stays alive until the lambda has run.
  auto made = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<model::SocialReelWithWords, ApiError> {
    auto clip = db::get_clip(conn, clip_id);
    if (!clip) return std::unexpected(ApiError::database(clip.error()));
    // The lookup has two layers: the outer one carries a database failure, the inner one is empty
    // when no such clip exists. Both must be tested before `**clip` is used.
    if (!*clip) return std::unexpected(ApiError::not_found(fmt::format("clip {} not found", clip_id)));
    // Everything that can refuse the reel runs before the insert.
    auto words = reels::query_reel_transcriptions(conn, **clip);
    if (!words) return std::unexpected(words_error(words.error()));
    // The censor list is worked out from the same words that go back in the reply, so the two
    // agree.
    auto censor = serialized_censor(reels::censor_replacement(*words));
    auto id = db::insert_social_reel(conn, clip_id, (*clip)->ai_title, (*clip)->ai_description, censor);
    if (!id) return std::unexpected(ApiError::database(id.error()));
    // The row is read back instead of being put together from the arguments, so the reply shows
    // what the table holds.
    auto reel = db::get_social_reel(conn, *id);
    if (!reel) return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) return std::unexpected(no_rows());
    return model::SocialReelWithWords{std::move(**reel), std::move(*words)};
  });
  if (!made) co_return made.error();
  co_return ojson_reply(model::to_json(*made));
}

awaitable<Reply> list_social_reels(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto items = co_await with_shared_db(state, [&](db::Db& conn) { return db::list_social_reels(conn); });
  if (!items) co_return ApiError::database(items.error());
  // Starting from an explicit array makes an empty list go out as `[]`; a default-constructed
  // value would go out as `null`.
  ojson out = ojson::array();
  for (const auto& i : *items) out.push_back(model::to_json(i));
  co_return ojson_reply(out);
}

awaitable<Reply> count_social_reels(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto counts = co_await with_shared_db(state, [&](db::Db& conn) { return db::count_social_reels_by_clip(conn); });
  if (!counts) co_return ApiError::database(counts.error());
  ojson out = ojson::object();
  // JSON object keys must be strings, hence the conversion of the clip id: clip 7 with 3 reels
  // becomes `"7": 3`. With no counts the reply is `{}`.
  for (const auto& [clip, n] : *counts) out[std::to_string(clip)] = n;
  co_return ojson_reply(out);
}

awaitable<Reply> get_reel_with_words(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  auto got = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<model::SocialReelWithWords, ApiError> {
    auto reel = db::get_social_reel(conn, id);
    if (!reel) return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) return std::unexpected(no_rows());
    // The words are read under the same lock as the reel, so they belong to the row that was just
    // fetched.
    auto words = reel_words_or_error(conn, **reel);
    if (!words) return std::unexpected(words.error());
    return model::SocialReelWithWords{std::move(**reel), std::move(*words)};
  });
  if (!got) co_return got.error();
  co_return ojson_reply(model::to_json(*got));
}

awaitable<Reply> list_clip_reels(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // The clip itself is not looked up here, so this handler has no not-found answer of its own.
  auto reels = co_await with_shared_db(state, [&](db::Db& conn) { return db::list_clip_social_reels(conn, id); });
  if (!reels) co_return ApiError::database(reels.error());
  ojson out = ojson::array();
  for (const auto& r : *reels) out.push_back(model::to_json(r));
  co_return ojson_reply(out);
}

// ---------------------------------------------------------------------------
// Edit, duplicate, delete

awaitable<Reply> edit_social_reel(RequestContext& ctx) {
  // The edit stays generic JSON instead of being read into a struct, which keeps a key the client
  // left out distinct from one it set to null.
  auto text = ctx.json_text();
  if (!text) co_return std::move(text.error());
  auto parsed = model::parse_json(*text);
  if (!parsed) co_return json_syntax_refusal(parsed.error().message);
  json edit = std::move(*parsed);
  // Runs before the lock is taken and before the rescan below adds its own keys, so it judges only
  // what the client sent.
  if (auto ok = db::check_social_reel_user_edit(edit); !ok) co_return ApiError::bad_request(ok.error().message);
  if (edit.is_object()) {
    // Only a string value is tested for its form here. A missing or null `bottom_color` passes
    // this step.
    if (auto it = edit.find("bottom_color");
        it != edit.end() && it->is_string() && !reels::is_hex_colour(it->get<std::string>()))
      co_return ApiError::bad_request("`bottom_color` must be a colour of the form #RRGGBB");
  }
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  auto done = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<model::SocialReel, ApiError> {
    auto reel = db::get_social_reel(conn, id);
    if (!reel) return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) return std::unexpected(reel_not_found(id));
    if (edit.is_object()) {
      auto rescan = edit.find("rescan_profanity");
      // The type is tested before the value because get<bool>() throws on any other JSON type.
      // Only a literal true starts a rescan; with false or no key the censor fields stay as the
      // client sent them.
      if (rescan != edit.end() && rescan->is_boolean() && rescan->get<bool>()) {
        auto words = reel_words_or_error(conn, **reel);
        if (!words) return std::unexpected(words.error());
        auto entries = reels::censor_replacement(*words);
        // The rescan result overwrites any `censor_words_json` and `censor_enabled` sent in the
        // same request. If nothing is found, the empty list is stored and censoring is switched
        // off, which also clears an older list.
        edit["censor_words_json"] = model::serialize_censor_entries(entries);
        edit["censor_enabled"] = !entries.empty();
      }
    }
    if (auto up = db::update_social_reel_user_edit(conn, id, edit); !up)
      return std::unexpected(ApiError::database(up.error()));
    // Read again under the same lock, so the reply shows the row after this edit and not a mix
    // with somebody else's.
    auto after = db::get_social_reel(conn, id);
    if (!after) return std::unexpected(ApiError::database(after.error()));
    if (!*after) return std::unexpected(no_rows());
    return std::move(**after);
  });
  if (!done) co_return done.error();
  co_return ojson_reply(model::to_json(*done));
}

awaitable<Reply> duplicate_social_reel(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  auto copy = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<model::SocialReel, ApiError> {
    auto made = db::duplicate_social_reel(conn, id);
    if (!made) return std::unexpected(ApiError::database(made.error()));
    // An empty inner value means no copy was made. Otherwise `**made` is the id of the new reel,
    // which is then read back for the reply.
    if (!*made) return std::unexpected(no_rows());
    auto reel = db::get_social_reel(conn, **made);
    if (!reel) return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) return std::unexpected(no_rows());
    return std::move(**reel);
  });
  if (!copy) co_return copy.error();
  co_return ojson_reply(model::to_json(*copy));
}

// The root among `roots` that holds `path`, if any.
std::optional<std::string> root_holding(const std::vector<std::string>& roots, const std::string& path) {
  // The first root that matches wins, so the order of `roots` decides when one directory lies
  // within another.
  for (const auto& r : roots)
    if (path_inside(r, path)) return r;
  return std::nullopt;
}

awaitable<Reply> delete_social_reel(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // Copied out of the row inside the lock, because the files and the cloud copy are dealt with
  // after the lock has been released.
  std::optional<std::string> output_path, cloud_url;
  {
    auto gone = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<void, ApiError> {
      auto reel = db::get_social_reel(conn, id);
      if (!reel) return std::unexpected(ApiError::database(reel.error()));
      if (!*reel) return std::unexpected(reel_not_found(id));
      output_path = (*reel)->output_path;
      cloud_url = (*reel)->cloud_url;
      auto deleted = db::soft_delete_social_reel(conn, id);
      if (!deleted) return std::unexpected(ApiError::database(deleted.error()));
      // The reel was found a moment ago, but the delete can still report that it changed no row;
      // that is answered like a missing reel.
      if (!*deleted) return std::unexpected(reel_not_found(id));
      return {};
    });
    // Past this point the row is marked deleted. Files and the cloud copy are touched only after
    // that, so a refused delete leaves them alone.
    if (!gone) co_return gone.error();
  }
  // The reel's file goes, and with it any earlier render of it left in the reels directories.
  auto roots = co_await reels::reel_file_roots(state);
  // A path outside the roots is only logged. The request goes on, since the row is already marked
  // deleted.
  if (output_path && !output_path->empty() && !root_holding(roots, *output_path))
    log::warn(
        fmt::format("[render] reel {} output {} lies outside the reels directory; left in place", id, *output_path));
  // File work goes to the pool so that it does not hold up the thread running this coroutine. The
  // first call takes the path stored in the row, the second searches by reel id; the captures by
  // reference are valid because the call is awaited.
  co_await blocking(state.pool, [&] {
    if (output_path) remove_file_inside(roots, *output_path);
    reels::remove_reel_files(roots, id);
  });
  // The cloud delete is a separate job that is not awaited: the reply goes out without its result,
  // and a failure there cannot change the answer. The job gets its own state pointer because it
  // may outlive the request. Without relay access no job is started.
  if (cloud_url) {
    if (auto relay = relay::access(state))
      spawn_job(state, "reel cloud delete", reels::delete_reel_from_cloud(ctx.state_ptr(), std::move(*relay), id));
  }
  co_return json_reply(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// Word timing and the speaker filter

awaitable<Reply> auto_align(RequestContext& ctx) {
  reels::AutoAlignRequest request;
  // The body is optional. An empty one runs with the defaults of AutoAlignRequest, while one that
  // is present must parse or the request is refused.
  if (!ctx.body().empty()) {
    auto body = ctx.json_body([](std::string_view t) { return model::read_json<reels::AutoAlignRequest>(t); });
    if (!body) co_return std::move(body.error());
    request = std::move(*body);
  }
  auto done = co_await reels::auto_align_reel(ctx.state_ptr(), ctx.id(), std::move(request));
  if (!done) co_return ApiError(done.error());
  co_return ojson_reply(model::to_json(*done));
}

awaitable<Reply> filter_speakers(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<FilterSpeakersBody>(t); });
  if (!body) co_return std::move(body.error());
  // The set drops repeats: `["A", "B", "A"]` filters exactly like `["A", "B"]`.
  const std::set<std::string> speakers(body->speakers.begin(), body->speakers.end());
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  // One lock from the first read to the second: no other writer interleaves.
  auto done = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<model::SocialReelWithWords, ApiError> {
    auto reel = db::get_social_reel(conn, id);
    if (!reel) return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) return std::unexpected(no_rows());
    // A reference into `reel`, which must therefore stay unmoved for as long as the text is in
    // use.
    const auto& text = (*reel)->subtitle_edits_json;
    if (!text) return std::unexpected(ApiError::bad_request("reel has no aligned words — run auto-align first"));
    auto edits = model::parse_ordered_json(*text);
    if (!edits) return std::unexpected(ApiError::bad_request("invalid subtitle_edits_json"));
    // The end iterator is only a placeholder when the stored value is not an object. The next test
    // checks is_object first and looks through `words` last, so the placeholder is never
    // dereferenced.
    auto words = edits->is_object() ? edits->find("aligned_words") : edits->end();
    if (!edits->is_object() || words == edits->end() || !words->is_array())
      return std::unexpected(ApiError::bad_request("no aligned_words in subtitle data"));
    const std::vector<ojson> all(words->begin(), words->end());
    std::vector<ojson> kept = reels::find_speaker_id_entry(all, speakers);
    // Refused before anything is written, so a choice that matches no word leaves the stored words
    // as they were.
    if (kept.empty())
      return std::unexpected(ApiError::bad_request("filtering would remove all words — select at least one speaker"));
    // The stored text is replaced, not marked up: only `aligned_words` and `speaker_configs` are
    // carried over, and any other key is dropped. A later call starts from the reduced list, so it
    // cannot bring back words removed by this one.
    ojson rewritten = ojson::object();
    rewritten["aligned_words"] = ojson(kept);
    if (auto configs = edits->find("speaker_configs"); configs != edits->end()) rewritten["speaker_configs"] = *configs;
    // censor_replacement is given plain JSON values here, whereas `kept` holds the ordered kind.
    // The copies serve the scan only; the stored text and the reply are built from `kept`.
    std::vector<json> plain;
    plain.reserve(kept.size());
    for (const auto& k : kept) plain.push_back(json(k));
    const auto entries = reels::censor_replacement(plain);
    // Words and censor data go into one update, so the stored censor list matches the words that
    // remain.
    json edit = {{"subtitle_edits_json", model::dump(rewritten)},
                 {"censor_words_json", model::serialize_censor_entries(entries)},
                 {"censor_enabled", !entries.empty()}};
    if (auto up = db::update_social_reel(conn, id, edit); !up) return std::unexpected(ApiError::database(up.error()));
    auto after = db::get_social_reel(conn, id);
    if (!after) return std::unexpected(ApiError::database(after.error()));
    if (!*after) return std::unexpected(no_rows());
    // The reel comes from the fresh read, the words from `kept`, which are the same entries that
    // were just stored.
    return model::SocialReelWithWords{std::move(**after), reels::collect_json_records(kept)};
  });
  if (!done) co_return done.error();
  co_return ojson_reply(model::to_json(*done));
}

// ---------------------------------------------------------------------------
// Render control

awaitable<Reply> start_render(RequestContext& ctx) {
  auto r = co_await reels::start_reel_render(ctx.state_ptr(), ctx.id());
  if (!r) co_return ApiError(r.error());
  co_return json_reply(r->dump());
}

awaitable<Reply> cancel_render(RequestContext& ctx) {
  auto r = co_await reels::cancel_reel_render(ctx.state_ptr(), ctx.id());
  // Any failure to cancel is reported as a database error, whereas start_render passes on the
  // error it was given.
  if (!r) co_return ApiError::database(r.error());
  co_return json_reply(R"({"ok":true,"render_status":"cancelled"})");
}

// ---------------------------------------------------------------------------
// Files

// The reel and the reels directory holding its output, or the answer to give.
struct ServedFile {
  std::string path;
  // Goes to file_reply along with the path, so the file is served relative to the directory that
  // was found to hold it.
  std::string root;
};

// Shared by serve_reel_file and download_reel, which differ in the wording of their refusals. The
// two texts are views that must stay valid across the awaits; both callers pass string literals.
// The checks run in order: row, stored path, file on disk, root. A path that is both missing and
// outside the roots is thus answered as not found.
awaitable<std::expected<ServedFile, ApiError>> reel_output(RequestContext& ctx, std::string_view no_output,
                                                           std::string_view missing) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  std::optional<std::string> path;
  {
    auto reel = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_social_reel(conn, id); });
    if (!reel) co_return std::unexpected(ApiError::database(reel.error()));
    if (!*reel) co_return std::unexpected(no_rows());
    path = (*reel)->output_path;
  }
  // A path that is null and one that is empty both mean there is no rendered output.
  if (!path || path->empty()) co_return std::unexpected(ApiError::not_found(std::string(no_output)));
  if (!env::is_file(*path)) co_return std::unexpected(ApiError::not_found(std::string(missing)));
  auto roots = co_await reels::reel_file_roots(state);
  auto root = root_holding(roots, *path);
  // The path comes from the row, so it is served only if one of the reels directories contains it.
  if (!root) co_return std::unexpected(ApiError::forbidden("the reel's file lies outside the reels directory"));
  co_return ServedFile{*path, *root};
}

awaitable<Reply> serve_reel_file(RequestContext& ctx) {
  auto f = co_await reel_output(ctx, "reel has no rendered output", "Reel file not found on disk");
  if (!f) co_return f.error();
  auto reply = file_reply(ctx, f->path, "video/mp4", fs::path(f->root));
  // The file can disappear between the check in reel_output and this call, so an empty reply gets
  // the same answer as a file missing from the start.
  if (!reply) co_return ApiError::not_found("Reel file not found on disk");
  co_return std::move(*reply);
}

// `attachment; filename="..."` with the name escaped, and the UTF-8 form beside it.
std::string content_disposition(std::string_view name) {
  std::string plain, encoded;
  // The loop goes byte by byte, and unsigned char keeps UTF-8 bytes above 0x7f from turning
  // negative. An é is the bytes C3 A9, so it gives `__` in the plain form and `%C3%A9` in the
  // encoded one.
  for (unsigned char c : name) {
    // A quote or backslash would end or bend the quoted string, and a control character could
    // break the header line, so each becomes an underscore.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
      plain.push_back(static_cast<char>(c));
    else
      plain.push_back('_');
    // Everything outside this set is percent-encoded. A space stays in the plain form but not
    // here: `my reel.mp4` is encoded as `my%20reel.mp4`.
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (keep)
      encoded.push_back(static_cast<char>(c));
    else
      encoded += fmt::format("%{:02X}", c);
  }
  // Clients that know `filename*` take it over `filename`; others fall back to the plain form.
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, encoded);
}

awaitable<Reply> download_reel(RequestContext& ctx) {
  auto f = co_await reel_output(ctx, "reel not rendered yet", "rendered file not found");
  if (!f) co_return f.error();
  auto reply = file_reply(ctx, f->path, "video/mp4", fs::path(f->root));
  if (!reply) co_return ApiError::not_found("rendered file not found");
  // Only the last path component is offered as the name. File names on disk may hold any bytes,
  // while the header declares UTF-8, hence the lossy conversion first.
  const std::string name = text::utf8_lossy(fs::path(f->path).filename().string());
  reply->set_header("content-disposition", content_disposition(name));
  co_return std::move(*reply);
}

std::string base64(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the extra 1. For 10 bytes that is 4 * 4 + 1 = 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off: 17 becomes 16 in the example
  // above. Empty input gives an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

awaitable<Reply> get_reel_thumbnails(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  std::optional<model::SocialReel> reel;
  {
    auto r = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_social_reel(conn, id); });
    if (r) reel = std::move(*r);
  }
  if (!reel) co_return reel_not_found(id);
  // Only a finished render is sampled. A reel in any other state is refused even if it still has
  // an output path.
  if (reel->render_status != "done") co_return ApiError::bad_request("reel not rendered");
  if (!reel->output_path) co_return ApiError::bad_request("reel has no output file");
  const std::string path = *reel->output_path;
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(path, ec)) co_return ApiError::not_found("video file not found");
  auto roots = co_await reels::reel_file_roots(state);
  if (!root_holding(roots, path)) co_return ApiError::forbidden("the reel's file lies outside the reels directory");

  // One program at a time in the whole agent: a request waits for the runs of the others.
  auto run_one = [&state](std::vector<std::string> argv,
                          std::chrono::seconds limit) -> awaitable<std::expected<ToolRun, ToolError>> {
    // `turn` is held until the awaited program has ended and is released between runs, so requests
    // can take turns frame by frame. The lambda is a coroutine that reads `state` through its
    // closure, so `run_one` must stay alive during each call, which it does as a local here.
    auto turn = co_await state.thumbnail_runs->lock();
    co_return co_await run_media_tool(std::move(argv), true, false, limit);
  };
  // The length assumed when ffprobe cannot be run or prints something that does not parse as
  // seconds.
  double duration = 10.0;
  std::vector<std::string> probe_argv = {ffprobe_path(),    "-v",  "quiet",   "-show_entries",
                                         "format=duration", "-of", "csv=p=0", path};
  auto probe = co_await run_one(std::move(probe_argv), std::chrono::seconds(30));
  if (probe) {
    if (auto d = reels::parse_seconds(text::trim(text::utf8_lossy(probe->out)))) duration = *d;
  }
  constexpr int kFrames = 10;
  ojson out = ojson::array();
  for (int k = 1; k <= kFrames; ++k) {
    // Splits the video into 11 equal steps and takes the 10 inner marks, leaving out the very
    // start and end. A 110 s reel is sampled at 10, 20 and so on up to 100 s.
    const double t = duration / (kFrames + 1) * k;
    // Built anew for each frame because the call below moves it away. `-ss` stands before `-i` so
    // that ffmpeg seeks in the input instead of decoding up to the mark, and `pipe:1` sends the
    // JPEG to standard output, where it is picked up as `frame->out`.
    std::vector<std::string> frame_argv = {ffmpeg_path(), "-hide_banner",
                                           "-ss",         fmt::format("{:.2f}", t),
                                           "-i",          path,
                                           "-frames:v",   "1",
                                           "-q:v",        "2",
                                           "-f",          "image2",
                                           "-vcodec",     "mjpeg",
                                           "pipe:1"};
    auto frame = co_await run_one(std::move(frame_argv), std::chrono::seconds(60));
    // Stays empty on success. The cases run from program not run to failed exit to no output; the
    // last is needed because ffmpeg can exit with 0 without having written a frame.
    std::string why;
    if (!frame)
      why = frame.error().message;
    else if (frame->status != 0)
      why = program_failure_reason(*frame);
    else if (frame->out.empty())
      why = "ffmpeg produced no output";
    if (!why.empty()) {
      log::warn(fmt::format("[thumbnail] failed to extract frame at {:.1f}s: {}", t, why));
      // One bad frame does not fail the request. The reply may hold fewer than 10 items, or none,
      // so a client must go by each item's `time` and not by its position.
      continue;
    }
    ojson item = ojson::object();
    // Rounded to two decimals like the `-ss` argument: with the 10 s fallback the first mark is 10
    // / 11 = 0.909..., reported as 0.91.
    item["time"] = std::round(t * 100.0) / 100.0;
    item["data"] = "data:image/jpeg;base64," + base64(frame->out);
    out.push_back(std::move(item));
  }
  co_return ojson_reply(out);
}

}  // namespace

RouteGroup social_reel_routes() {
  // Static, so the table outlives the call and the returned group may refer to it. The handlers
  // sit in the unnamed namespace and are reached from outside through these rows. `BodyUse::none`
  // marks the two POST routes whose handlers read no body; auto-align lacks it because its body is
  // optional.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/social-reels", list_social_reels},
      {"POST", "/api/social-reels", create_social_reel},
      {"GET", "/api/social-reels/counts", count_social_reels},
      {"GET", "/api/social-reels/{id}", get_reel_with_words},
      {"PUT", "/api/social-reels/{id}", edit_social_reel},
      {"DELETE", "/api/social-reels/{id}", delete_social_reel},
      {"POST", "/api/social-reels/{id}/auto-align", auto_align},
      {"POST", "/api/social-reels/{id}/filter-speakers", filter_speakers},
      {"POST", "/api/social-reels/{id}/render", start_render, BodyUse::none},
      {"DELETE", "/api/social-reels/{id}/render", cancel_render},
      {"POST", "/api/social-reels/{id}/duplicate", duplicate_social_reel, BodyUse::none},
      {"GET", "/api/social-reels/{id}/download", download_reel},
      {"GET", "/api/social-reels/{id}/file", serve_reel_file},
      {"GET", "/api/social-reels/{id}/thumbnails", get_reel_thumbnails},
      {"GET", "/api/clips/{id}/reels", list_clip_reels},
  };
  return {RouteOwner::reel_production, rows};
}

}  // namespace vantorel::server
