#pragma once
// Chat tables for the tests of the database's read side, written into a
// database of the agent's own schema.
//
// The slow table makes a search deliberately heavy without making the file
// big: every message is a long run of one letter, and the slow search text
// (a shorter run of that letter followed by another) makes SQLite's LIKE try
// the whole run at every position of every message, so a search scans for
// seconds over a few thousand rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/sqlite.hpp"

namespace vantorel::test {

// The search text that the slow table answers slowly.
inline std::string slow_search_text() { return std::string(300, 'a') + "b"; }
// The same, percent-encoded for a query string (letters need no escape).
inline std::string slow_search_query() { return "search=" + slow_search_text(); }

// `rows` messages of stream `stream_id` (a row of `streams` is made when
// missing): every one a run of 1,000 "a", and every `match_every`-th one
// (0: none) followed by "b", so that the slow search finds it.
inline void fill_slow_chat(db::Db& db, std::int64_t stream_id, int rows, int match_every = 0) {
  ASSERT_TRUE(
      db.execute("INSERT OR IGNORE INTO streams (id, mode, started_at) VALUES (?1, 'streaming', "
                 "'2024-05-01 20:00:00')",
                 stream_id));
  auto tx = db::Transaction::begin(db);
  ASSERT_TRUE(tx);
  auto st = db.prepare(
      "INSERT INTO chat_messages (stream_id, platform, username, display_name, message, is_mod, is_sub) "
      "VALUES (?1, 'twitch', ?2, ?3, ?4, 0, 0)");
  ASSERT_TRUE(st) << st.error().message;
  const std::string run(1000, 'a');
  for (int i = 1; i <= rows; ++i) {
    const bool match = match_every > 0 && i % match_every == 0;
    ASSERT_TRUE(st->bind_all(stream_id, "viewer" + std::to_string(i % 50), "Viewer " + std::to_string(i % 50),
                             match ? run + "b" : run));
    ASSERT_TRUE(st->run());
    st->reset();
  }
  ASSERT_TRUE(tx->commit());
}

// `rows` short messages of stream `stream_id` over the four platforms, with
// display names, badges and flags varying: the bulk of a whole-chat answer.
// Made by one statement, so that hundreds of thousands take a moment.
inline void fill_plain_chat(db::Db& db, std::int64_t stream_id, int rows) {
  ASSERT_TRUE(
      db.execute("INSERT OR IGNORE INTO streams (id, mode, started_at) VALUES (?1, 'streaming', "
                 "'2024-05-01 20:00:00')",
                 stream_id));
  auto n = db.execute(
      "INSERT INTO chat_messages (stream_id, platform, username, display_name, message, badges, is_mod, is_sub) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "SELECT ?1, CASE i % 4 WHEN 0 THEN 'twitch' WHEN 1 THEN 'youtube' WHEN 2 THEN 'kick' ELSE 'tiktok' END, "
      "'viewer' || (i % 500), CASE WHEN i % 3 = 0 THEN NULL ELSE 'Viewer ' || (i % 500) END, "
      "CASE i % 8 WHEN 0 THEN 'pog' WHEN 1 THEN 'gg \"wp\"' WHEN 2 THEN 'lol' WHEN 3 THEN 'nice shot' "
      "WHEN 4 THEN 'what a play' WHEN 5 THEN 'h\u00e9llo chat' WHEN 6 THEN 'KEKW' ELSE 'let''s go \\o/' END || ' ' || "
      "i || ' ' || substr('lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore', 1, i % 100), "
      "CASE WHEN i % 10 = 0 THEN 'subscriber/12' END, i % 50 = 0, i % 10 = 0 FROM n",
      stream_id, rows);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(*n, rows);
}

}  // namespace vantorel::test
