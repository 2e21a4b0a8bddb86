#pragma once
// Queries of streams, chat messages, platform events and notes. Each takes
// the connection the caller holds (shared handler connection under its lock,
// or a work connection) and passes database errors up unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/enums.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// The stream with its clip, note and transcription counts, or none.
Result<std::optional<model::Stream>> get_stream_with_counts(Db& db, std::int64_t stream_id);

// Events newest first, of all streams or of one stream; the statement
// alone, bound, for a caller that steps it itself (the same for the other
// `*_statement` functions of the lists below).
Result<Statement> events_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                   std::optional<std::int64_t> stream_id);
Result<std::vector<model::PlatformEvent>> list_events(Db& db, std::int64_t limit, std::int64_t offset,
                                                      std::optional<std::int64_t> stream_id);

struct ResumableStream {
  std::int64_t id = 0;
  std::string started_at;
};

// The newest stream of `mode` ("recording" or "streaming") that is open or
// ended less than 60 seconds ago; an ended one is reopened (ended_at NULL).
Result<std::optional<ResumableStream>> find_resumable_stream(Db& db, std::string_view mode);

// The last `limit` messages of the stream, oldest first.
Result<std::vector<model::ChatMessage>> list_recent_chat_messages(Db& db, std::int64_t stream_id, std::int64_t limit);

// Messages of the stream whose stored timestamp lies in [from, to] ("%Y-%m-%d %H:%M:%S"), ascending id.
Result<std::vector<model::ChatMessage>> list_chat_messages_in_range(Db& db, std::int64_t stream_id,
                                                                    std::string_view from, std::string_view to);

// Stores one chat line (timestamp = insertion time); the new row id. The
// statement stays compiled on the connection between calls.
Result<std::int64_t> insert_chat_message(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                         std::string_view username, std::string_view display_name,
                                         std::string_view message, const std::optional<std::string>& badges,
                                         bool is_mod, bool is_sub);

// Stores the lines of `batch` (records with platform, username,
// display_name, message, badges, is_mod and is_sub), each for the stream at
// its position in `stream_ids`, in one transaction, one commit per batch. A
// line that cannot be stored is passed to `on_error` and the others still go
// in; a failed commit rolls the batch back and is passed to `on_error` too.
// The positions of the lines not stored (every line when the commit failed),
// ascending.
template <class Range, class OnError>
std::vector<std::size_t> insert_chat_batch(Db& db, const std::vector<std::optional<std::int64_t>>& stream_ids,
                                           const Range& batch, OnError on_error) {
  std::vector<std::size_t> failed;
  auto tx = Transaction::begin(db);
  std::size_t i = 0;
  for (const auto& m : batch) {
    const std::optional<std::int64_t> stream_id = i < stream_ids.size() ? stream_ids[i] : std::nullopt;
    auto r = insert_chat_message(db, stream_id, as_text(m.platform), m.username, m.display_name, m.message, m.badges,
                                 m.is_mod, m.is_sub);
    if (!r) {
      on_error(r.error());
      failed.push_back(i);
    }
    ++i;
  }
  if (tx) {
    if (auto c = tx->commit(); !c) {
      on_error(c.error());
      failed.clear();
      for (std::size_t k = 0; k < i; ++k) failed.push_back(k);
    }
  }
  return failed;
}

// Stores one live platform event; the new row id.
Result<std::int64_t> insert_platform_event(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                           std::string_view event_type, std::string_view username,
                                           std::string_view display_name, std::int64_t amount,
                                           std::string_view sub_plan, const std::optional<std::string>& message);

// Ends every open `streams` row but `keep` (when given); the number of rows ended.
Result<std::int64_t> end_orphan_stream_rows(Db& db, std::optional<std::int64_t> keep);

// Sets `ended_at` of the stream row `id` to now.
Status end_stream_row(Db& db, std::int64_t id);

// The `started_at` of stream `id` while it is open in `mode`; none when no
// such open row exists.
Result<std::optional<std::string>> open_stream_started_at(Db& db, std::int64_t id, std::string_view mode);

// Opens a new `streams` row of `mode` ("recording" or "streaming"); its id.
Result<std::int64_t> insert_stream_row(Db& db, std::string_view mode);

// The id of the newest `streams` row, 0 when there is none.
Result<std::int64_t> newest_stream_id(Db& db);

// Ends every open `streams` row with an id up to `last_id` but `keep` (when
// given); the number of rows ended.
Result<std::int64_t> end_open_stream_rows(Db& db, std::int64_t last_id, std::optional<std::int64_t> keep);

// Adds a note of `source` at `stream_seconds` and reads it back as stored.
Result<model::StreamNote> insert_stream_note(Db& db, std::optional<std::int64_t> stream_id, double stream_seconds,
                                             std::string_view label, std::string_view source);

// The `newest` latest platform events of the stream not shouted out yet, ascending id.
Result<std::vector<model::PlatformEvent>> list_unshouted_events(Db& db, std::int64_t stream_id, std::size_t newest);

// Marks the event shouted out by hand, or clears the mark; the number of rows changed.
Result<std::int64_t> set_event_shouted_out(Db& db, std::int64_t id, bool shouted_out);

// One viewer_snapshots row of the stream.
Status insert_viewer_snapshot(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                              std::int64_t viewer_count);

// The `limit` newest streams with their counts, newest id first. A negative
// limit lists every stream.
Result<Statement> streams_statement(Db& db, std::int64_t limit);
Result<std::vector<model::Stream>> list_streams(Db& db, std::int64_t limit);

// The filters of the chat history; an absent one does not narrow the page.
struct ChatHistoryFilter {
  std::optional<std::string> platform;  // exact platform text
  std::optional<std::string> username;  // exact login name
  std::optional<std::string> search;    // a text the message contains (ASCII case ignored)
  std::optional<std::int64_t> stream_id;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
};

// The LIKE pattern that matches texts containing `text` literally: "%",
// "_" and "\" of the text are escaped with "\" (the statement says ESCAPE '\').
std::string like_contains_pattern(std::string_view text);

// The statement of one chat-history page for the filters that are set, with
// named parameters :platform, :username, :search, :stream_id, :limit and :offset.
std::string chat_history_sql(const ChatHistoryFilter& filter);

// One chat-history page, newest message first.
Result<Statement> chat_history_statement(Db& db, const ChatHistoryFilter& filter);
Result<std::vector<model::ChatMessage>> list_chat_history(Db& db, const ChatHistoryFilter& filter);

// Every note of the stream, newest first; without a stream, the 200 newest
// notes of all streams.
Result<Statement> stream_notes_statement(Db& db, std::optional<std::int64_t> stream_id);
Result<std::vector<model::StreamNote>> list_stream_notes(Db& db, std::optional<std::int64_t> stream_id);

// Replaces the label of note `id` (no row: nothing changes).
Status update_stream_note_label(Db& db, std::int64_t id, std::string_view label);

// Deletes note `id` (no row: nothing changes).
Status delete_stream_note(Db& db, std::int64_t id);

}  // namespace vantorel::db
