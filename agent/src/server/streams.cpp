// Stream insights: the stream list, the open stream, the per-stream series,
// the chat history and the stream notes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/analytics.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "infra/url_query.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"
#include "model/json_write.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"
#include "server/list_answer.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

// Answers the HTTP requests for streams, their per-stream series, chat messages and stream notes,
// and ends in the table that binds each path to its handler. Most reads check their input, then
// that a database is open, and then give answer_records a lane and a function that builds the
// statement. Note writes go through with_shared_db instead and turn its result into a reply. The
// current stream id in the application state ties the parts together: the chat history resolves
// "current" with it, the note list falls back on it and a new note is filed under it.
constexpr std::int64_t kStreamListDefaultLimit = 20;

// ---------------------------------------------------------------------------
// GET /api/streams, GET /api/streams/current

awaitable<Reply> list_streams_route(RequestContext& ctx) {
  // There are three outcomes: an error, which is answered as it stands, no value, and a number.
  // Only a missing limit becomes 20 below.
  auto limit = ctx.query().i64("limit");
  if (!limit) co_return limit.error();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  const std::int64_t lim = limit->value_or(kStreamListDefaultLimit);
  // The lambda holds lim by reference. That works because this coroutine stays suspended, with lim
  // alive in its frame, until the awaited answer is there; the handlers below rely on the same for
  // their id or filter.
  co_return co_await answer_records<model::Stream>(ctx, lane_for_page(lim, 0),
                                                   [&](db::Db& db) { return db::streams_statement(db, lim); });
}

// Needs no database, as the id is held in memory. With no current stream the reply still has its
// member, set to null.
awaitable<Reply> current_stream_route(RequestContext& ctx) {
  const std::optional<std::int64_t> id = ctx.state().current_stream_id.get();
  model::ojson out = model::ojson::object();
  // Both arms are spelled out as ojson because a number and nullptr have no common type for the
  // conditional operator.
  out["stream_id"] = id ? model::ojson(*id) : model::ojson(nullptr);
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// GET /api/streams/{id}/sentiment, velocity, topics, peak-viewers
//
// A series costs what it answers (the stream's rows, by index): the pages lane.

awaitable<Reply> stream_sentiment_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  co_return co_await answer_records<model::ChatSentiment>(
      ctx, db::ReadLane::pages, [&](db::Db& db) { return db::chat_sentiment_statement(db, id); });
}

awaitable<Reply> stream_velocity_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  co_return co_await answer_records<model::ChatVelocity>(
      ctx, db::ReadLane::pages, [&](db::Db& db) { return db::chat_velocity_statement(db, id); });
}

awaitable<Reply> stream_topics_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  co_return co_await answer_records<model::StreamTopic>(
      ctx, db::ReadLane::pages, [&](db::Db& db) { return db::stream_topics_statement(db, id); });
}

// Answers one object keyed by platform instead of records, so it fetches the values through
// with_read_db and builds the reply itself.
awaitable<Reply> stream_peak_viewers_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  auto peaks = co_await with_read_db(ctx.state(), db::ReadLane::pages, ctx.client_gone(),
                                     [&](db::Db& db) { return db::get_peak_viewers(db, id); });
  if (!peaks) co_return ApiError::database(peaks.error());
  // Starting from object() makes a stream without peaks answer {}; a default-constructed value
  // would be written as null.
  model::ojson out = model::ojson::object();
  for (const auto& [platform, peak] : *peaks) out[platform] = peak;
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// GET /api/chat
//
// A search scans the whole table, and so does every row or a far page: the
// scans lane. A page of the newest rows of all, or of one platform, one user
// or one stream (each has its index) takes the pages lane, so it never waits
// behind searches; two of those filters at once may walk a whole stream's
// rows for a few matches, which is a scan.

awaitable<Reply> chat_history_route(RequestContext& ctx) {
  auto q = ctx.query_as([](std::string_view raw) { return model::read_query<model::ChatHistoryQuery>(raw); });
  if (!q) co_return std::move(q.error());

  db::ChatHistoryFilter filter;
  if (q->stream_id) {
    if (*q->stream_id == "current") {
      // No stream is live: the live stream has no messages, so the page is
      // empty rather than every stream's chat.
      auto current = ctx.state().current_stream_id.get();
      // This return comes ahead of the database check, so the empty page is given even when no
      // database is open.
      if (!current) co_return json_reply("[]");
      filter.stream_id = *current;
    } else if (auto id = url::parse_query_integer<std::int64_t>(*q->stream_id)) {
      filter.stream_id = *id;
    } else {
      co_return ApiError::bad_request("stream_id must be \"current\" or a stream id");
    }
  }
  // LIKE reads its pattern as C text: a NUL would end it early and match
  // every message.
  if (q->search && q->search->find('\0') != std::string::npos)
    co_return ApiError::bad_request("search must not contain a NUL character");
  // The members are moved out of q only after the checks above have read them, so a new check on q
  // belongs before this line.
  filter.platform = std::move(q->platform);
  filter.username = std::move(q->username);
  filter.search = std::move(q->search);
  filter.limit = q->limit.value_or(100);
  filter.offset = q->offset.value_or(0);
  if (!ctx.state().db) co_return ApiError::database("no database connection");

  // Each has_value() adds 0 or 1. A platform with a username gives 2 and takes the scans lane; a
  // stream_id alone gives 1, so with the defaults lane_for_page(100, 0) decides. A search takes
  // the scans lane whatever the count.
  const int narrowed = filter.platform.has_value() + filter.username.has_value() + filter.stream_id.has_value();
  const db::ReadLane lane =
      filter.search || narrowed > 1 ? db::ReadLane::scans : lane_for_page(filter.limit, filter.offset);
  co_return co_await answer_records<model::ChatMessage>(
      ctx, lane, [&](db::Db& db) { return db::chat_history_statement(db, filter); });
}

