// Whether a database file is one of the agent's own: files made by
// init_database and then changed the way an older version or a hostile
// backup would differ, and the size a file header states.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/text.hpp"
#include "db/own_schema.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

// A refused file names what differs, so the log says why.
struct SchemaCase {
  std::string what;
  std::string sql;      // run on a fresh agent database
  std::string refusal;  // empty: accepted; else a part of the refusal's text
  bool utf16 = false;   // the file is made in UTF-16 from the start
};

// A case builds a file with create_schema, alters it with its SQL, closes it and opens it again,
// so match_own_schema judges what is stored and not state left in the connection. Accepted are
// files that lack something an older version lacked, or spell the same declarations differently.
// Refused are additions, changed declarations, a newer user_version and another text encoding.
TEST(OwnSchema, AcceptsWhatTheAgentMakesAndOlderFilesRefusesTheRest) {
  // stream_notes re-made: `reference` ends the stream_id column, `extra` is
  // one more item, `tail` follows the closing parenthesis.
  auto notes_table = [](const std::string& reference, const std::string& extra, const std::string& tail) {
    // With three empty arguments this declares the same six columns that the re-declared case
    // below is accepted with, so a refusal comes from the one argument a case fills in.
    return "DROP TABLE stream_notes; CREATE TABLE stream_notes (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_id "
           "INTEGER REFERENCES streams(id)" +
           reference +
           ", timestamp TEXT NOT NULL DEFAULT (datetime('now')), stream_seconds REAL NOT NULL, label TEXT NOT NULL, "
           "source TEXT NOT NULL DEFAULT 'manual'" +
           extra + ")" + tail + ";";
  };
  // ANALYZE adds SQLite's own statistics tables to the file, and those must not count as foreign.
  // The cases that drop an object and create another under the agent's name would pass a check
  // that compares names alone.
  for (const SchemaCase& c : std::vector<SchemaCase>{
           {"as made", "", ""},
           {"planner statistics", "ANALYZE;", ""},
           {"re-declared with other blanks, case and column order",
            "DROP TABLE stream_notes; create table stream_notes(\n\tid integer primary key autoincrement,\n"
            "  label TEXT NOT NULL,stream_id INTEGER REFERENCES streams ( id ),timestamp TEXT NOT NULL DEFAULT "
            "(DATETIME('now')),\nstream_seconds REAL NOT NULL, source TEXT NOT NULL DEFAULT 'manual');",
            ""},
           {"older: an added column missing", "ALTER TABLE clips DROP COLUMN cloud_subtitle_url;", ""},
           {"older: a clip window column missing", "ALTER TABLE audio_rules DROP COLUMN clip_pre_s;", ""},
           {"older: posts without their platform steps", "ALTER TABLE social_posts DROP COLUMN platform_steps;", ""},
           {"older: the column added later, after the others",
            "DROP INDEX idx_clips_unreviewed; ALTER TABLE clips DROP COLUMN status; "
            "ALTER TABLE clips ADD COLUMN status TEXT NOT NULL DEFAULT 'pending';",
            ""},
           {"older: a table missing", "DROP TABLE stream_topics;", ""},
           {"older: an index missing", "DROP INDEX idx_chat_platform;", ""},
           {"trigger", "CREATE TRIGGER wipe AFTER INSERT ON keyword_rules BEGIN DELETE FROM chat_messages; END;",
            "trigger wipe"},
           {"view", "CREATE VIEW recent AS SELECT * FROM chat_messages;", "view recent"},
           {"extra index", "CREATE INDEX idx_chat_message ON chat_messages(message);", "index idx_chat_message"},
           {"an index of the agent's name on other columns",
            "DROP INDEX idx_chat_platform; CREATE INDEX idx_chat_platform ON chat_messages(message);",
            "index idx_chat_platform"},
           {"a partial index of the agent's name",
            "DROP INDEX idx_chat_platform; CREATE INDEX idx_chat_platform ON chat_messages(platform, id DESC) WHERE 0;",
            "index idx_chat_platform"},
           {"extra table", "CREATE TABLE extra (x);", "table extra"},
           {"full-text table", "CREATE VIRTUAL TABLE search USING fts5(body);", "search"},
           {"extra column", "ALTER TABLE clips ADD COLUMN extra TEXT;", "extra TEXT"},
           {"a column of every version missing", "ALTER TABLE chat_messages DROP COLUMN badges;", "badges"},
           {"a column of the agent's name declared otherwise",
            "ALTER TABLE chat_messages DROP COLUMN badges; ALTER TABLE chat_messages ADD COLUMN badges INTEGER;",
            "badges"},
           {"a table dropped and re-made as a view",
            "DROP TABLE stream_topics; CREATE VIEW stream_topics AS SELECT 1 AS id;", "stream_topics is a view"},
           {"the same columns with a cascading reference", notes_table(" ON DELETE CASCADE", "", ""),
            "on delete cascade"},
           {"a table constraint", notes_table("", ", CHECK (label <> '')", ""), "check"},
           {"STRICT", notes_table("", "", " STRICT"), "stream_notes"},
           {"newer user_version", "PRAGMA user_version = 9999;", "user_version 9999"},
           {"UTF-16", "", "encoding", true},
       }) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "candidate.db";
    {
      auto made = must(db::open_db(path));
      exec(made, "PRAGMA synchronous = OFF");  // a scratch file: no waiting for the disk
      if (c.utf16) exec(made, "PRAGMA encoding = 'UTF-16le'");
      ASSERT_TRUE(db::create_schema(made));
      if (!c.sql.empty()) exec(made, c.sql);
    }
    auto candidate = must(db::open_db(path));
    auto verdict = db::match_own_schema(candidate);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().message;
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, ErrorKind::BadInput);
    EXPECT_NE(text::lower_ascii(verdict.error().message).find(text::lower_ascii(c.refusal)), std::string::npos)
        << verdict.error().message;
  }
}

