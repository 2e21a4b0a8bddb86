// Creating, upgrading and reopening vantorel.db; connections and locks.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "db/busy_wait.hpp"
#include "db/clips.hpp"
#include "db/reels.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using db::Db;

// Collects column 0 of each row that the query gives. A failed query is recorded as a test failure
// and gives an empty list, so the caller goes on and its own comparison fails too. It uses EXPECT
// and not ASSERT because gtest's fatal assertions work only in functions that return void.
std::vector<std::string> names(Db& db, const std::string& sql) {
  auto rows = db.query(sql, [](const db::Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  return rows ? *rows : std::vector<std::string>{};
}

std::vector<std::string> columns_of(Db& db, const std::string& table) {
  return names(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Every row of every table as text, to compare two states of a file.
std::string dump_all(Db& db) {
  // The text is compared for equality, so everything that could vary between two equal databases
  // has to be pinned: tables come by name and rows by rowid. The tables SQLite keeps for itself
  // are left out, so a change in sqlite_sequence alone doesn't show.
  std::string out;
  for (const auto& table : names(db,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "ORDER BY name")) {
    out += "## " + table + "\n";
    // Without an ORDER BY SQLite may give the rows in whatever order suits its plan, and two equal
    // tables could then differ in the dump.
    auto st = db.prepare("SELECT * FROM " + table + " ORDER BY rowid");
    EXPECT_TRUE(st);
    for (;;) {
      // step() gives true while there is a row to read and false after the last one.
      auto more = st->step();
      if (!more || !*more) break;
      auto row = st->row();
      for (int i = 0; i < row.column_count(); ++i) {
        // A null is spelled out so that it differs from an empty text: null gives "NULL|", an
        // empty text gives just "|".
        out += row.is_null(i) ? std::string("NULL") : std::string(row.raw_text(i));
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// The expected layout, by table, with the columns in the order they are declared. Two tests read
// it: the one for a new file compares the lists exactly, the one for an upgraded file ignores the
// order. A new column must therefore be put in its declared position here, and a new table also
// changes the two counts of 34 in the first test.
const std::map<std::string, std::vector<std::string>> kExpectedColumns = {
    {"streams", {"id", "started_at", "ended_at", "title", "game", "mode"}},
    {"clips",
     {"id",
      "stream_id",
      "created_at",
      "recording_path",
      "clip_path",
      "start_seconds",
      "end_seconds",
      "trigger_type",
      "label",
      "exported",
      "status",
      "deleted_at",
      "starred",
      "metadata",
      "ai_verdict",
      "ai_reasoning",
      "ai_title",
      "ai_description",
      "ai_trim_start",
      "ai_trim_end",
      "cloud_url",
      "cloud_encoding",
      "subtitle_path",
      "cloud_subtitle_url",
      "cloud_deleted_at"}},
    {"chat_messages",
     {"id", "stream_id", "platform", "timestamp", "username", "display_name", "message", "badges", "is_mod", "is_sub"}},
    {"viewer_snapshots", {"id", "stream_id", "timestamp", "platform", "viewer_count"}},
    {"stream_notes", {"id", "stream_id", "timestamp", "stream_seconds", "label", "source"}},
    {"keyword_rules", {"id", "pattern", "case_sensitive", "min_count", "window_seconds", "source", "enabled"}},
    {"event_rules", {"id", "event_type", "min_amount", "enabled", "clip_pre_s", "clip_post_s"}},
    {"audio_rules",
     {"id", "input_name", "spike_threshold", "min_energy", "baseline_window_s", "cooldown_s", "enabled", "clip_pre_s",
      "clip_post_s"}},
    {"chat_analysis_config",
     {"id", "window_seconds", "emote_threshold", "hype_trigger_threshold", "cooldown_s", "spam_similarity_threshold",
      "enabled", "clip_pre_s", "clip_post_s"}},
    {"transcriber_config",
     {"id",
      "enabled",
      "chunk_seconds",
      "silence_threshold",
      "audio_source",
      "stt_backend",
      "language",
      "whisper_model",
      "compute_device",
      "cloud_audio_events",
      "cloud_diarize",
      "cloud_num_speakers",
      "cloud_keyterms",
      "cloud_entity_detection",
      "cloud_word_timestamps",
      "cloud_subtitle_format",
      "cloud_trigger_applause",
      "cloud_trigger_laughter",
      "cloud_trigger_cheering",
      "cloud_trigger_music"}},
    {"chat_spike_config",
     {"id", "spike_threshold", "baseline_window_s", "cooldown_s", "min_baseline_messages", "enabled", "clip_pre_s",
      "clip_post_s"}},
    {"highlight_rules", {"id", "window_seconds", "cooldown_seconds", "enabled", "clip_pre_s", "clip_post_s"}},
    {"transcriptions",
     {"id", "stream_id", "start_time", "end_time", "text", "confidence", "rms_db", "peak_db", "crest_factor",
      "audio_events_json", "speaker_id", "entities_json", "subtitle_content", "words_json"}},
    {"config", {"key", "value", "updated_at"}},
    {"secrets", {"key", "ciphertext", "nonce", "updated_at"}},
    {"events",
     {"id", "stream_id", "platform", "event_type", "username", "display_name", "amount", "sub_plan", "message",
      "shouted_out", "created_at", "shouted_out_by"}},
    {"stream_summaries",
     {"id", "stream_id", "provider", "model", "prompt_tokens", "completion_tokens", "raw_response", "created_at"}},
    {"shoutout_detection_config", {"id", "enabled", "batch_interval_s", "lookback_window_s"}},
    {"catch_phrases", {"id", "phrase", "enabled"}},
    {"catch_phrase_config", {"id", "enabled", "check_interval_s", "lookback_window_s"}},
    {"analyzer_config",
     {"id", "enabled", "check_interval_s", "lookback_window_s", "auto_notes_enabled", "catch_phrases_enabled",
      "shoutout_enabled", "toxic_detection_enabled", "suggestions_enabled", "question_detection_enabled"}},
    {"voice_commands", {"id", "phrase", "action", "enabled"}},
    {"voice_command_config", {"id", "enabled"}},
    {"clip_merge_suggestions",
     {"id", "stream_id", "clip_ids", "suggested_start", "suggested_end", "title", "reasoning", "status", "created_at"}},
    {"highlight_reels", {"id", "stream_id", "clip_order", "total_duration", "raw_response", "created_at"}},
    {"performance_tips",
     {"id", "generated_at", "raw_response", "provider", "model", "prompt_tokens", "completion_tokens", "stream_id"}},
    {"chat_sentiment", {"id", "stream_id", "timestamp", "score", "sample_size", "source", "mood"}},
    {"ai_credit_log", {"id", "created_at", "feature", "provider", "model", "prompt_tokens", "completion_tokens"}},
    {"social_reels",
     {"id",
      "clip_id",
      "created_at",
      "updated_at",
      "trim_start",
      "trim_end",
      "aspect_ratio",
      "layout_preset",
      "crop_x",
      "crop_y",
      "crop_w",
      "crop_h",
      "bottom_slot",
      "bottom_crop_x",
      "bottom_crop_y",
      "bottom_crop_w",
      "bottom_crop_h",
      "bottom_color",
      "split_ratio",
      "subtitles_enabled",
      "subtitle_style_json",
      "subtitle_edits_json",
      "sub2_x",
      "sub2_y",
      "censor_enabled",
      "censor_words_json",
      "title",
      "description",
      "output_path",
      "output_resolution",
      "render_status",
      "render_error",
      "render_started_at",
      "render_completed_at",
      "deleted_at",
      "cuts_json",
      "ready_for_render",
      "cloud_url",
      "generated_content_json",
      "cloud_deleted_at"}},
    {"social_accounts",
     {"id", "platform", "username", "platform_user_id", "access_token_enc", "access_token_nonce", "refresh_token_enc",
      "refresh_token_nonce", "token_expires_at", "scopes", "created_at", "updated_at"}},
    {"social_posts",
     {"id", "reel_id", "platform", "platform_post_id", "platform_url", "title", "description", "hashtags_json",
      "visibility", "status", "error", "progress", "published_at", "created_at", "scheduled_at", "scheduled_status",
      "thumbnail_time", "platform_steps"}},
    {"backup_log", {"filename", "cloud_synced", "created_at", "manual", "cloud_deleted_at"}},
    {"chat_velocity", {"id", "stream_id", "timestamp", "messages_per_sec", "unique_chatters"}},
    {"stream_topics", {"id", "stream_id", "start_ms", "end_ms", "label", "description"}},
};

// Holds just the indexes that are created by name. Those SQLite makes by itself for UNIQUE and
// PRIMARY KEY constraints are called sqlite_autoindex_..., and the queries that compare with this
// set filter them out.
const std::set<std::string> kExpectedIndexes = {
    "idx_social_reels_clip",     "idx_social_accounts_platform",
    "idx_social_posts_reel",     "idx_chat_platform",
    "idx_chat_username",         "idx_chat_stream",
    "idx_clips_active",          "idx_clips_stream",
    "idx_events_stream",         "idx_events_created",
    "idx_transcriptions_stream", "idx_snapshots_stream_ts",
    "idx_sentiment_stream",      "idx_velocity_stream",
    "idx_topics_stream",         "idx_notes_stream",
    "idx_chat_timestamp",        "idx_snapshots_timestamp",
    "idx_transcriptions_start",  "idx_clips_unreviewed",
};

// The check works in both directions. Each expected table must have exactly its columns, and a
// missing one would give an empty list and fail. As the file and the map both hold 34 tables,
// there is then no room for one that isn't in the map.
TEST(FreshDatabase, HoldsEveryTableColumnAndIndexAndNothingElse) {
  FreshDb f;
  auto tables = names(f.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(tables.size(), 34u);
  for (const auto& [table, cols] : kExpectedColumns) EXPECT_EQ(columns_of(f.db, table), cols) << table;
  EXPECT_EQ(kExpectedColumns.size(), 34u);

  auto indexes = names(f.db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), kExpectedIndexes);
  EXPECT_EQ(indexes.size(), 20u);
  // Views and triggers are neither tables nor indexes, so the counts above would miss them.
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);
  // The column is called unique, which is an SQL keyword, hence the quotes. It is 1 for an index
  // that refuses duplicates.
  EXPECT_EQ(scalar(f.db,
                   "SELECT \"unique\" FROM pragma_index_list('social_accounts') "
                   "WHERE name = 'idx_social_accounts_platform'"),
            1);
  // The descending id of the newest-first indexes.
  EXPECT_EQ(scalar(f.db, "SELECT \"desc\" FROM pragma_index_xinfo('idx_clips_active') WHERE name = 'id'"), 1);
}

// WAL mode is stored in the file, so one connection is enough to see it. Foreign key enforcement
// is a setting of each connection, and SQLite normally starts with it off, so a connection that
// forgot to turn it on would accept broken references while the others refused them. That is why
// all three kinds of connection are asked.
TEST(FreshDatabase, IsInWalModeAndEveryConnectionEnforcesReferences) {
  FreshDb f;
  auto work = must(db::open_db(f.path));
  EXPECT_EQ(text_of(work, "PRAGMA journal_mode"), "wal");
  auto ro = must(db::open_db_readonly(f.path));
  for (Db* c : {&f.db, &work, &ro}) EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  // Both wait for locks by the process's bounds (5000 ms outside a restore;
  // busy_wait_test.cpp), and keep the log they leave under 64 MiB.
  EXPECT_EQ(db::busy_waits().timeout, std::chrono::milliseconds(5000));
  // 64 << 20 is 67108864 bytes. This limit too belongs to the connection and not to the file, so
  // it is read from both writing connections.
  EXPECT_EQ(scalar(work, "PRAGMA journal_size_limit"), 64 << 20);
  EXPECT_EQ(scalar(f.db, "PRAGMA journal_size_limit"), 64 << 20);

  // Builds a chain in which each row is the parent of the next: stream, clip, reel, post. Deleting
  // any of the first three would leave a child without its parent.
  exec(f.db, "INSERT INTO streams (id) VALUES (1)");
  exec(f.db,
       "INSERT INTO clips (id, stream_id, recording_path, start_seconds, end_seconds, trigger_type) "
       "VALUES (1, 1, '/r', 0, 1, 'manual')");
  exec(f.db, "INSERT INTO social_reels (id, clip_id) VALUES (1, 1)");
  exec(f.db, "INSERT INTO social_posts (reel_id, platform) VALUES (1, 'youtube')");
  // The three deletes must be refused and not cascade; the last statement names stream 99, which
  // doesn't exist. They run on another connection than the one that inserted the rows. As each one
  // fails, the chain is still whole for the next.
  for (const char* sql :
       {"DELETE FROM streams WHERE id = 1", "DELETE FROM clips WHERE id = 1", "DELETE FROM social_reels WHERE id = 1",
        "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type) "
        "VALUES (99, '/r', 0, 1, 'manual')"}) {
    auto st = work.exec_batch(sql);
    ASSERT_FALSE(st) << sql;
    // The message is checked as well, so that a failure for another reason, such as a lock or a
    // wrong column name, doesn't pass for an enforced reference.
    EXPECT_NE(st.error().message.find("FOREIGN KEY constraint failed"), std::string::npos) << st.error().message;
  }
  // A read-only connection refuses writes.
  EXPECT_FALSE(ro.exec_batch("INSERT INTO streams DEFAULT VALUES"));
}

// Counts come first, then the contents of the tables where the values matter. Changing a default,
// or adding one, means changing both the count and the text here.
TEST(FreshDatabase, HoldsTheSeedRows) {
  FreshDb f;
  const std::pair<const char*, int> counts[] = {
      {"keyword_rules", 8},        {"event_rules", 5},
      {"voice_commands", 5},       {"catch_phrases", 2},
      {"audio_rules", 1},          {"chat_analysis_config", 1},
      {"transcriber_config", 1},   {"highlight_rules", 1},
      {"chat_spike_config", 1},    {"shoutout_detection_config", 1},
      {"catch_phrase_config", 1},  {"analyzer_config", 1},
      {"voice_command_config", 1}, {"config", 21},
  };
  for (auto [table, n] : counts) EXPECT_EQ(count_rows(f.db, table), n) << table;

  // Flattens the table into one string, so that one comparison covers values, order and number of
  // rows. The inner SELECT puts the rows in id order. The last two digits are case_sensitive and
  // enabled side by side: "clip that:1:10:voice:01" is min_count 1, window 10, source voice, not
  // case sensitive, enabled.
  EXPECT_EQ(text_of(f.db,
                    "SELECT group_concat(pattern || ':' || min_count || ':' || window_seconds || ':' || source "
                    "|| ':' || case_sensitive || enabled, ',') FROM (SELECT * FROM keyword_rules ORDER BY id)"),
            "CLIP IT:3:10:both:01,CLIP:5:10:both:01,POG:5:10:both:01,POGGERS:5:10:both:01,LUL:5:10:both:01,"
            "OMEGALUL:5:10:both:01,KEKW:5:10:both:01,clip that:1:10:voice:01");
  // Each entry is type, minimum amount, then the lengths before and after: "raid:50:15:20" is a
  // raid with min_amount 50, clip_pre_s 15 and clip_post_s 20.
  EXPECT_EQ(text_of(f.db,
                    "SELECT group_concat(event_type || ':' || min_amount || ':' || clip_pre_s || ':' || "
                    "clip_post_s, ',') FROM (SELECT * FROM event_rules ORDER BY id)"),
            "gift_sub_bomb:5:15:20,bits:500:15:20,raid:50:15:20,highlight:1:15:20,first_message:1:15:20");
  EXPECT_EQ(
      text_of(f.db,
              "SELECT group_concat(phrase || ':' || action, ',') FROM (SELECT * FROM voice_commands ORDER BY id)"),
      "clip that:clip,clip it:clip,save that:clip,mark this:note,note this:note");
  // Each of these settings tables holds a single row with id 1. It must be UNION ALL: the first
  // three rows are all 1:0, and a plain UNION would merge them into one. Only the voice commands
  // start enabled.
  EXPECT_EQ(text_of(f.db,
                    "SELECT group_concat(id || ':' || enabled, ',') FROM ("
                    "SELECT id, enabled FROM shoutout_detection_config UNION ALL "
                    "SELECT id, enabled FROM catch_phrase_config UNION ALL "
                    "SELECT id, enabled FROM analyzer_config UNION ALL "
                    "SELECT id, enabled FROM voice_command_config)"),
            "1:0,1:0,1:0,1:1");

  // Read through the settings function and not by SQL, so the test covers that path too. Values
  // are text whatever they stand for, so "0.4" and "true" are compared as strings.
  auto config = db::get_all_config(f.db);
  ASSERT_TRUE(config);
  const std::map<std::string, std::string> expected = {
      {"cloud_upload_enabled", "false"}, {"backup_enabled", "true"},
      {"backup_cloud_enabled", "false"}, {"backup_local_retention", "7"},
      {"backup_byo_retention", "60"},    {"keyword_clip_pre_s", "10"},
      {"keyword_clip_post_s", "10"},     {"catchphrase_clip_pre_s", "10"},
      {"catchphrase_clip_post_s", "5"},  {"vocalspike_clip_pre_s", "15"},
      {"vocalspike_clip_post_s", "10"},  {"voicecommand_clip_pre_s", "10"},
      {"voicecommand_clip_post_s", "5"}, {"ai_clip_enabled", "true"},
      {"ai_clip_interval_s", "120"},     {"ai_clip_confidence_threshold", "0.4"},
      {"ai_clip_cooldown_s", "60"},      {"ai_clip_max_duration_s", "120"},
      {"ai_clip_lookback_s", "60"},      {"ai_clip_pre_s", "10"},
      {"ai_clip_post_s", "10"},
  };
  // Comparing whole maps fails on an extra key as well as on a missing or changed one.
  EXPECT_EQ(*config, expected);
}

// Each insert names just the columns it has to and leaves the rest to the table's DEFAULT clauses.
// The reel is then read through its record type, which also shows that the defaults can be read
// back as the types the program uses.
TEST(FreshDatabase, NewRowsTakeTheDeclaredDefaults) {
  FreshDb f;
  // With stream_id left out no stream is needed, since SQLite doesn't check a null reference. The
  // reel and the post do need their parents, so the inserts must come in this order.
  exec(f.db,
       "INSERT INTO clips (id, recording_path, start_seconds, end_seconds, trigger_type) "
       "VALUES (1, '/r', 0, 1, 'api')");
  exec(f.db, "INSERT INTO social_reels (id, clip_id) VALUES (1, 1)");
  exec(f.db, "INSERT INTO social_posts (id, reel_id, platform) VALUES (1, 1, 'youtube')");
  auto reel = db::get_social_reel(f.db, 1);
  // There are two layers: the outer result is false when the query failed, the inner one is empty
  // when there is no such row. Both must be tested before the double dereference below.
  ASSERT_TRUE(reel && *reel) << (reel ? "no row" : reel.error().message);
  const auto& r = **reel;
  // The style is compared as text, character for character, so even a different key order or an
  // added space in the default fails. The two raw literals join into one string.
  EXPECT_EQ(r.subtitle_style_json,
            R"({"font":"Bangers","font_size":72,"color":"#FFFFFF","outline_color":"#000000","outline_width":4,)"
            R"("karaoke":true,"karaoke_color":"#FFD700","sub_y":0.85,"words_per_line":5})");
  EXPECT_EQ(r.aspect_ratio, "9:16");
  EXPECT_EQ(r.layout_preset, "full");
  EXPECT_EQ(r.bottom_slot, "cam_crop");
  // Exact comparison works for these fractions because the column default and the literal here are
  // the same decimal number and round to the same double.
  EXPECT_EQ(r.split_ratio, 0.6);
  EXPECT_EQ(r.sub2_x, 0.5);
  EXPECT_EQ(r.sub2_y, 0.95);
  EXPECT_EQ(r.output_resolution, "1080");
  EXPECT_EQ(r.render_status, "draft");
  EXPECT_FALSE(r.ready_for_render);
  EXPECT_TRUE(r.censor_enabled);
  EXPECT_TRUE(r.subtitles_enabled);
  // "0.0" and not "0" shows that progress is held as a real number; an integer zero would be
  // printed without the point.
  EXPECT_EQ(text_of(f.db, "SELECT visibility || ':' || status || ':' || progress FROM social_posts"),
            "public:pending:0.0");
  EXPECT_EQ(text_of(f.db, "SELECT status || ':' || starred || ':' || exported FROM clips"), "pending:0:0");
  // Creation times are SQLite UTC text.
  EXPECT_EQ(scalar(f.db,
                   "SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                   "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM clips"),
            1);
}

// The rows are chosen to sit close to what a start repairs without needing it: a pending clip that
// has no file yet, transcription times that are integers already, and a default rule that the user
// edited. A repair or a seed that reached too far would change the dump.
TEST(Reopen, ASecondStartChangesNoRows) {
  FreshDb f;
  exec(f.db,
       "INSERT INTO streams (id, mode) VALUES (1, 'streaming');"
       "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
       "VALUES (1, '/r', NULL, 0, 1, 'keyword', 'pending');"
       "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (1, 1000, 2000, 'hi');"
       "UPDATE keyword_rules SET min_count = 7 WHERE pattern = 'LUL';");
  std::string before = dump_all(f.db);
  {
    // Captures only what the second start logs. The recovery messages contain the word "stale", so
    // none of them means that no reset was reported.
    LogCapture logs;
    // The first connection stays open, so this start also has to work beside another user of the
    // file.
    auto again = must(db::init_database(f.path));
    EXPECT_EQ(dump_all(again), before);
    EXPECT_EQ(logs.count("stale"), 0u) << logs.dump();
  }
}

TEST(Reopen, AnInFlightPostWhoseStepsHoldAnUnansweredTextFailsWithThatText) {
  FreshDb f;
  // Posts 1 to 4 are in four different in-flight states, each with another kind of platform_steps:
  // with the text, JSON without it, not JSON at all, and null. Post 3 matters most, as SQLite's
  // JSON functions raise an error on malformed input, which would stop the statement for the other
  // posts too. Post 5 had already failed, so its own error must survive even though its steps hold
  // a text.
  exec(f.db,
       "INSERT INTO streams (id, mode) VALUES (1, 'streaming');"
       "INSERT INTO clips (id, stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
       "VALUES (1, 1, '/r', '/c', 0, 1, 'keyword', 'approved');"
       "INSERT INTO social_reels (id, clip_id) VALUES (1, 1);"
       "INSERT INTO social_posts (id, reel_id, platform, status, platform_steps) VALUES "
       "(1, 1, 'twitter', 'posting', '{\"media_id\":\"9\",\"unanswered\":\"the platform may have it\"}'),"
       "(2, 1, 'twitter', 'finalizing', '{\"media_id\":\"9\"}'),"
       "(3, 1, 'youtube', 'uploading', 'not json'),"
       "(4, 1, 'tiktok', 'processing', NULL),"
       "(5, 1, 'twitter', 'failed', '{\"unanswered\":\"left as it is\"}');"
       "UPDATE social_posts SET error = 'quota' WHERE id = 5;");
  auto again = must(db::init_database(f.path));
  // Only post 1 takes its error from the steps; 2, 3 and 4 fall back to the fixed text, and 5
  // keeps "quota". A null error would turn the whole joined entry into null, and group_concat
  // skips nulls, so a post without an error would be missing from the string and fail the
  // comparison.
  EXPECT_EQ(text_of(again,
                    "SELECT group_concat(id || ':' || status || ':' || error, ',') "
                    "FROM (SELECT * FROM social_posts ORDER BY id)"),
            "1:failed:the platform may have it,2:failed:interrupted by restart,3:failed:interrupted by restart,"
            "4:failed:interrupted by restart,5:failed:quota");
}

// Two kinds of defaults behave differently at a restart. Keyword rules, catch phrases and voice
// commands are a list the user owns, so a deleted one stays away. Config keys, event rules and the
// settings rows are filled in again when missing. In both kinds an existing row keeps the user's
// value.
TEST(Reopen, ADeletedRuleSeedStaysDeletedAndAnEditedOneKeepsItsValue) {
  FreshDb f;
  // For most kinds there is one deletion and one edit. The added KEKW rule for chat stands beside
  // the default KEKW for both sources, so two rules may share a pattern.
  exec(f.db,
       "DELETE FROM keyword_rules WHERE pattern = 'POG';"
       "DELETE FROM catch_phrases WHERE phrase = 'not today bitch';"
       "UPDATE keyword_rules SET min_count = 2 WHERE pattern = 'CLIP' AND source = 'both';"
       "UPDATE config SET value = 'false' WHERE key = 'backup_enabled';"
       "DELETE FROM config WHERE key = 'ai_clip_pre_s';"
       "DELETE FROM voice_commands WHERE phrase = 'mark this';"
       "UPDATE voice_commands SET action = 'note' WHERE phrase = 'clip it';"
       "DELETE FROM event_rules WHERE event_type = 'bits';"
       "UPDATE event_rules SET min_amount = 3 WHERE event_type = 'raid';"
       "DELETE FROM analyzer_config;"
       "UPDATE catch_phrase_config SET enabled = 1;"
       "INSERT INTO keyword_rules (pattern, source) VALUES ('KEKW', 'chat');");
  auto again = must(db::init_database(f.path));
  // Default keyword rules and catch phrases come once, with their table.
  EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM keyword_rules WHERE pattern = 'POG'"), 0);
  EXPECT_EQ(scalar(again, "SELECT min_count FROM keyword_rules WHERE pattern = 'CLIP' AND source = 'both'"), 2);
  EXPECT_EQ(count_rows(again, "keyword_rules"), 8);  // the user's chat KEKW in place of POG
  EXPECT_EQ(text_of(again, "SELECT group_concat(phrase) FROM catch_phrases"), "go to sleep my sweet child");
  EXPECT_EQ(text_of(again, "SELECT value FROM config WHERE key = 'backup_enabled'"), "false");
  // A missing config key comes back with its default, while backup_enabled above keeps the value
  // it was changed to.
  EXPECT_EQ(text_of(again, "SELECT value FROM config WHERE key = 'ai_clip_pre_s'"), "10");
  // Default voice commands come once, with their settings row: a deleted one stays deleted.
  EXPECT_EQ(scalar(again, "SELECT COUNT(*) FROM voice_commands WHERE phrase = 'mark this'"), 0);
  EXPECT_EQ(text_of(again, "SELECT action FROM voice_commands WHERE phrase = 'clip it'"), "note");
  // Unlike a keyword rule, the deleted event rule for bits is back with its default of 500; the
  // edited raid rule keeps 3 and isn't reset to 50.
  EXPECT_EQ(scalar(again, "SELECT min_amount FROM event_rules WHERE event_type = 'bits'"), 500);
  EXPECT_EQ(scalar(again, "SELECT min_amount FROM event_rules WHERE event_type = 'raid'"), 3);
  // The settings row that was deleted is created again, so there is one row to read after each
  // start.
  EXPECT_EQ(count_rows(again, "analyzer_config"), 1);
  EXPECT_EQ(scalar(again, "SELECT enabled FROM catch_phrase_config"), 1);
}

// A rule table made before the defaults were written only once: the
// defaults go only into one that has never held a row, whatever rows it
// holds now.
TEST(Reopen, RuleSeedsGoOnlyIntoATableThatNeverHeldARow) {
  // The last two numbers are the rows expected in each table after a start.
  struct Case {
    const char* name;
    const char* rows;  // SQL run on the old tables
    std::int64_t keyword_rules;
    std::int64_t catch_phrases;
  };
  // Empty and emptied tables look the same to a row count. What tells them apart is AUTOINCREMENT:
  // SQLite notes the highest id of such a table in sqlite_sequence and keeps the entry when the
  // rows are deleted. So the first case gets the 8 and 2 defaults and the third gets none. The
  // last case shows that each table is judged by itself: its one rule keeps the keyword defaults
  // out, but the phrases still come.
  const Case cases[] = {
      {"never held a row", "", 8, 2},
      {"a user's rule and phrase",
       "INSERT INTO keyword_rules (pattern, source) VALUES ('CLIP', 'chat');"
       "INSERT INTO catch_phrases (phrase) VALUES ('gg');",
       1, 1},
      {"every row deleted",
       "INSERT INTO keyword_rules (pattern) VALUES ('POG'); DELETE FROM keyword_rules;"
       "INSERT INTO catch_phrases (phrase) VALUES ('gg'); DELETE FROM catch_phrases;",
       0, 0},
      {"a rule but never a phrase", "INSERT INTO keyword_rules (pattern) VALUES ('POG');", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no case starts from the file of the one before.
    TempDir dir;
    auto path = dir / "vantorel.db";
    {
      // Db::open opens the file without building the schema, so the tables made here are what the
      // first start finds. The block closes the connection before that start.
      auto raw = must(Db::open(path));
      exec(raw, std::string("CREATE TABLE keyword_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, pattern TEXT NOT NULL, "
                            "case_sensitive INTEGER NOT NULL DEFAULT 0, min_count INTEGER NOT NULL DEFAULT 5, "
                            "window_seconds INTEGER NOT NULL DEFAULT 10, source TEXT NOT NULL DEFAULT 'both', "
                            "enabled INTEGER NOT NULL DEFAULT 1);"
                            "CREATE TABLE catch_phrases (id INTEGER PRIMARY KEY AUTOINCREMENT, phrase TEXT NOT NULL, "
                            "enabled INTEGER NOT NULL DEFAULT 1);") +
                    c.rows);
    }
    // The second start must leave the counts as they are. In the first case the defaults go in at
    // start 0, and start 1 has to see that the table has held rows, or there would be 16 rules.
    for (int start = 0; start < 2; ++start) {
      auto d = must(db::init_database(path));
      EXPECT_EQ(count_rows(d, "keyword_rules"), c.keyword_rules) << "start " << start;
      EXPECT_EQ(count_rows(d, "catch_phrases"), c.catch_phrases) << "start " << start;
    }
  }
}

// The repairs run at every start, so they must cost nothing on a large
// library: each reads by its own index, never the whole table, and still
// repairs what it finds at the next start.
TEST(Reopen, TheStartUpRepairsReadByTheirIndexesOnly) {
  FreshDb f;
  // Clip 1 is the only one to repair: clip 2 has no file, clip 3 is deleted and clip 4 was
  // rejected. The transcriptions have one row for each form of time: an integer, a date text and a
  // number followed by a unit.
  exec(f.db,
       "INSERT INTO streams (id) VALUES (1);"
       "INSERT INTO clips (id, stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status, "
       "deleted_at) VALUES (1, 1, '/r', '/c1', 0, 1, 'keyword', 'pending', NULL),"
       " (2, 1, '/r', NULL, 0, 1, 'keyword', 'pending', NULL),"
       " (3, 1, '/r', '/c3', 0, 1, 'keyword', 'pending', '2026-01-01'),"
       " (4, 1, '/r', '/c4', 0, 1, 'keyword', 'rejected', NULL);"
       "INSERT INTO transcriptions (id, stream_id, start_time, end_time, text) VALUES"
       " (1, 1, 1000, 2000, 'a'), (2, 1, '2024-03-01 12:00:00', '2024-03-01 12:00:10', 'b'),"
       " (3, 1, '1500 ms', '2500 ms', 'c');");
  for (auto sql : {db::kRepairUnreviewedClips, db::kRepairDateTextTimes, db::kRepairNumberTextTimes}) {
    SCOPED_TRACE(std::string(sql));
    // EXPLAIN QUERY PLAN describes the statement without running it, so the rows are still
    // unrepaired when the real start comes below.
    auto plan = f.db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> details;
    for (;;) {
      auto more = plan->step();
      ASSERT_TRUE(more);
      if (!*more) break;
      // Column 3 of a plan row is its readable description; the columns before it are numbers.
      details.push_back(plan->row().get<std::string>(3).value_or(""));
    }
    // One plan row means one pass over one index, with no second lookup and no sorting step. The
    // descriptions compared below are SQLite's own wording, so they may need changing when the
    // library is updated.
    ASSERT_EQ(details.size(), 1u);
    // A scan of the partial index visits only the unreviewed clips; the
    // times are a range of theirs.
    EXPECT_TRUE(details[0] == "SCAN clips USING INDEX idx_clips_unreviewed" ||
                details[0] == "SEARCH transcriptions USING INDEX idx_transcriptions_start (start_time>?)")
        << details[0];
  }

  // Nothing has been repaired until now; this start does it.
  auto again = must(db::init_database(f.path));
  EXPECT_EQ(text_of(again, "SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM clips ORDER BY id)"),
            "1:approved,2:pending,3:pending,4:rejected");
  // 2024-03-01 12:00:00 in UTC is 1709294400 seconds after the epoch, so 1709294400000 ms, and the
  // end ten seconds later is 1709294410000. "1500 ms" keeps its leading number and becomes the
  // integer 1500. typeof shows that the stored type changed and not just the printed form.
  EXPECT_EQ(text_of(again,
                    "SELECT group_concat(typeof(start_time) || ':' || start_time || ':' || end_time, ',') "
                    "FROM (SELECT * FROM transcriptions ORDER BY id)"),
            "integer:1000:2000,integer:1709294400000:1709294410000,integer:1500:2500");
  // INDEXED BY makes the statement fail if the index can't serve it, so this also proves that the
  // index covers this condition. Zero rows means that the next start finds nothing to approve.
  EXPECT_EQ(scalar(again,
                   "SELECT COUNT(*) FROM clips INDEXED BY idx_clips_unreviewed WHERE status = 'pending' AND "
                   "clip_path IS NOT NULL AND deleted_at IS NULL"),
            0);
}

// A start that ends before the defaults are committed leaves the table as
// if it were new: the next start writes them.
TEST(Reopen, SeedsThatNeverCommittedComeAtTheNextStart) {
  FreshDb f;
  // Both deletes are needed. Without the second one the table would count as emptied by the user,
  // as in the test above, and would get no defaults.
  exec(f.db, "DELETE FROM keyword_rules; DELETE FROM sqlite_sequence WHERE name = 'keyword_rules';");
  auto again = must(db::init_database(f.path));
  EXPECT_EQ(count_rows(again, "keyword_rules"), 8);
}

// ---------------------------------------------------------------------------
// An old-version file, opened once.

class OldVersion : public ::testing::Test {
protected:
  // Builds the old file anew for each test, so one test's upgrade doesn't reach the next. The
  // fixture runs in one transaction, which is much faster than a commit for each insert; it must
  // therefore hold no BEGIN or COMMIT of its own.
  void SetUp() override {
    std::string sql = read_file(std::filesystem::path(VANTOREL_TEST_SOURCE_DIR) / "fixtures" / "old_version.sql");
    // SQLite creates a missing file but not a missing directory.
    std::filesystem::create_directories(path.parent_path());
    auto raw = must(Db::open(path));
    exec(raw, "BEGIN;" + sql + "COMMIT;");
  }
  // Must be declared before path, whose initializer uses it: members are initialized in the order
  // of their declaration.
  TempDir dir;
  std::filesystem::path path = dir / "data" / "vantorel.db";
};

TEST_F(OldVersion, OneStartAddsEveryColumnConvertsTimesAndRepairs) {
  // Takes a copy of the rows that an upgrade has no reason to touch, to compare at the end. The
  // columns named here exist in the old layout already, so the same queries work before and after.
  // The block closes this connection before the upgrade opens the file.
  std::string old_streams, old_chat, old_events;
  {
    auto raw = must(Db::open(path));
    old_streams = text_of(raw, "SELECT group_concat(id || started_at || ended_at || title) FROM streams");
    old_chat =
        text_of(raw, "SELECT group_concat(id || platform || timestamp || username || message) FROM chat_messages");
    old_events = text_of(raw, "SELECT group_concat(id || username || amount || sub_plan) FROM events");
  }
  // Has to exist before the start, because the recovery warnings checked below are written during
  // it.
  LogCapture logs;
  auto d = must(db::init_database(path));

  // The file now has the layout of a new one.
  for (const auto& [table, cols] : kExpectedColumns) {
    // The order isn't compared here: ALTER TABLE adds a column at the end of a table, while a new
    // file has it in its declared place. Finding each expected name and then comparing the sizes
    // still rules out a leftover column.
    auto have = columns_of(d, table);
    for (const auto& c : cols) EXPECT_TRUE(std::find(have.begin(), have.end(), c) != have.end()) << table << "." << c;
    EXPECT_EQ(have.size(), cols.size()) << table;
  }
  // Only the number is checked here; the names are pinned by the test for a new file.
  EXPECT_EQ(names(d, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'").size(),
            kExpectedIndexes.size());

  // Declared defaults fill the existing rows, then pending clips with a file are approved.
  EXPECT_EQ(
      text_of(d,
              "SELECT group_concat(id || ':' || status || ':' || starred, ',') FROM (SELECT * FROM clips ORDER BY id)"),
      "1:approved:0,2:pending:0,3:approved:0");
  EXPECT_EQ(text_of(d, "SELECT source FROM stream_notes"), "manual");
  EXPECT_EQ(text_of(d, "SELECT mode FROM streams"), "recording");
  EXPECT_EQ(text_of(d, "SELECT spike_threshold || ':' || clip_pre_s || ':' || clip_post_s FROM chat_spike_config"),
            "4.5:15:10");
  EXPECT_EQ(count_rows(d, "chat_spike_config"), 1);
  EXPECT_EQ(text_of(d, "SELECT manual || ':' || cloud_synced FROM backup_log"), "0:1");
  EXPECT_EQ(text_of(d, "SELECT sub2_x || ':' || sub2_y || ':' || ready_for_render FROM social_reels WHERE id = 3"),
            "0.5:0.95:0");

  // Date-text times become epoch milliseconds; integer times stay.
  EXPECT_EQ(text_of(d,
                    "SELECT group_concat(typeof(start_time) || ':' || start_time || ':' || end_time, ',') "
                    "FROM (SELECT * FROM transcriptions ORDER BY id)"),
            "integer:1709294400000:1709294410000,integer:1709294420000:1709294425000");

  // Restart recovery: the render and every in-flight post; scheduled, published and failed posts stay.
  EXPECT_EQ(text_of(d,
                    "SELECT group_concat(id || ':' || render_status || ':' || coalesce(render_error, '-'), ',') "
                    "FROM (SELECT * FROM social_reels ORDER BY id)"),
            "1:error:interrupted by restart,2:done:-,3:draft:-");
  // The null errors of the scheduled and published posts are shown as "-", as a null would make
  // group_concat drop the whole entry. Post 9 had failed before and keeps its own reason.
  EXPECT_EQ(text_of(d,
                    "SELECT group_concat(id || ':' || status || ':' || coalesce(error, '-'), ',') "
                    "FROM (SELECT * FROM social_posts ORDER BY id)"),
            "1:failed:interrupted by restart,2:failed:interrupted by restart,3:failed:interrupted by restart,"
            "4:failed:interrupted by restart,5:failed:interrupted by restart,6:failed:interrupted by restart,"
            "7:scheduled:-,8:published:-,9:failed:quota");
  // The numbers in the messages match the rows above: one render, and the six posts with ids 1 to
  // 6. Each message must come exactly once, so the posts are reset together and not logged one by
  // one.
  EXPECT_EQ(logs.count_at("warn", "reset 1 stale render(s) from previous session"), 1u) << logs.dump();
  EXPECT_EQ(logs.count_at("warn", "reset 6 stale social post(s) from previous session"), 1u) << logs.dump();
  // The two values are joined without a separator: the address ends in 8 and the time starts with
  // 2024, hence the 82024 in the middle.
  EXPECT_EQ(text_of(d, "SELECT platform_url || published_at FROM social_posts WHERE id = 8"),
            "https://example.invalid/v/82024-03-01 12:40:00");

  // The user's keyword rules stay as they were, without defaults beside
  // them; the catch phrases are new to this version and come with their table.
  EXPECT_EQ(scalar(d, "SELECT min_count FROM keyword_rules WHERE pattern = 'POG'"), 9);
  EXPECT_EQ(scalar(d, "SELECT min_count FROM keyword_rules WHERE pattern = 'CLIP' AND source = 'chat'"), 2);
  EXPECT_EQ(count_rows(d, "keyword_rules"), 2);
  EXPECT_EQ(count_rows(d, "catch_phrases"), 2);
  EXPECT_EQ(scalar(d, "SELECT min_amount FROM event_rules WHERE event_type = 'raid'"), 10);
  // The five rows are the full set of default types, so the ones missing from the old file were
  // added around the user's raid rule, which keeps 10 where the default is 50.
  EXPECT_EQ(count_rows(d, "event_rules"), 5);
  EXPECT_EQ(text_of(d, "SELECT value FROM config WHERE key = 'backup_enabled'"), "false");
  EXPECT_EQ(text_of(d, "SELECT value FROM config WHERE key = 'twitch_channel'"), "somebody");
  // The 21 defaults plus twitch_channel, which isn't one of them. backup_enabled is a default key,
  // so it counts once, with the user's value.
  EXPECT_EQ(count_rows(d, "config"), 22);

  // Nothing else changed.
  EXPECT_EQ(text_of(d, "SELECT group_concat(id || started_at || ended_at || title) FROM streams"), old_streams);
  EXPECT_EQ(text_of(d, "SELECT group_concat(id || platform || timestamp || username || message) FROM chat_messages"),
            old_chat);
  EXPECT_EQ(text_of(d, "SELECT group_concat(id || username || amount || sub_plan) FROM events"), old_events);
  // Post 1 is now failed, but recovery changes just what it must: how far the upload had come is
  // still there. The cast allows comparing a real column with an integer.
  EXPECT_EQ(scalar(d, "SELECT CAST(progress AS INTEGER) FROM social_posts WHERE id = 1"), 40);

  // Every record reads from the upgraded file.
  auto clips = db::list_clips(d, 50, 0, std::nullopt);
  ASSERT_TRUE(clips) << clips.error().message;
  EXPECT_EQ(clips->size(), 3u);
  auto reels = db::list_social_reels(d);
  ASSERT_TRUE(reels) << reels.error().message;
  EXPECT_EQ(reels->size(), 3u);
  auto tc = db::get_transcriber_config(d);
  ASSERT_TRUE(tc && *tc);
  EXPECT_EQ((*tc)->whisper_model, "small.en");
}

TEST_F(OldVersion, AStartAfterTheUpgradeFindsNothingToRecover) {
  { auto first = must(db::init_database(path)); }
  // Created after the first start, whose warnings are expected and would otherwise be counted
  // here.
  LogCapture logs;
  auto d = must(db::init_database(path));
  EXPECT_EQ(logs.count("stale"), 0u) << logs.dump();
  EXPECT_EQ(count_rows(d, "keyword_rules"), 2);
  // The six posts that the first start reset and the one that had failed before. A failed post
  // isn't in flight, so a further start leaves it alone.
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM social_posts WHERE status = 'failed'"), 7);
}

TEST(InitDatabase, FailsWithTheReasonWhenTheFileCannotBeOpened) {
  TempDir dir;
  // A plain file stands where a directory is needed, so nothing can be created below it. This
  // fails for every user, while a directory without write permission would not stop root.
  write_file(dir / "plain-file", "x");
  auto r = db::init_database(dir / "plain-file" / "sub" / "vantorel.db");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("open database: "), std::string::npos) << r.error().message;
}

TEST(InitDatabase, AnUpgradeStepFailingForAnotherReasonThanAnExistingColumnStopsTheStart) {
  TempDir dir;
  auto path = dir / "vantorel.db";
  {
    auto raw = must(Db::open(path));
    // The view takes the name of a table that the upgrade extends. Adding a column to a view fails
    // with another message than the one for a column that exists, which is the only failure the
    // upgrade may pass over.
    exec(raw, "CREATE VIEW performance_tips AS SELECT 1 AS id");
  }
  auto r = db::init_database(path);
  ASSERT_FALSE(r);
  // The message names the step, as table and column, and then gives SQLite's own reason.
  EXPECT_EQ(r.error().message, "add column performance_tips.stream_id: Cannot add a column to a view");
}

TEST(InitDatabase, RefusesAFileThatIsNotADatabase) {
  TempDir dir;
  // SQLite opens a file without reading it, so the error comes with the first statement that needs
  // the contents. The file must not be empty for this: SQLite takes an empty file as a new
  // database.
  write_file(dir / "vantorel.db", std::string(4096, 'x'));
  auto r = db::init_database(dir / "vantorel.db");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a database"), std::string::npos) << r.error().message;
}

// ---------------------------------------------------------------------------
// Locks

TEST(Connections, AWriterWaitsForAnotherConnectionsLockInsteadOfFailing) {
  FreshDb f;
  auto holder = must(db::open_db(f.path));
  auto waiter = must(db::open_db(f.path));
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write. The transaction stays open until the thread below commits it.
  exec(holder, "BEGIN IMMEDIATE; INSERT INTO streams (title) VALUES ('holder');");

  // Without a busy timeout the same write fails at once.
  {
    auto impatient = must(Db::open(f.path));
    auto st = impatient.exec_batch("INSERT INTO streams (title) VALUES ('impatient')");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("locked"), std::string::npos) << st.error().message;
  }

  // Timed from before the release thread starts: its COMMIT comes 300 ms later at the earliest.
  auto started = std::chrono::steady_clock::now();
  // Uses the holder's connection from another thread. The main thread must leave that connection
  // alone until the join, and works with the waiter only.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holder.exec_batch("COMMIT"));
  });
  // Blocks here until the COMMIT frees the lock, well within the 5000 ms that a connection from
  // open_db waits.
  auto n = waiter.execute("INSERT INTO streams (title) VALUES ('waiter')");
  auto waited = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT that could leave the test: destroying a thread that is still
  // joinable ends the whole process.
  release.join();
  ASSERT_TRUE(n) << n.error().message;
  // The lock is held for at least 300 ms; the lower bound leaves some room for timing and still
  // excludes a write that didn't wait.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The holder's row and the waiter's; the impatient write left nothing behind.
  EXPECT_EQ(count_rows(f.db, "streams"), 2);
  // Readers never wait for a writer in WAL mode.
  exec(holder, "BEGIN IMMEDIATE; INSERT INTO streams (title) VALUES ('again');");
  // Still 2 and not 3: the reader sees the last committed state, without the row that the open
  // transaction has added.
  EXPECT_EQ(count_rows(waiter, "streams"), 2);
  exec(holder, "ROLLBACK");
}

TEST(Connections, AStartUpWaitsForAnotherProcessHoldingTheWriteLock) {
  FreshDb f;
  // A second process (the sqlite3 tool) holds the write lock for a moment.
  std::string script =
      "BEGIN IMMEDIATE; INSERT INTO streams (title) VALUES ('other process'); "
      "SELECT 1 FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
      "SELECT count(*) FROM c); COMMIT;";
  // The script counts to three million between its insert and its COMMIT, only to keep the lock
  // for a while. The tool gets a timeout of its own because the probes below take the same lock
  // for a moment, and without it the script could fail on one of them.
  Process other({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", f.path.string(), script}, {{"PATH", "/usr/bin:/bin"}});
  // Wait until the other process really holds the lock.
  bool held = false;
  // Up to 4000 tries with a pause of 5 ms each give the other process at least 20 seconds to get
  // going, so a slow machine doesn't fail the test.
  for (int i = 0; i < 4000 && !held; ++i) {
    // Opened without a busy timeout, so that a held lock is reported at once. Here a failure is
    // the answer hoped for: it means that the other process has the lock.
    auto probe = must(Db::open(f.path));
    if (probe.exec_batch("BEGIN IMMEDIATE")) {
      // The probe must give the lock back, and the pause then gives the other process a chance to
      // take it.
      exec(probe, "ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      held = true;
    }
  }
  ASSERT_TRUE(held);
  auto started = std::chrono::steady_clock::now();
  auto second = db::init_database(f.path);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(second) << second.error().message;
  // The bound is small because part of the other process's time has passed by the moment a probe
  // notices the lock.
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  // Its exit code shows that the script ran to its COMMIT and wasn't itself turned away by the
  // start that was waiting.
  auto status = other.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << other.stderr_text();
  EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM streams WHERE title = 'other process'"), 1);
}

TEST(Connections, StatementsOfTheCacheAreReusedAndIndependent) {
  FreshDb f;
  auto a = f.db.prepare_cached("SELECT ?1 + 1");
  ASSERT_TRUE(a);
  // The same text while the first is in use gets its own statement.
  auto b = f.db.prepare_cached("SELECT ?1 + 1");
  ASSERT_TRUE(b);
  EXPECT_NE(a->handle(), b->handle());
  // Kept as a plain pointer for the comparison below, because the statement object is moved away
  // and destroyed before that. Its end is what gives the statement back to the cache.
  auto* first_handle = a->handle();
  // 41 + 1 gives 42, so this statement has both a binding and a current row when it goes back.
  ASSERT_TRUE(a->bind(1, 41));
  ASSERT_TRUE(*a->step());
  EXPECT_EQ(*a->row().get<std::int64_t>(0), 42);
  { auto gone = std::move(*a); }
  auto c = f.db.prepare_cached("SELECT ?1 + 1");
  ASSERT_TRUE(c);
  // The second statement is still in use, so the one handed out must be the first, now free again.
  EXPECT_EQ(c->handle(), first_handle);
  // The cached statement comes back reset with cleared bindings.
  ASSERT_TRUE(*c->step());
  // An unbound parameter is null, and null + 1 is null. Had the old binding stayed, the result
  // would be 42 again.
  EXPECT_TRUE(c->row().is_null(0));
}

TEST(Connections, ATransactionRollsBackWhenDroppedUncommitted) {
  FreshDb f;
  {
    // The transaction belongs to the connection, so the insert through f.db is part of it. Leaving
    // the block without a commit destroys the object, and that rolls the insert back.
    auto tx = db::Transaction::begin(f.db);
    ASSERT_TRUE(tx);
    exec(f.db, "INSERT INTO streams (title) VALUES ('dropped')");
  }
  EXPECT_EQ(count_rows(f.db, "streams"), 0);
  {
    // SQLite refuses a BEGIN inside an open transaction, so this success also shows that the
    // dropped one has really ended. The Immediate kind asks for the write lock here and not at the
    // insert.
    auto tx = db::Transaction::begin(f.db, db::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    exec(f.db, "INSERT INTO streams (title) VALUES ('kept')");
    ASSERT_TRUE(tx->commit());
  }
  // Only the committed row is there, and destroying the object after the commit didn't undo it.
  EXPECT_EQ(count_rows(f.db, "streams"), 1);
}

}  // namespace
}  // namespace vantorel::test
