// Strict typed reading of rows: wrong storage classes fail naming the column,
// lists fail as a whole, and the few named fallbacks hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "db/analytics.hpp"
#include "db/clips.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using db::Db;

// Adds stream 1 with clips 1 and 2 under fixed ids, so that a test's later SQL can damage or look
// up a row by number. Clip 1 gets fractional times, clip 2 whole ones; columns left out of the
// INSERT keep what the schema gives them. Clip 1 also serves as the parent for the rows that the
// cases put into social_reels.
void add_stream_and_clip(Db& d) {
  exec(d,
       "INSERT INTO streams (id) VALUES (1);"
       "INSERT INTO clips (id, stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type) "
       "VALUES (1, 1, '/r', '/c1', 1.5, 9.0, 'keyword'), (2, 1, '/r', '/c2', 10, 20, 'keyword');");
}

// Each case stores one bad value and names the reader that must refuse it.
struct BadValueCase {
  const char* name;
  // Runs after add_stream_and_clip, so it may refer to stream 1 and clips 1 and 2. It may hold
  // several statements when the bad row needs a parent row first.
  const char* setup;
  // The readers return results of different types; wrapping each in a call that yields a plain
  // Status lets them share one array and one loop.
  std::function<Status(Db&)> read;
  const char* message;  // part of the expected error
};

// Drops the value of a result and keeps whether it failed and with what error. A Result holding an
// empty optional counts as success here, so a reader that answers "none" for a bad row would make
// its case fail.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

TEST(RowReading, AValueOfTheWrongStorageClassFailsNamingTheColumn) {
  // SQLite keeps a value it cannot convert to the column's type as it was given: 'yes' stays Text
  // and 10.5 stays Real even in an integer column, so these statements succeed and the refusal has
  // to come from the reader. The expected index follows the column order of the reader's own
  // statement, so adding a column before starred moves its 11. The viewer count 4294967296 is 2 to
  // the power 32, which SQLite's 64-bit integers hold but a 32-bit field cannot.
  const BadValueCase cases[] = {
      {"text in a boolean", "UPDATE clips SET starred = 'yes' WHERE id = 2",
       [](Db& d) { return status_of(db::get_clip(d, 2)); },
       "invalid column type Text at index 11 (starred), expected Integer"},
      {"text in a double", "UPDATE clips SET start_seconds = 'abc' WHERE id = 2",
       [](Db& d) { return status_of(db::get_clip(d, 2)); }, "invalid column type Text at index 5 (start_seconds)"},
      {"a list meeting one bad row", "UPDATE clips SET starred = 'yes' WHERE id = 1",
       [](Db& d) { return status_of(db::list_clips(d, 50, 0, std::nullopt)); }, "(starred)"},
      {"text in an integer rule field", "UPDATE keyword_rules SET min_count = 'many' WHERE pattern = 'POG'",
       [](Db& d) { return status_of(db::list_keyword_rules(d)); }, "index 3 (min_count), expected Integer"},
      {"a fraction in an integer field", "UPDATE event_rules SET clip_pre_s = 10.5 WHERE event_type = 'raid'",
       [](Db& d) { return status_of(db::list_event_rules(d)); }, "invalid column type Real at index 4 (clip_pre_s)"},
      {"text in a reporting setting", "UPDATE chat_spike_config SET cooldown_s = 'soon'",
       [](Db& d) { return status_of(db::get_chat_spike_config(d)); }, "(cooldown_s)"},
      {"a fraction in a strict transcriber field", "UPDATE transcriber_config SET chunk_seconds = 10.5",
       [](Db& d) { return status_of(db::get_transcriber_config(d)); }, "(chunk_seconds)"},
      {"NULL in a required post field",
       "INSERT INTO social_reels (id, clip_id) VALUES (1, 1); "
       "INSERT INTO social_posts (reel_id, platform, progress) VALUES (1, 'youtube', NULL)",
       [](Db& d) -> Status {
         // The constant holds the start of the statement up to the column list, so the case needs
         // to append just the table. Preparing here and passing the statement to collect_records
         // tests the record's reader without a list function in between.
         auto st = d.prepare(std::string(db::kSocialPostColumns) + " FROM social_posts");
         if (!st) return fail(st.error());
         return status_of(db::collect_records<model::SocialPost>(*st));
       },
       "invalid column type Null at index 11 (progress), expected Real"},
      {"a token that is not bytes",
       "INSERT INTO social_accounts (platform, access_token_enc, access_token_nonce) VALUES ('tiktok', 'plain', X'00')",
       [](Db& d) { return status_of(db::get_social_account(d, "tiktok")); },
       "invalid column type Text at index 4 (access_token_enc), expected Blob"},
      {"NULL in a reel field the record needs",
       "INSERT INTO social_reels (id, clip_id, split_ratio) VALUES (1, 1, NULL)",
       [](Db& d) { return status_of(db::list_social_reels(d)); }, "(split_ratio)"},
      {"a viewer peak beyond 32 bits",
       "INSERT INTO viewer_snapshots (stream_id, platform, viewer_count) VALUES (1, 'twitch', 4294967296)",
       [](Db& d) { return status_of(db::get_peak_viewers(d, 1)); }, "integer 4294967296 out of range at index 1"},
  };
  for (const auto& c : cases) {
    // A new database for every case keeps one case's bad value from failing the reader of the
    // next.
    FreshDb f;
    add_stream_and_clip(f.db);
    exec(f.db, c.setup);
    auto st = c.read(f.db);
    // The error may be read only when the call failed, so this has to stop the test before the
    // message is looked at.
    ASSERT_FALSE(st) << c.name;
    // The search is for a part of the message: some cases pin the class, index and column, others
    // just the column name in brackets.
    EXPECT_NE(st.error().message.find(c.message), std::string::npos) << c.name << ": " << st.error().message;
  }
}

