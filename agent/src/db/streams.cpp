#include "db/streams.hpp"

#include <algorithm>

namespace vantorel::db {

Result<std::optional<Stream>> get_stream_with_counts(Db& db, std::int64_t stream_id) {
  std::string sql(kStreamColumns);
  sql += " FROM streams s WHERE s.id = ?1";
  return db.query_one(sql, stream_from_row, stream_id);
}

Result<std::vector<PlatformEvent>> list_events(Db& db, std::int64_t limit, std::int64_t offset,
                                               std::optional<std::int64_t> stream_id) {
  std::string sql(kPlatformEventColumns);
  sql += stream_id ? " FROM events WHERE stream_id = :stream_id ORDER BY id DESC LIMIT :limit OFFSET :offset"
                   : " FROM events ORDER BY id DESC LIMIT :limit OFFSET :offset";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_named(":limit", limit); !b) return fail(b.error());
  if (auto b = st->bind_named(":offset", offset); !b) return fail(b.error());
  if (stream_id)
    if (auto b = st->bind_named(":stream_id", *stream_id); !b) return fail(b.error());
  return collect_events(*st);
}

Result<std::optional<ResumableStream>> find_resumable_stream(Db& db, std::string_view mode) {
  struct Found {
    std::int64_t id;
    std::string started_at;
    std::optional<std::string> ended_at;
  };
  auto found = db.query_one(
      "SELECT id, started_at, ended_at FROM streams WHERE mode = ?1 AND (ended_at IS NULL OR ended_at > "
      "datetime('now', '-60 seconds')) ORDER BY id DESC LIMIT 1",
      [](const Row& row) -> Result<Found> {
        Found f{};
        if (auto st = read_columns(row, f.id, f.started_at, f.ended_at); !st) return fail(st.error());
        return f;
      },
      mode);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<ResumableStream>{};
  if ((*found)->ended_at) {
    if (auto n = db.execute("UPDATE streams SET ended_at = NULL WHERE id = ?1", (*found)->id); !n)
      return fail(n.error());
  }
  return std::optional<ResumableStream>(ResumableStream{(*found)->id, std::move((*found)->started_at)});
}

Result<std::vector<ChatMessage>> list_recent_chat_messages(Db& db, std::int64_t stream_id, std::int64_t limit) {
  std::string sql(kChatMessageColumns);
  sql += " FROM chat_messages WHERE stream_id = ?1 ORDER BY id DESC LIMIT ?2";
  auto rows = db.query(sql, chat_message_from_row, stream_id, limit);
  if (!rows) return rows;
  std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<ChatMessage>> list_chat_messages_in_range(Db& db, std::int64_t stream_id, std::string_view from,
                                                             std::string_view to) {
  std::string sql(kChatMessageColumns);
  sql += " FROM chat_messages WHERE stream_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY id ASC";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, from, to); !b) return fail(b.error());
  return collect_chat_rows(*st);
}

Result<std::int64_t> insert_chat_message(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                         std::string_view username, std::string_view display_name,
                                         std::string_view message, const std::optional<std::string>& badges,
                                         bool is_mod, bool is_sub) {
  auto st = db.prepare_cached(
      "INSERT INTO chat_messages (stream_id, platform, username, display_name, message, badges, is_mod, is_sub)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, platform, username, display_name, message, badges, is_mod, is_sub); !b)
    return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return db.last_insert_rowid();
}

std::string serialize_stream_note(const StreamNote& note) { return dump(to_json(note)); }

}  // namespace vantorel::db