// A header of a real file, then changed one field at a time.
TEST(OwnSchema, TheSizeAFileHeaderStates) {
  FreshDb fresh;
  const auto copy = fresh.dir / "copy.db";
  // VACUUM INTO writes the complete database into one new file, so the length of the copy is page
  // size times page count, with no pages left in a journal beside it.
  exec(fresh.db, "VACUUM INTO '" + copy.string() + "'");
  const std::string file = read_file(copy);
  ASSERT_GE(file.size(), db::kFileHeaderSize);
  const std::string header = file.substr(0, db::kFileHeaderSize);
  EXPECT_EQ(db::declared_file_size(header), file.size());

  // Overwrites as many bytes as it is given, so the header keeps its length. Values with a zero
  // byte are passed with an explicit length, because a plain literal would end at the zero.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string h = header;
    h.replace(at, bytes.size(), bytes);
    return h;
  };
  // Counts pages at SQLite's default size of 4096. The count in the header stays when a case
  // changes the page size, so a file of 10 pages with 512 written at offset 16 states 5120 bytes.
  const std::uint64_t pages = file.size() / 4096;
  struct Case {
    std::string what, header;
    std::optional<std::uint64_t> size;
  };
  // Numbers in the header are big-endian. The page size at offset 16 has two bytes, so 65536 does
  // not fit and is written as 1; 03 e8 is 1000 and 01 00 is 256, below the minimum of 512. Offset
  // 28 holds the page count, whose largest value times 65536 is 281474976645120 and needs 64-bit
  // arithmetic. Offset 92 has to equal the change counter at offset 24, otherwise the count is out
  // of date and no size is given.
  for (const Case& c : std::vector<Case>{
           {"page size 1 is 65536", with(16, std::string("\x00\x01", 2)), 65536 * pages},
           {"page size 512", with(16, std::string("\x02\x00", 2)), 512 * pages},
           {"the largest count", with(16, std::string("\x00\x01", 2)).replace(28, 4, "\xff\xff\xff\xff"),
            std::uint64_t{65536} * 0xffffffffu},
           {"page size not a power of two", with(16, std::string("\x03\xe8", 2)), std::nullopt},
           {"page size 256", with(16, std::string("\x01\x00", 2)), std::nullopt},
           {"no pages", with(28, std::string(4, '\0')), std::nullopt},
           {"a stale count", with(92, "\x7f\x7f\x7f\x7f"), std::nullopt},
           {"not SQLite", with(0, "SQLite format 4"), std::nullopt},
           {"short", header.substr(0, 99), std::nullopt},
       })
    EXPECT_EQ(db::declared_file_size(c.header), c.size) << c.what;
}

}  // namespace
}  // namespace vantorel::test