// A stored text that is not UTF-8 (a restored file, an older version's row)
// reads with U+FFFD in place of each ill-formed part, in a record and in a
// list written straight from its columns, and the row stays as stored.
TEST(RowReading, TextThatIsNotUtf8ReadsWithReplacementCharacters) {
  // The CAST gives the bytes the Text class without checking their encoding. A bare X'...' literal
  // would be stored as a Blob, which is a wrong storage class and not an ill-formed text.
  FreshDb f;
  add_stream_and_clip(f.db);
  exec(f.db,
       "UPDATE clips SET label = CAST(X'4F4BC328E282' AS TEXT) WHERE id = 2;"
       "INSERT INTO chat_messages (stream_id, platform, username, display_name, message) "
       "VALUES (1, 'kick', 'u', CAST(X'FF41' AS TEXT), CAST(X'6869EDA080' AS TEXT));");
  auto clip = db::get_clip(f.db, 2);
  // Two things are checked: the read succeeded, and it found a row. The message picks its text by
  // the first, since a successful result has no error to show.
  ASSERT_TRUE(clip && *clip) << (clip ? "no clip" : clip.error().message);
  // "\xC3" cut by "(", then "\xE2\x82" cut by the end: one replacement each.
  EXPECT_EQ((*clip)->label, "OK\xEF\xBF\xBD(\xEF\xBF\xBD");

  // This statement goes to the writer that builds JSON straight from columns, so the repair is
  // tested there as well as in get_clip's record above.
  auto st = f.db.prepare(
      "SELECT id, platform, timestamp, username, display_name, message, badges, is_mod, is_sub "
      "FROM chat_messages");
  ASSERT_TRUE(st);
  auto page = db::collect_array_text<model::ChatMessage>(*st);
  ASSERT_TRUE(page) << page.error().message;
  // The last argument turns exceptions off, so a failed parse gives a discarded value that the
  // next line can test. The parser rejects ill-formed UTF-8, so a successful parse also shows that
  // no stored bad byte reached the page.
  auto j = nlohmann::json::parse(*page, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << *page;
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \xBD and A would be read as one escape.
  EXPECT_EQ(j.at(0).at("display_name"),
            "\xEF\xBF\xBD"
            "A");
  // A surrogate's three bytes are three ill-formed parts.
  EXPECT_EQ(j.at(0).at("message"), "hi\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  // hex() answers in plain ASCII, so the comparison sees the stored bytes themselves and the
  // replacement done on reading cannot hide a changed row.
  auto stored = f.db.prepare("SELECT hex(label) FROM clips WHERE id = 2");
  ASSERT_TRUE(stored);
  // A step can fail, or succeed and report that no row is left, so both are checked before the row
  // is read.
  auto more = stored->step();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(stored->row().get<std::string>(0).value_or(""), "4F4BC328E282");
}

// Integers are accepted where a record wants a double, and flags follow the C rule: 2 and -1 are
// both true, not just 1. The clip, keyword rule, spike setting and chat readers are all tried, so
// that the rule holds across the record types.
TEST(RowReading, IntegersWidenToDoublesAndAnyNonZeroIntegerIsTrue) {
  FreshDb f;
  add_stream_and_clip(f.db);
  exec(f.db,
       "UPDATE clips SET starred = 2, start_seconds = 12 WHERE id = 1;"
       "UPDATE clips SET starred = -1 WHERE id = 2;"
       "UPDATE keyword_rules SET enabled = 2, case_sensitive = -1 WHERE pattern = 'LUL';"
       "UPDATE chat_spike_config SET spike_threshold = 3;"
       "INSERT INTO chat_messages (stream_id, platform, username, message, is_mod) VALUES (1, 'kick', 'u', 'm', 2);");
  auto c1 = db::get_clip(f.db, 1);
  ASSERT_TRUE(c1 && *c1);
  EXPECT_TRUE((*c1)->starred);
  EXPECT_EQ((*c1)->start_seconds, 12.0);
  auto c2 = db::get_clip(f.db, 2);
  ASSERT_TRUE(c2 && *c2);
  EXPECT_TRUE((*c2)->starred);
  auto rules = db::list_keyword_rules(f.db);
  ASSERT_TRUE(rules);
  // The rule is looked up by its pattern, so the test does not depend on the order of the list.
  // The check against end() must come before the iterator is used.
  auto lul = std::find_if(rules->begin(), rules->end(), [](const auto& r) { return r.pattern == "LUL"; });
  ASSERT_NE(lul, rules->end());
  EXPECT_TRUE(lul->enabled);
  EXPECT_TRUE(lul->case_sensitive);
  auto spike = db::get_chat_spike_config(f.db);
  ASSERT_TRUE(spike && *spike);
  EXPECT_EQ((*spike)->spike_threshold, 3.0);
  auto chat = db::list_recent_chat_messages(f.db, 1, 10);
  ASSERT_TRUE(chat);
  // front() on an empty vector is undefined, so the count is settled first.
  ASSERT_EQ(chat->size(), 1u);
  EXPECT_TRUE(chat->front().is_mod);
  // The INSERT named neither is_sub nor display_name: the flag reads as false, and the name as
  // absent, not as an empty string.
  EXPECT_FALSE(chat->front().is_sub);
  EXPECT_FALSE(chat->front().display_name.has_value());
}

// Some fields take a default where the strict readers would fail. The stored words are chosen
// against their meaning: 'yes' must read as false and 'no' as true, which shows that the text is
// not interpreted and the field's own default is used.
TEST(RowReading, TheNamedFallbacksReadInsteadOfFailing) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (NULL, 61.5, 'n');"
       "UPDATE transcriber_config SET cloud_diarize = 'yes', cloud_trigger_music = 'no', cloud_keyterms = X'01';"
       "UPDATE analyzer_config SET check_interval_s = 'often';");
  // The note's source column NULL, or missing altogether, reads as "manual".
  for (const char* sql : {"SELECT id, stream_id, timestamp, stream_seconds, label, NULL FROM stream_notes",
                          "SELECT id, stream_id, timestamp, stream_seconds, label FROM stream_notes",
                          "SELECT id, stream_id, timestamp, stream_seconds, label, 42 FROM stream_notes"}) {
    // The three statements differ only in their sixth column, the source: NULL, not selected at
    // all, and the integer 42. All must give a readable note.
    auto st = f.db.prepare(sql);
    ASSERT_TRUE(st);
    auto notes = db::collect_records<model::StreamNote>(*st);
    ASSERT_TRUE(notes) << sql << ": " << notes.error().message;
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ(notes->front().source, "manual") << sql;
    EXPECT_FALSE(notes->front().stream_id.has_value());
  }
  auto tc = db::get_transcriber_config(f.db);
  ASSERT_TRUE(tc && *tc) << (tc ? "none" : tc.error().message);
  EXPECT_FALSE((*tc)->cloud_diarize);
  EXPECT_TRUE((*tc)->cloud_trigger_music);
  EXPECT_EQ((*tc)->cloud_keyterms, "");  // bytes are not a text
  // A column the UPDATE left alone keeps its value, so a fallback in one field does not reset the
  // rest of the row.
  EXPECT_EQ((*tc)->silence_threshold, -55.0);
  // The forgiving family answers none for an unreadable row, the reporting family an error.
  auto ac = db::get_analyzer_config(f.db);
  // The read itself must succeed and hold nothing, although the row exists with 'often' as its
  // interval. Compare the cooldown_s case in the first test, where the same kind of text makes the
  // read fail.
  ASSERT_TRUE(ac);
  EXPECT_FALSE(ac->has_value());
}

