/*
 * Fetches the chat lines around a clip and stores the text generated for a reel, each with one SQL
 * statement. The two functions share no state, and the JSON is stored as given, without being
 * parsed.
 */
#include "db/social_content.hpp"

namespace vantorel::db {

Result<std::vector<ChatLine>> list_chat_lines_in_window(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                        std::int64_t to_ms) {
  // strftime drops fractions of a second before the multiplication: a message at 1000.7 s counts
  // as 1000000 ms, so a window starting at 1000500 leaves it out. A timestamp SQLite cannot parse
  // gives NULL and never matches.
  return db.query(
      "SELECT username, message FROM chat_messages\n"
      "WHERE stream_id = ?1\n"
      "AND CAST(strftime('%s', timestamp) AS INTEGER) * 1000 BETWEEN ?2 AND ?3\n"
      "ORDER BY timestamp",
      [](const Row& row) -> Result<ChatLine> {
        auto user = row.get<std::string>(0);
        if (!user) return fail(user.error());
        auto message = row.get<std::string>(1);
        if (!message) return fail(message.error());
        return ChatLine{std::move(*user), std::move(*message)};
      },
      stream_id, from_ms, to_ms);
}

// A reel_id without a row changes nothing and still returns success.
Status store_generated_content(Db& db, std::int64_t reel_id, std::string_view content_json) {
  auto r = db.execute("UPDATE social_reels SET generated_content_json = ?1, updated_at = datetime('now') WHERE id = ?2",
                      content_json, reel_id);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vantorel::db
