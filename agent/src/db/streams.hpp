#pragma once
// Queries of streams, chat messages, platform events and notes. Each takes
// the connection the caller holds (shared handler connection under its lock,
// or a work connection) and passes database errors up unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace vantorel::db {

// The stream with its clip, note and transcription counts, or none.
Result<std::optional<Stream>> get_stream_with_counts(Db& db, std::int64_t stream_id);

// Events newest first, of all streams or of one stream.
Result<std::vector<PlatformEvent>> list_events(Db& db, std::int64_t limit, std::int64_t offset,
                                               std::optional<std::int64_t> stream_id);

struct ResumableStream {
  std::int64_t id = 0;
  std::string started_at;
};

// The newest stream of `mode` ("recording" or "streaming") that is open or
// ended less than 60 seconds ago; an ended one is reopened (ended_at NULL).
Result<std::optional<ResumableStream>> find_resumable_stream(Db& db, std::string_view mode);

// The last `limit` messages of the stream, oldest first.
Result<std::vector<ChatMessage>> list_recent_chat_messages(Db& db, std::int64_t stream_id, std::int64_t limit);

// Messages of the stream whose stored timestamp lies in [from, to] ("%Y-%m-%d %H:%M:%S"), ascending id.
Result<std::vector<ChatMessage>> list_chat_messages_in_range(Db& db, std::int64_t stream_id, std::string_view from,
                                                             std::string_view to);

// Stores one chat line (timestamp = insertion time); the new row id. The
// statement stays compiled on the connection between calls.
Result<std::int64_t> insert_chat_message(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                         std::string_view username, std::string_view display_name,
                                         std::string_view message, const std::optional<std::string>& badges,
                                         bool is_mod, bool is_sub);

// The data of the live event "new-note".
std::string serialize_stream_note(const StreamNote& note);

}  // namespace vantorel::db