// A new database already holds a row for these settings. The extra highlight rule with 99 must not
// displace the first one, whose window is 15, and a table emptied by DELETE must read as none, not
// as an error.
TEST(RowReading, SingleRowSettingsReadTheFirstRowAndNoneWhenEmpty) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO highlight_rules (window_seconds) VALUES (99);"
       "DELETE FROM catch_phrase_config; DELETE FROM chat_analysis_config;");
  auto h = db::get_highlight_rule(f.db);
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->window_seconds, 15);
  auto cp = db::get_catch_phrase_config(f.db);
  ASSERT_TRUE(cp);
  EXPECT_FALSE(cp->has_value());
  auto ca = db::get_chat_analysis_config(f.db);
  ASSERT_TRUE(ca);
  EXPECT_FALSE(ca->has_value());
  auto vc = db::get_voice_command_config(f.db);
  ASSERT_TRUE(vc && *vc);
  EXPECT_TRUE((*vc)->enabled);
  auto an = db::get_analyzer_config(f.db);
  ASSERT_TRUE(an && *an);
  EXPECT_TRUE((*an)->suggestions_enabled);
  EXPECT_FALSE((*an)->toxic_detection_enabled);
}

TEST(RowReading, SmallRowShapes) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO streams (id) VALUES (1);"
       "INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (1, 5, 'b'), (1, 2.5, 'a');"
       "INSERT INTO chat_messages (stream_id, platform, username, message) VALUES (1, 'twitch', 'u1', 'hi');");
  auto st = f.db.prepare("SELECT stream_seconds, label FROM stream_notes WHERE stream_id = ?1 ORDER BY stream_seconds");
  // Parameters count from 1, matching ?1 in the SQL, while columns are read from 0. The value has
  // to be bound before the rows are collected.
  ASSERT_TRUE(st && st->bind(1, 1));
  auto marks = db::collect_records<model::NoteMark>(*st);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 2u);
  // The notes were stored as 5 then 2.5, so ordering by seconds puts 'a' first and 'b' second. The
  // query by id further down gives the opposite order, with 'a' as id 2.
  EXPECT_EQ((*marks)[0].stream_seconds, 2.5);
  EXPECT_EQ((*marks)[1].label, "b");

  auto pairs_st = f.db.prepare("SELECT id, label FROM stream_notes ORDER BY id");
  ASSERT_TRUE(pairs_st);
  auto pairs = db::collect_records<model::IdText>(*pairs_st);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at(1).id, 2);
  EXPECT_EQ(pairs->at(1).text, "a");

  auto lines_st = f.db.prepare("SELECT username, message FROM chat_messages");
  ASSERT_TRUE(lines_st);
  auto lines = db::collect_records<model::ChatLine>(*lines_st);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->at(0).username, "u1");

  auto strings_st = f.db.prepare("SELECT key FROM config WHERE key LIKE 'backup_%' ORDER BY key");
  ASSERT_TRUE(strings_st);
  auto strings = db::collect_strings(*strings_st);
  ASSERT_TRUE(strings);
  // This pins the keys that a new database starts with: another config key beginning with
  // "backup_" has to be added here, in sorted place.
  EXPECT_EQ(*strings, (std::vector<std::string>{"backup_byo_retention", "backup_cloud_enabled", "backup_enabled",
                                                "backup_local_retention"}));
  auto bad_st = f.db.prepare("SELECT 1");
  ASSERT_TRUE(bad_st);
  // The one column is the integer 1, and a list of strings must refuse it instead of turning it
  // into "1".
  EXPECT_FALSE(db::collect_strings(*bad_st));
}