// ---------------------------------------------------------------------------
// GET /api/notes, POST /api/note, PUT and DELETE /api/notes/{id}

awaitable<Reply> list_notes_route(RequestContext& ctx) {
  auto asked = ctx.query().i64("stream_id");
  if (!asked) co_return asked.error();
  // The test is for presence, not for a non-zero number: stream_id=0 is used as given. Without the
  // parameter the current stream is taken, and if there is none either, the statement builder
  // receives an empty optional.
  std::optional<std::int64_t> stream = *asked ? *asked : ctx.state().current_stream_id.get();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  co_return co_await answer_records<model::StreamNote>(
      ctx, db::ReadLane::pages, [&](db::Db& db) { return db::stream_notes_statement(db, stream); });
}

// Adds a note at the present moment of the live session. The body is checked first, then that the
// engine is live, then the database, so a bad body is reported even while offline.
awaitable<Reply> add_note_route(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::AddNoteBody>(text); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const auto& engine = state.clip_engine;
  if (!engine || !is_live(*engine)) co_return ApiError::bad_request("not live — waiting for stream to start");
  // Taken before the wait for the database, so time spent waiting for the connection does not
  // shift the note's position in the stream.
  const double seconds = clip_engine_status(*engine).session_uptime_s;
  if (!state.db) co_return ApiError::database("no database connection");

  std::optional<std::int64_t> stream_id;
  auto added = co_await with_shared_db(state, [&](db::Db& db) {
    // Read when the insert runs, not when the request arrived, so the note goes to the stream that
    // is current at that moment, or to none if the optional is empty.
    stream_id = state.current_stream_id.get();
    return db::insert_stream_note(db, stream_id, seconds, body->label, "manual");
  });
  if (!added) co_return ApiError::database(added.error());

  model::StreamNote note = std::move(*added);
  // The event carries this freshly made time, whatever timestamp the insert returned. It is
  // published only after the insert succeeded, so listeners are not told of a note that failed to
  // store.
  note.timestamp = utc_seconds_text(std::chrono::system_clock::now());
  publish_note_event(state, note);

  model::ojson out = model::ojson::object();
  out["id"] = note.id;
  out["streamSeconds"] = note.stream_seconds;
  co_return json_reply(model::dump(out));
}

// The label is the only part of a note that can be changed here. No event is published, unlike
// when a note is added.
awaitable<Reply> update_note_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::UpdateNoteBody>(text); });
  if (!body) co_return std::move(body.error());
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  auto done = co_await with_shared_db(ctx.state(),
                                      [&](db::Db& db) { return db::update_stream_note_label(db, id, body->label); });
  if (!done) co_return ApiError::database(done.error());
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> delete_note_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  auto done = co_await with_shared_db(ctx.state(), [&](db::Db& db) { return db::delete_stream_note(db, id); });
  if (!done) co_return ApiError::database(done.error());
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

RouteGroup stream_routes() {
  // Static storage keeps the table alive after the function returns, so a group that merely refers
  // to it stays valid. Handlers that call ctx.id() are listed under a path with {id}; keep the two
  // in step.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/notes", list_notes_route},
      {"POST", "/api/note", add_note_route},
      {"PUT", "/api/notes/{id}", update_note_route},
      {"DELETE", "/api/notes/{id}", delete_note_route},
      {"GET", "/api/chat", chat_history_route},
      {"GET", "/api/streams", list_streams_route},
      {"GET", "/api/streams/current", current_stream_route},
      {"GET", "/api/streams/{id}/sentiment", stream_sentiment_route},
      {"GET", "/api/streams/{id}/velocity", stream_velocity_route},
      {"GET", "/api/streams/{id}/topics", stream_topics_route},
      {"GET", "/api/streams/{id}/peak-viewers", stream_peak_viewers_route},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