// ---------------------------------------------------------------------------
// Pages written from the columns: the same bytes as the records' JSON text.

// Clips and chat lines with the values the writers could get wrong: every
// optional absent and present, texts with escapes, repeated and multi-byte
// characters, doubles of every form and integers at the edges.
constexpr const char* kPageRows =
    "INSERT INTO streams (id) VALUES (1), (2);"
    "INSERT INTO clips (id, stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
    "metadata, status, starred, ai_verdict, ai_reasoning, ai_title, ai_description, ai_trim_start, ai_trim_end, "
    "cloud_url, cloud_encoding, subtitle_path, cloud_subtitle_url) VALUES "
    "(1, 1, '/rec/a.mkv', NULL, 0, 0.1, 'keyword', NULL, NULL, 'pending', 0, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL),"
    "(2, NULL, 'C:\\rec\\\"b\".mkv', '/c/2.mkv', -0.0, 1e300, 'manual', 'tab\there' || char(10) || char(1) || "
    "char(127), '{\"reason\":\"hype\"}', 'approved', 7, 'keep', 'caf\xC3\xA9 \xF0\x9F\x98\x80', 'POG \"moment\"', "
    "'a long description of the moment that spans many runs of plain bytes', 5e-324, 123456789.125, "
    "'https://x/y?a=1&b=2', 'h264', '/s/2.srt', 'https://x/2.srt'),"
    "(3, 2, '/rec/c.mkv', '/c/3.mkv', 12, 9007199254740993, 'chat_spike', '', '', '', 1, '', '', '', '', 0, -1.5, "
    "'', '', '', '');"
    "INSERT INTO chat_messages (id, stream_id, platform, timestamp, username, display_name, message, badges, is_mod, "
    "is_sub) VALUES "
    "(1, 1, 'twitch', '2024-05-01 20:15:07', 'u1', NULL, 'hi', NULL, 0, 0),"
    "(2, 1, 'kick', '2024-05-01 20:15:08', 'u\"2', 'D\xC3\xA9j\xC3\xA0', 'a\\b' || char(13) || char(31) || ' "
    "\xE2\x80\xA8 done', 'subscriber/12,moderator/1', 2, -1),"
    "(3, 2, 'youtube', '2024-05-01 20:15:09', 'u3', '', '', '', 1, 1),"
    "(9223372036854775807, NULL, 'tiktok', '', '', NULL, 'the last one', NULL, 0, 1);"
    "INSERT INTO stream_notes (id, stream_id, stream_seconds, label) VALUES (1, 1, 61.5, 'n \"1\"');";

// A page's statement written straight from its columns, as the list answers write it.
Result<std::string> clips_text(db::Db& conn, std::int64_t limit, std::int64_t offset,
                               std::optional<std::int64_t> stream_id) {
  // Takes the same arguments as list_clips, so a test can ask both for the same page and compare
  // them.
  auto st = db::clips_statement(conn, limit, offset, stream_id);
  if (!st) return fail(st.error());
  return db::collect_array_text<model::Clip>(*st);
}

// The chat counterpart of clips_text, to be compared with list_chat_history under the same filter.
Result<std::string> chat_text(db::Db& conn, const db::ChatHistoryFilter& filter) {
  auto st = db::chat_history_statement(conn, filter);
  if (!st) return fail(st.error());
  return db::collect_array_text<model::ChatMessage>(*st);
}

// Builds each page twice, once through records and once straight from the columns, and compares
// bytes. Field order, escapes, number forms and nulls therefore all have to agree, not just the
// parsed meaning.
TEST(RowText, PagesWrittenFromTheColumnsAreTheRecordsText) {
  FreshDb f;
  exec(f.db, kPageRows);
  // The pages tried are: everything, a negative limit with the first row skipped, one row of
  // stream 2, the rows of stream 1, and an offset of 10, which lies past the three stored clips
  // and gives an empty page.
  struct ClipPage {
    std::int64_t limit, offset;
    std::optional<std::int64_t> stream;
  };
  for (const ClipPage& p : {ClipPage{50, 0, std::nullopt}, ClipPage{-1, 1, std::nullopt}, ClipPage{1, 0, 2},
                            ClipPage{50, 0, 1}, ClipPage{50, 10, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << "clips limit " << p.limit << " offset " << p.offset);
    auto records = db::list_clips(f.db, p.limit, p.offset, p.stream);
    auto text = clips_text(f.db, p.limit, p.offset, p.stream);
    ASSERT_TRUE(records && text);
    EXPECT_EQ(*text, model::serialize_clips(*records));
  }
  auto all_clips = clips_text(f.db, 50, 0, std::nullopt);
  ASSERT_TRUE(all_clips);
  EXPECT_NE(all_clips->find("\"label\":\"tab\\there\\n\\u0001\x7f\""), std::string::npos) << *all_clips;
  // Clip 1's end is written in its short form, without the digits that 0.1 picks up when a double
  // is printed at full length.
  EXPECT_NE(all_clips->find("\"end_seconds\":0.1,"), std::string::npos);

  db::ChatHistoryFilter everything;
  db::ChatHistoryFilter kick;
  kick.platform = "kick";
  db::ChatHistoryFilter searched;
  // These three bytes are U+2028, the line separator, which occurs in the message of the kick row.
  // The search text and the page are thus both tested with a multi-byte character.
  searched.search = "\xE2\x80\xA8";
  searched.limit = 1;
  db::ChatHistoryFilter none;
  // No message belongs to stream 99, so this filter gives the empty page that is checked again
  // below.
  none.stream_id = 99;
  for (const auto* filter : {&everything, &kick, &searched, &none}) {
    auto records = db::list_chat_history(f.db, *filter);
    auto text = chat_text(f.db, *filter);
    ASSERT_TRUE(records && text);
    EXPECT_EQ(*text, model::record_array_text(*records));
  }
  auto none_text = chat_text(f.db, none);
  ASSERT_TRUE(none_text);
  // An empty page is still a JSON array, not an empty string or null.
  EXPECT_EQ(*none_text, "[]");

  // A record with a defaulted field goes through its reader: NULL keeps "manual".
  auto st = f.db.prepare("SELECT id, stream_id, timestamp, stream_seconds, label, NULL FROM stream_notes");
  ASSERT_TRUE(st);
  auto notes = db::collect_array_text<model::StreamNote>(*st);
  ASSERT_TRUE(notes);
  // The search text ends with the closing brace, so it also fixes source as the last field of the
  // note.
  EXPECT_NE(notes->find("\"label\":\"n \\\"1\\\"\",\"source\":\"manual\"}"), std::string::npos) << *notes;
}

// The two ways of building a page must fail on the same data with the same message, so a caller
// cannot tell which one answered. The cases cover required and optional texts, flags and doubles.
TEST(RowText, ABadColumnFailsThePageWithTheRecordReadersError) {
  struct Case {
    const char* name;
    const char* setup;
  };
  const Case cases[] = {
      {"text in a boolean", "UPDATE clips SET starred = 'yes' WHERE id = 2"},
      {"text in a double", "UPDATE clips SET end_seconds = 'abc' WHERE id = 3"},
      {"a blob in an optional text", "UPDATE clips SET ai_title = X'00' WHERE id = 1"},
      {"a real in a boolean", "UPDATE clips SET starred = 0.5 WHERE id = 3"},
      {"chat: NULL in a required text", "UPDATE chat_messages SET message = NULL WHERE id = 3"},
      {"chat: text in a flag", "UPDATE chat_messages SET is_sub = 'no' WHERE id = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDb f;
    exec(f.db, kPageRows);
    // NOT NULL stands in the way of a NULL message: the table is rebuilt without it.
    if (std::string_view(c.name).starts_with("chat: NULL"))
      exec(f.db,
           "CREATE TABLE loose AS SELECT * FROM chat_messages; DROP TABLE chat_messages;"
           "ALTER TABLE loose RENAME TO chat_messages;");
    // This must follow the rebuild above: on the original table the NOT NULL rule would refuse the
    // update that sets the message to NULL.
    exec(f.db, c.setup);
    // Clips and chat are both read in every case, though a case damages one of them. The undamaged
    // table must then succeed both ways.
    auto records = db::list_clips(f.db, 50, 0, std::nullopt);
    auto text = clips_text(f.db, 50, 0, std::nullopt);
    // Agreement on success comes first, because it is what makes reading the second error valid
    // once the first is known to have failed.
    ASSERT_EQ(records.has_value(), text.has_value());
    if (!records) {
      EXPECT_EQ(text.error().message, records.error().message);
    }
    auto chat = db::list_chat_history(f.db, {});
    auto chat_page = chat_text(f.db, {});
    ASSERT_EQ(chat.has_value(), chat_page.has_value());
    if (!chat) {
      EXPECT_EQ(chat_page.error().message, chat.error().message);
    }
    // Without this, a setup that changed nothing would pass, since two good pages also agree.
    EXPECT_FALSE(records && chat) << "the case stored no bad value";
  }
}

// Text that is not UTF-8 fails no page: the page written from the columns
// and the records' text both hold U+FFFD in its place.
TEST(RowText, TextThatIsNotUtf8IsRepairedAlikeInPagesAndRecords) {
  // Three ways of being ill-formed: C3 followed by "(", which cannot continue it; E2 82 cut off by
  // the end of the text; and FF, which occurs nowhere in UTF-8. The first must read as U+FFFD and
  // "(", the second as "a" and U+FFFD, the third as U+FFFD alone.
  const char* setups[] = {
      "UPDATE clips SET label = CAST(X'C328' AS TEXT) WHERE id = 2",
      "UPDATE clips SET ai_reasoning = CAST(X'61E282' AS TEXT) WHERE id = 1",
      "UPDATE chat_messages SET badges = CAST(X'FF' AS TEXT) WHERE id = 2",
  };
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    FreshDb f;
    exec(f.db, kPageRows);
    exec(f.db, setup);
    auto records = db::list_clips(f.db, 50, 0, std::nullopt);
    auto text = clips_text(f.db, 50, 0, std::nullopt);
    // Unlike a wrong storage class, ill-formed text must leave both ways of reading successful.
    ASSERT_TRUE(records && text);
    EXPECT_EQ(*text, model::record_array_text(*records));
    auto chat = db::list_chat_history(f.db, {});
    auto chat_page = chat_text(f.db, {});
    ASSERT_TRUE(chat && chat_page);
    EXPECT_EQ(*chat_page, model::record_array_text(*chat));
    // A setup damages either a clip or a chat message, so the two pages are joined and searched
    // once. This shows that a replacement took place, which equal texts alone would not prove.
    EXPECT_NE((*text + *chat_page).find("\xEF\xBF\xBD"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorel::test
