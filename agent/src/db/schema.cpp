/*
 * Brings an SQLite file up to the current schema and hands back an open connection to it.
 * init_database runs at start: it opens the file, asks for write-ahead logging, calls
 * create_schema and then closes off renders and posts that the last process left unfinished.
 * create_schema is repeated at each start, so its steps are written to find their own earlier
 * result and leave it alone. The order inside it matters: tables come first, then the added
 * columns, the seed rows, the indexes that use those columns, and last the data repairs. open_db
 * and open_db_readonly do none of this work, and checkpoint_wal empties the log on demand.
 */
#include "db/schema.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "db/busy_wait.hpp"
#include "infra/log.hpp"

namespace vantorel::db {

namespace {

// Tables 1 to 21.
constexpr std::string_view kCreateCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS streams (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at TEXT NOT NULL DEFAULT (datetime('now')),
  ended_at TEXT,
  title TEXT,
  game TEXT
);
CREATE TABLE IF NOT EXISTS clips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  recording_path TEXT NOT NULL,
  clip_path TEXT,
  start_seconds REAL NOT NULL,
  end_seconds REAL NOT NULL,
  trigger_type TEXT NOT NULL,
  label TEXT,
  exported INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  platform TEXT NOT NULL,
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  username TEXT NOT NULL,
  display_name TEXT,
  message TEXT NOT NULL,
  badges TEXT,
  is_mod INTEGER NOT NULL DEFAULT 0,
  is_sub INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS viewer_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  platform TEXT NOT NULL,
  viewer_count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stream_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  stream_seconds REAL NOT NULL,
  label TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS keyword_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pattern TEXT NOT NULL,
  case_sensitive INTEGER NOT NULL DEFAULT 0,
  min_count INTEGER NOT NULL DEFAULT 5,
  window_seconds INTEGER NOT NULL DEFAULT 10,
  source TEXT NOT NULL DEFAULT 'both',
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS event_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  min_amount INTEGER NOT NULL DEFAULT 1,
  enabled INTEGER NOT NULL DEFAULT 1,
  clip_pre_s INTEGER NOT NULL DEFAULT 15,
  clip_post_s INTEGER NOT NULL DEFAULT 20
);
CREATE TABLE IF NOT EXISTS audio_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  input_name TEXT NOT NULL DEFAULT 'Mic/Aux',
  spike_threshold REAL NOT NULL DEFAULT 2.5,
  min_energy REAL NOT NULL DEFAULT 0.05,
  baseline_window_s INTEGER NOT NULL DEFAULT 60,
  cooldown_s INTEGER NOT NULL DEFAULT 30,
  enabled INTEGER NOT NULL DEFAULT 1,
  clip_pre_s INTEGER NOT NULL DEFAULT 10,
  clip_post_s INTEGER NOT NULL DEFAULT 10
);
CREATE TABLE IF NOT EXISTS chat_analysis_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  window_seconds INTEGER NOT NULL DEFAULT 30,
  emote_threshold INTEGER NOT NULL DEFAULT 10,
  hype_trigger_threshold REAL NOT NULL DEFAULT 0.7,
  cooldown_s INTEGER NOT NULL DEFAULT 30,
  spam_similarity_threshold REAL NOT NULL DEFAULT 0.6,
  enabled INTEGER NOT NULL DEFAULT 1,
  clip_pre_s INTEGER NOT NULL DEFAULT 20,
  clip_post_s INTEGER NOT NULL DEFAULT 10
);
CREATE TABLE IF NOT EXISTS transcriber_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  enabled INTEGER NOT NULL DEFAULT 1,
  chunk_seconds INTEGER NOT NULL DEFAULT 10,
  silence_threshold REAL NOT NULL DEFAULT -55.0
);
CREATE TABLE IF NOT EXISTS chat_spike_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  spike_threshold REAL NOT NULL DEFAULT 3.0,
  baseline_window_s INTEGER NOT NULL DEFAULT 120,
  cooldown_s INTEGER NOT NULL DEFAULT 30,
  min_baseline_messages INTEGER NOT NULL DEFAULT 20,
  enabled INTEGER NOT NULL DEFAULT 1,
  clip_pre_s INTEGER NOT NULL DEFAULT 15,
  clip_post_s INTEGER NOT NULL DEFAULT 10
);
CREATE TABLE IF NOT EXISTS highlight_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  window_seconds INTEGER NOT NULL DEFAULT 15,
  cooldown_seconds INTEGER NOT NULL DEFAULT 90,
  enabled INTEGER NOT NULL DEFAULT 1,
  clip_pre_s INTEGER NOT NULL DEFAULT 20,
  clip_post_s INTEGER NOT NULL DEFAULT 15
);
CREATE TABLE IF NOT EXISTS transcriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  start_time INTEGER NOT NULL,
  end_time INTEGER NOT NULL,
  text TEXT NOT NULL,
  confidence REAL
);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS secrets (
  key TEXT PRIMARY KEY,
  ciphertext BLOB NOT NULL,
  nonce BLOB NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER REFERENCES streams(id),
  platform TEXT NOT NULL,
  event_type TEXT NOT NULL,
  username TEXT NOT NULL,
  display_name TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  sub_plan TEXT NOT NULL DEFAULT 'Unknown',
  message TEXT,
  shouted_out INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS stream_summaries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL REFERENCES streams(id),
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  raw_response TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS shoutout_detection_config (
  id INTEGER PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  batch_interval_s INTEGER NOT NULL DEFAULT 60,
  lookback_window_s INTEGER NOT NULL DEFAULT 300
);
CREATE TABLE IF NOT EXISTS catch_phrases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phrase TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS catch_phrase_config (
  id INTEGER PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  check_interval_s INTEGER NOT NULL DEFAULT 60,
  lookback_window_s INTEGER NOT NULL DEFAULT 15
);
CREATE TABLE IF NOT EXISTS analyzer_config (
  id INTEGER PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  check_interval_s INTEGER NOT NULL DEFAULT 60,
  lookback_window_s INTEGER NOT NULL DEFAULT 30,
  auto_notes_enabled INTEGER NOT NULL DEFAULT 1,
  catch_phrases_enabled INTEGER NOT NULL DEFAULT 1,
  shoutout_enabled INTEGER NOT NULL DEFAULT 1
);
)sql";

// Tables 22 to 28.
constexpr std::string_view kCreateAiTables = R"sql(
CREATE TABLE IF NOT EXISTS voice_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phrase TEXT NOT NULL,
  action TEXT NOT NULL DEFAULT 'clip',
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS voice_command_config (
  id INTEGER PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS clip_merge_suggestions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL,
  clip_ids TEXT NOT NULL,
  suggested_start REAL NOT NULL,
  suggested_end REAL NOT NULL,
  title TEXT,
  reasoning TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS highlight_reels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL,
  clip_order TEXT NOT NULL,
  total_duration REAL,
  raw_response TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS performance_tips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generated_at TEXT NOT NULL DEFAULT (datetime('now')),
  raw_response TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  prompt_tokens INTEGER,
  completion_tokens INTEGER
);
CREATE TABLE IF NOT EXISTS chat_sentiment (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  score REAL NOT NULL,
  sample_size INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'emote',
  mood TEXT
);
CREATE TABLE IF NOT EXISTS ai_credit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  feature TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  prompt_tokens INTEGER,
  completion_tokens INTEGER
);
)sql";

// This text is not the whole table: ready_for_render, cloud_url, generated_content_json and
// cloud_deleted_at come only from the column lists below. cuts_json, sub2_x and sub2_y stand in
// both places, so a new table has them at once and their ALTER ends as a duplicate, while an older
// table gets them from the ALTER.
constexpr std::string_view kCreateReels = R"sql(
CREATE TABLE IF NOT EXISTS social_reels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  clip_id INTEGER NOT NULL REFERENCES clips(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  trim_start REAL,
  trim_end REAL,
  aspect_ratio TEXT NOT NULL DEFAULT '9:16',
  layout_preset TEXT NOT NULL DEFAULT 'full',
  crop_x REAL NOT NULL DEFAULT 0.0,
  crop_y REAL NOT NULL DEFAULT 0.0,
  crop_w REAL NOT NULL DEFAULT 1.0,
  crop_h REAL NOT NULL DEFAULT 1.0,
  bottom_slot TEXT DEFAULT 'cam_crop',
  bottom_crop_x REAL,
  bottom_crop_y REAL,
  bottom_crop_w REAL,
  bottom_crop_h REAL,
  bottom_color TEXT,
  split_ratio REAL DEFAULT 0.6,
  subtitles_enabled INTEGER NOT NULL DEFAULT 1,
  subtitle_style_json TEXT NOT NULL DEFAULT '{"font":"Bangers","font_size":72,"color":"#FFFFFF","outline_color":"#000000","outline_width":4,"karaoke":true,"karaoke_color":"#FFD700","sub_y":0.85,"words_per_line":5}',
  subtitle_edits_json TEXT,
  sub2_x REAL NOT NULL DEFAULT 0.5,
  sub2_y REAL NOT NULL DEFAULT 0.95,
  censor_enabled INTEGER NOT NULL DEFAULT 1,
  censor_words_json TEXT,
  title TEXT,
  description TEXT,
  output_path TEXT,
  output_resolution TEXT DEFAULT '1080',
  render_status TEXT DEFAULT 'draft',
  render_error TEXT,
  render_started_at TEXT,
  render_completed_at TEXT,
  deleted_at TEXT,
  cuts_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_social_reels_clip ON social_reels(clip_id);
)sql";

// The unique index allows one account row per platform, so a plain second INSERT for the same
// platform fails. The access token pair is required and the refresh token pair may be NULL. A new
// in-flight value for social_posts.status must also be added to the recovery UPDATE in
// init_database, or a post left in that state stays there after a restart.
constexpr std::string_view kCreatePublishing = R"sql(
CREATE TABLE IF NOT EXISTS social_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform TEXT NOT NULL,
  username TEXT,
  platform_user_id TEXT,
  access_token_enc BLOB NOT NULL,
  access_token_nonce BLOB NOT NULL,
  refresh_token_enc BLOB,
  refresh_token_nonce BLOB,
  token_expires_at TEXT,
  scopes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_social_accounts_platform ON social_accounts(platform);
CREATE TABLE IF NOT EXISTS social_posts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  reel_id INTEGER NOT NULL REFERENCES social_reels(id),
  platform TEXT NOT NULL,
  platform_post_id TEXT,
  platform_url TEXT,
  title TEXT,
  description TEXT,
  hashtags_json TEXT,
  visibility TEXT DEFAULT 'public',
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  progress REAL DEFAULT 0.0,
  published_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_social_posts_reel ON social_posts(reel_id);
)sql";

// The filename is the key, so a backup file has at most one row. The manual and cloud_deleted_at
// columns are added by the lists below, which is why this table has to exist before they are
// applied.
constexpr std::string_view kCreateBackupLog = R"sql(
CREATE TABLE IF NOT EXISTS backup_log (
  filename TEXT PRIMARY KEY,
  cloud_synced INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The last three index the columns housekeeping purges by (events and clips
// have theirs above), so that a purge with nothing old to delete reads a few
// index pages instead of the whole table.
constexpr std::string_view kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_chat_platform ON chat_messages(platform, id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_username ON chat_messages(username, id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_stream ON chat_messages(stream_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_clips_active ON clips(deleted_at, id DESC);
CREATE INDEX IF NOT EXISTS idx_clips_stream ON clips(stream_id);
CREATE INDEX IF NOT EXISTS idx_events_stream ON events(stream_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at);
CREATE INDEX IF NOT EXISTS idx_transcriptions_stream ON transcriptions(stream_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_snapshots_stream_ts ON viewer_snapshots(stream_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_sentiment_stream ON chat_sentiment(stream_id, timestamp);
CREATE TABLE IF NOT EXISTS chat_velocity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  messages_per_sec REAL NOT NULL,
  unique_chatters INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_velocity_stream ON chat_velocity(stream_id, timestamp);
CREATE TABLE IF NOT EXISTS stream_topics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream_id INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  label TEXT NOT NULL,
  description TEXT
);
CREATE INDEX IF NOT EXISTS idx_topics_stream ON stream_topics(stream_id, start_ms);
CREATE INDEX IF NOT EXISTS idx_notes_stream ON stream_notes(stream_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_timestamp ON chat_messages(timestamp);
CREATE INDEX IF NOT EXISTS idx_snapshots_timestamp ON viewer_snapshots(timestamp);
CREATE INDEX IF NOT EXISTS idx_transcriptions_start ON transcriptions(start_time);
CREATE INDEX IF NOT EXISTS idx_clips_unreviewed ON clips(id)
  WHERE status = 'pending' AND clip_path IS NOT NULL AND deleted_at IS NULL;
)sql";

// One ALTER TABLE ... ADD COLUMN. SQLite cannot bind names or definitions as parameters, so the
// three parts are pasted into the statement as they stand and must be constants, never input. A
// NOT NULL column needs a non-null default, because SQLite gives that value to the rows already
// there. With foreign keys on, an added REFERENCES column must default to NULL, as
// performance_tips.stream_id does.
struct AddColumn {
  std::string_view table;
  std::string_view column;
  // Everything that follows the column name: the type, then constraints and default.
  std::string_view definition;
};

// Columns added by later versions, in the order they were introduced.
constexpr AddColumn kColumnsA[] = {
    {"clips", "status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"clips", "deleted_at", "TEXT"},
    {"clips", "starred", "INTEGER NOT NULL DEFAULT 0"},
    {"streams", "mode", "TEXT DEFAULT 'recording'"},
    {"clips", "metadata", "TEXT"},
    {"clips", "ai_verdict", "TEXT"},
    {"clips", "ai_reasoning", "TEXT"},
    {"clips", "ai_title", "TEXT"},
    {"clips", "ai_description", "TEXT"},
    {"transcriber_config", "audio_source", "TEXT NOT NULL DEFAULT 'default'"},
    {"events", "shouted_out_by", "TEXT"},
    {"stream_notes", "source", "TEXT NOT NULL DEFAULT 'manual'"},
    {"transcriptions", "rms_db", "REAL"},
    {"transcriptions", "peak_db", "REAL"},
    {"transcriptions", "crest_factor", "REAL"},
    {"transcriber_config", "stt_backend", "TEXT NOT NULL DEFAULT 'local'"},
    {"transcriber_config", "language", "TEXT NOT NULL DEFAULT 'en'"},
    {"transcriber_config", "whisper_model", "TEXT NOT NULL DEFAULT 'small.en'"},
    {"transcriber_config", "compute_device", "TEXT NOT NULL DEFAULT 'auto'"},
    {"clips", "ai_trim_start", "REAL"},
    {"clips", "ai_trim_end", "REAL"},
    {"analyzer_config", "toxic_detection_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"analyzer_config", "suggestions_enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"analyzer_config", "question_detection_enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"performance_tips", "stream_id", "INTEGER REFERENCES streams(id)"},
    {"clips", "cloud_url", "TEXT"},
    {"clips", "cloud_encoding", "TEXT"},
    {"backup_log", "manual", "INTEGER NOT NULL DEFAULT 0"},
    {"transcriber_config", "cloud_audio_events", "INTEGER NOT NULL DEFAULT 1"},
    {"transcriber_config", "cloud_diarize", "INTEGER NOT NULL DEFAULT 0"},
    {"transcriber_config", "cloud_num_speakers", "INTEGER NOT NULL DEFAULT 0"},
    {"transcriber_config", "cloud_keyterms", "TEXT NOT NULL DEFAULT ''"},
    {"transcriber_config", "cloud_entity_detection", "TEXT NOT NULL DEFAULT ''"},
    {"transcriber_config", "cloud_word_timestamps", "INTEGER NOT NULL DEFAULT 1"},
    {"transcriber_config", "cloud_subtitle_format", "TEXT NOT NULL DEFAULT ''"},
    {"transcriptions", "audio_events_json", "TEXT"},
    {"transcriptions", "speaker_id", "TEXT"},
    {"transcriptions", "entities_json", "TEXT"},
    {"transcriptions", "subtitle_content", "TEXT"},
    {"transcriptions", "words_json", "TEXT"},
    {"clips", "subtitle_path", "TEXT"},
    {"clips", "cloud_subtitle_url", "TEXT"},
    {"transcriber_config", "cloud_trigger_applause", "INTEGER NOT NULL DEFAULT 1"},
    {"transcriber_config", "cloud_trigger_laughter", "INTEGER NOT NULL DEFAULT 1"},
    {"transcriber_config", "cloud_trigger_cheering", "INTEGER NOT NULL DEFAULT 1"},
    {"transcriber_config", "cloud_trigger_music", "INTEGER NOT NULL DEFAULT 1"},
    {"social_reels", "cuts_json", "TEXT"},
    {"social_reels", "ready_for_render", "INTEGER NOT NULL DEFAULT 0"},
    {"social_reels", "cloud_url", "TEXT"},
    {"social_reels", "generated_content_json", "TEXT"},
    {"social_reels", "sub2_x", "REAL NOT NULL DEFAULT 0.5"},
    {"social_reels", "sub2_y", "REAL NOT NULL DEFAULT 0.95"},
    {"social_posts", "scheduled_at", "TEXT"},
    {"social_posts", "scheduled_status", "TEXT"},
    {"social_posts", "thumbnail_time", "REAL"},
};
// Catches an entry dropped or doubled by accident; adding a column means raising this number too.
// Entries have to stay even when a CREATE statement already holds the column, since a database
// made before that statement changed gets the column only from here.
static_assert(std::size(kColumnsA) == 55);

// The clip windows of the detector settings (already in the CREATE
// statements of this version).
constexpr AddColumn kColumnsB[] = {
    {"chat_spike_config", "clip_pre_s", "INTEGER NOT NULL DEFAULT 15"},
    {"chat_spike_config", "clip_post_s", "INTEGER NOT NULL DEFAULT 10"},
    {"chat_analysis_config", "clip_pre_s", "INTEGER NOT NULL DEFAULT 20"},
    {"chat_analysis_config", "clip_post_s", "INTEGER NOT NULL DEFAULT 10"},
    {"audio_rules", "clip_pre_s", "INTEGER NOT NULL DEFAULT 10"},
    {"audio_rules", "clip_post_s", "INTEGER NOT NULL DEFAULT 10"},
    {"highlight_rules", "clip_pre_s", "INTEGER NOT NULL DEFAULT 20"},
    {"highlight_rules", "clip_post_s", "INTEGER NOT NULL DEFAULT 15"},
    {"event_rules", "clip_pre_s", "INTEGER NOT NULL DEFAULT 15"},
    {"event_rules", "clip_post_s", "INTEGER NOT NULL DEFAULT 20"},
};

// The marks of a cloud copy the user deleted: set on every row of a kind
// when its cloud storage is emptied, cleared by a new approval, render or
// backup of the row, so that the start-up retry never puts back what the
// user took away.
constexpr AddColumn kColumnsC[] = {
    {"clips", "cloud_deleted_at", "TEXT"},
    {"social_reels", "cloud_deleted_at", "TEXT"},
    {"backup_log", "cloud_deleted_at", "TEXT"},
};

// What a post's platform has identified so far (a JSON object of its steps:
// an upload session, a publish id, a container), so that another attempt
// asks the platform about them before it sends anything again.
constexpr AddColumn kColumnsD[] = {
    {"social_posts", "platform_steps", "TEXT"},
};

// A default keyword rule. The columns not named here take their table defaults: case-insensitive,
// a window of 10 seconds, enabled.
struct KeywordSeed {
  std::string_view pattern;
  int min_count;
};
// These are written only while keyword_rules has never held a row, so a change to this list
// reaches new databases but not existing ones. An eighth default, the voice rule, is inserted
// separately by seed_keyword_rules because it also sets its own window and source.
constexpr KeywordSeed kKeywordSeeds[] = {
    {"CLIP IT", 3}, {"CLIP", 5}, {"POG", 5}, {"POGGERS", 5}, {"LUL", 5}, {"OMEGALUL", 5}, {"KEKW", 5},
};

// A default event rule; enabled and the two clip window columns come from the table defaults.
struct EventSeed {
  std::string_view event_type;
  int min_amount;
};
// Unlike the keyword rules, these are checked by event_type at each start. A row that exists is
// left alone, so a "bits" rule lowered from 500 to 100 stays at 100, while a type with no row at
// all is inserted again.
constexpr EventSeed kEventSeeds[] = {
    {"gift_sub_bomb", 5}, {"bits", 500}, {"raid", 50}, {"highlight", 1}, {"first_message", 1},
};

// A default row of the config table. Its value column is TEXT, so numbers and flags are written as
// strings too, such as "7" or "false".
struct ConfigSeed {
  std::string_view key;
  std::string_view value;
};
// A key added here reaches existing databases at their next start, because each key is inserted on
// its own and skipped only when it is already stored. Changing a value here has no effect on a
// database that already has the key.
constexpr ConfigSeed kConfigSeeds[] = {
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
// Guards against a lost or doubled entry; a new setting needs this number raised.
static_assert(std::size(kConfigSeeds) == 21);

// Bound as ?1 by recover. For renders it becomes render_error as it is. For posts it is only the
// fallback: steps of {"unanswered":"x"} give "x", while NULL steps, malformed JSON or an object
// without that key make the CASE yield NULL, and COALESCE then takes this text. The json_valid
// test comes first because json_extract raises an error on malformed JSON, which would fail the
// whole UPDATE.
constexpr std::string_view kInterrupted = "interrupted by restart";

// Adds one column. A column that already exists is the normal case on every
// start after the first; any other failure (a locked or read-only file, a
// full disk) would leave the schema short of a column, so it is fatal.
Status add_column(Db& db, const AddColumn& c) {
  // For the first entry of the first list this builds "ALTER TABLE clips ADD COLUMN status TEXT
  // NOT NULL DEFAULT 'pending'". SQLite has no IF NOT EXISTS for columns, so the statement is
  // simply tried.
  auto st = db.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.definition));
  if (st) return {};
  // SQLite reports an existing column with its general error code, so the message text is the only
  // thing that tells this case from a real failure.
  if (st.error().message.find("duplicate column name") != std::string::npos) return {};
  // The table and column are added to the message, since the same call runs for dozens of columns
  // and the bare SQLite error may not say which one failed.
  return fail(st.error().context(fmt::format("add column {}.{}", c.table, c.column)));
}

// Lets a success through and puts the name of the step on a failure, so that the error from a
// batch of many statements says which part of the setup it came from.
Status with_step(Status st, std::string_view step) {
  if (!st) return fail(st.error().context(step));
  return {};
}

// The count of rows one recovery statement changed; a failure is logged and counts as 0.
std::int64_t recover(Db& db, std::string_view sql, std::string_view what) {
  // The statement passed in has to use ?1, because the restart text is bound to it on each call.
  auto n = db.execute(sql, kInterrupted);
  // Recovery is best effort: a failure is logged and the start goes on, with the affected rows
  // left in their old state until a later start. Returning 0 also makes the caller skip its
  // "reset" message.
  if (!n) {
    log::warn("restart recovery failed", {{"what", what}, {"error", n.error().message}});
    return 0;
  }
  return *n;
}

// The lock wait and the log bound of every read-write connection.
Status set_lock_and_log_bounds(Db& db) {
  // The busy wait goes in first, so the statement after it already runs under it. Both settings
  // belong to the connection and are not stored in the file, so they have to be made again for
  // each connection that is opened.
  if (auto st = install_busy_wait(db); !st) return st;
  // The write-ahead log left on disk after a checkpoint: never much more
  // than this, however large one transaction made it (a restore writes the
  // whole database through it).
  return db.exec_batch(fmt::format("PRAGMA journal_size_limit = {}", kJournalSizeLimit));
}

}  // namespace

// True when the column is in one of the four lists, even if the CREATE statement now holds it as
// well: audio_rules.clip_pre_s gives true, clips.label gives false. The match is exact, including
// case. A fifth list would have to be added both here and in create_schema.
bool is_added_column(std::string_view table, std::string_view column) {
  auto is = [&](const AddColumn& c) { return c.table == table && c.column == column; };
  return std::any_of(std::begin(kColumnsA), std::end(kColumnsA), is) ||
         std::any_of(std::begin(kColumnsB), std::end(kColumnsB), is) ||
         std::any_of(std::begin(kColumnsC), std::end(kColumnsC), is) ||
         std::any_of(std::begin(kColumnsD), std::end(kColumnsD), is);
}

// For further connections to a database that init_database has already prepared. It creates no
// tables and does not touch the journal mode, because write-ahead logging is recorded in the file
// and holds for later connections.
Result<Db> open_db(const std::filesystem::path& path) {
  auto db = Db::open(path, OpenMode::ReadWrite);
  if (!db) return db;
  // A connection that could not get its bounds is not handed out; the caller gets the error
  // instead.
  if (auto st = set_lock_and_log_bounds(*db); !st) return fail(st.error());
  return db;
}

// Leaves out set_lock_and_log_bounds, which is meant for read-write connections: a reader never
// writes the log that the size limit applies to.
Result<Db> open_db_readonly(const std::filesystem::path& path) { return Db::open(path, OpenMode::ReadOnly); }

// Gives each of these tables one row when it is empty. Each INSERT names a single column, with the
// same value as that column's default, only because the SELECT form needs something to select; the
// other columns are filled from the table definition. The test is for emptiness and not for a
// first run, so a table whose rows were all removed gets its row back at the next start.
Status seed_default_rule_rows(Db& db) {
  constexpr std::string_view statements[] = {
      "INSERT INTO audio_rules (input_name) SELECT 'Mic/Aux' WHERE NOT EXISTS (SELECT 1 FROM audio_rules)",
      "INSERT INTO chat_analysis_config (window_seconds) SELECT 30 WHERE NOT EXISTS (SELECT 1 FROM "
      "chat_analysis_config)",
      "INSERT INTO transcriber_config (chunk_seconds) SELECT 10 WHERE NOT EXISTS (SELECT 1 FROM transcriber_config)",
      "INSERT INTO highlight_rules (window_seconds) SELECT 15 WHERE NOT EXISTS (SELECT 1 FROM highlight_rules)",
      "INSERT INTO chat_spike_config (spike_threshold) SELECT 3.0 WHERE NOT EXISTS (SELECT 1 FROM chat_spike_config)",
  };
  // Stops at the first failure. Running it again is harmless, since tables that already got their
  // row are skipped.
  for (auto sql : statements)
    if (auto n = db.execute(sql); !n) return fail(n.error());
  return {};
}

namespace {

// Whether `table` (keyed by an AUTOINCREMENT id) has never held a row:
// SQLite keeps the highest id it gave out in sqlite_sequence, and the row
// stays when every row of the table is deleted. A fresh table has none, and
// so has a table whose first seeding never committed.
Result<bool> never_held_a_row(Db& db, std::string_view table) {
  // sqlite_sequence exists only once some AUTOINCREMENT table has been created, so this must run
  // after the CREATE statements. After eight seeded rules are inserted and all deleted, its row
  // for keyword_rules is still there, the count is 1 and the answer is false.
  auto seen = db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_sequence WHERE name = ?1", table);
  if (!seen) return fail(seen.error());
  // The query gives an optional, though COUNT(*) yields a number in any case; the fallback 0 just
  // unwraps it.
  return seen->value_or(0) == 0;
}

// Runs `insert` in one transaction when `table` has never held a row: the
// defaults are written once, with the table, and a default the user deleted
// stays deleted.
template <class Insert>
Status seed_once(Db& db, std::string_view table, Insert insert) {
  // Asked before a transaction is opened, so that the usual start, with the table already seeded,
  // takes no write lock.
  auto fresh = never_held_a_row(db, table);
  if (!fresh) return fail(fresh.error());
  if (!*fresh) return {};
  // Immediate takes the write lock at the beginning, so a competing writer shows up here and not
  // halfway through the inserts.
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // Commit is reached only when every insert worked. SQLite updates sqlite_sequence in the same
  // transaction as the rows, so a set of defaults that was never committed does not count as
  // seeded, and the next start tries again.
  if (auto st = insert(); !st) return st;
  return tx->commit();
}

}  // namespace

// Writes the default rules in one go through seed_once, so either all eight are there or none.
Status seed_keyword_rules(Db& db) {
  return seed_once(db, "keyword_rules", [&]() -> Status {
    for (const auto& k : kKeywordSeeds) {
      // Window, case sensitivity and the enabled flag are left to the column defaults; "CLIP IT"
      // thus becomes 3 hits within 10 seconds from either source.
      if (auto n = db.execute("INSERT INTO keyword_rules (pattern, min_count, source) VALUES (?1, ?2, ?3)", k.pattern,
                              k.min_count, std::string_view("both"));
          !n)
        return fail(n.error());
    }
    // The voice rule fires on a lower count than the others, 1 instead of 3 or 5, so its values
    // are spelled out here.
    if (auto n = db.execute("INSERT INTO keyword_rules (pattern, min_count, window_seconds, source) "
                            "VALUES ('clip that', 1, 10, 'voice')");
        !n)
      return fail(n.error());
    return {};
  });
}

// Handles its two tables differently. The settings row is put back whenever its table is empty,
// while the phrases are written once and stay deleted if the user removes them.
Status seed_catch_phrases(Db& db) {
  // The row gets the fixed id 1 and starts disabled; the interval of 60 and the lookback of 15
  // seconds come from the column defaults.
  if (auto n = db.execute("INSERT INTO catch_phrase_config (id, enabled) SELECT 1, 0 "
                          "WHERE NOT EXISTS (SELECT 1 FROM catch_phrase_config)");
      !n)
    return fail(n.error());
  return seed_once(db, "catch_phrases", [&]() -> Status {
    // Each phrase row is enabled by its column default, independently of the settings row, which
    // starts at 0.
    for (std::string_view phrase : {"go to sleep my sweet child", "not today bitch"}) {
      if (auto n = db.execute("INSERT INTO catch_phrases (phrase) VALUES (?1)", phrase); !n) return fail(n.error());
    }
    return {};
  });
}

Status seed_voice_commands(Db& db) {
  // The default commands come with the settings row, once: a database that
  // has the row keeps its commands as the user left them, deleted defaults
  // included.
  auto made = db.execute("INSERT OR IGNORE INTO voice_command_config (id, enabled) VALUES (1, 1)");
  // The id is the primary key, so a row with id 1 already present turns the insert into a no-op
  // that reports 0 changed rows instead of an error.
  if (!made) return fail(made.error());
  // The changed count doubles as the first-run test: 1 means the settings row was made just now
  // and the commands are due, 0 means an earlier start made it.
  if (*made == 0) return {};
  constexpr std::pair<std::string_view, std::string_view> commands[] = {
      {"clip that", "clip"}, {"clip it", "clip"}, {"save that", "clip"}, {"mark this", "note"}, {"note this", "note"},
  };
  for (auto [phrase, action] : commands) {
    // The check on the phrase keeps a command the table already holds from being doubled, and
    // leaves its action as it is. ?1 appears twice but is bound once. The comparison is exact, so
    // "Clip that" would not count as "clip that".
    if (auto n = db.execute("INSERT INTO voice_commands (phrase, action) SELECT ?1, ?2 "
                            "WHERE NOT EXISTS (SELECT 1 FROM voice_commands WHERE phrase = ?1)",
                            phrase, action);
        !n)
      return fail(n.error());
  }
  return {};
}

// Safe to repeat on a database of any earlier state, and stops at the first error except in the
// repairs at the end. There is no transaction around the whole: steps done before a failure stay,
// and the next start passes over them and carries on.
Status create_schema(Db& db) {
  // Create the tables.
  for (auto [sql, step] : {std::pair{kCreateCoreTables, "create tables"}, std::pair{kCreateAiTables, "create tables"},
                           std::pair{kCreateReels, "create social_reels"},
                           std::pair{kCreatePublishing, "create social_accounts and social_posts"},
                           std::pair{kCreateBackupLog, "create backup_log"}}) {
    // All five batches have to run before any column is added, because the lists below also alter
    // social_reels, social_posts and backup_log.
    if (auto st = with_step(db.exec_batch(sql), step); !st) return fail(st.error());
  }

  // Columns of later versions.
  for (const auto& c : kColumnsA)
    if (auto st = add_column(db, c); !st) return fail(st.error());

  // Clip windows of the detector settings.
  for (const auto& c : kColumnsB)
    if (auto st = add_column(db, c); !st) return fail(st.error());
  // Kept in step with is_added_column, which searches the same lists.
  for (const auto& c : kColumnsC)
    if (auto st = add_column(db, c); !st) return fail(st.error());
  // The post recovery in init_database reads platform_steps, so this column must exist before that
  // UPDATE is prepared.
  for (const auto& c : kColumnsD)
    if (auto st = add_column(db, c); !st) return fail(st.error());

  // Seed rows.
  if (auto st = seed_keyword_rules(db); !st) return fail(st.error().context("seed keyword rules"));
  // Checked one type at a time, so a new entry in the seed list also reaches databases that
  // already have other event rules.
  for (const auto& e : kEventSeeds) {
    if (auto n = db.execute("INSERT INTO event_rules (event_type, min_amount) SELECT ?1, ?2 "
                            "WHERE NOT EXISTS (SELECT 1 FROM event_rules WHERE event_type = ?1)",
                            e.event_type, e.min_amount);
        !n)
      return fail(n.error().context("seed event rules"));
  }
  // Comes after the added columns, so the new rows get the defaults of those too, such as 'local'
  // for stt_backend in transcriber_config.
  if (auto st = seed_default_rule_rows(db); !st) return fail(st.error().context("seed rule settings"));
  // Starts disabled under the fixed id 1, with the table's own interval of 60 and lookback of 300
  // seconds.
  if (auto n = db.execute("INSERT INTO shoutout_detection_config (id, enabled) SELECT 1, 0 "
                          "WHERE NOT EXISTS (SELECT 1 FROM shoutout_detection_config)");
      !n)
    return fail(n.error().context("seed shout-out settings"));
  if (auto st = seed_catch_phrases(db); !st) return fail(st.error().context("seed catch phrases"));
  // The main flag starts at 0 while the flags of the single features take their defaults, which
  // are 1 except for toxic_detection_enabled.
  if (auto n = db.execute("INSERT INTO analyzer_config (id, enabled) SELECT 1, 0 "
                          "WHERE NOT EXISTS (SELECT 1 FROM analyzer_config)");
      !n)
    return fail(n.error().context("seed analyzer settings"));
  // Creates the settings row itself and uses that insert to decide whether the default commands
  // are due, so nothing else should insert row 1 of voice_command_config before it.
  if (auto st = seed_voice_commands(db); !st) return fail(st.error().context("seed voice commands"));

  // Seed the default settings, keeping any value already stored.
  for (const auto& c : kConfigSeeds) {
    // The key is the primary key, so a stored value wins: a backup_local_retention changed to "30"
    // is not set back to "7".
    if (auto n = db.execute("INSERT OR IGNORE INTO config (key, value) VALUES (?1, ?2)", c.key, c.value); !n)
      return fail(n.error().context("seed settings"));
  }

  // Indexes, and the two newest tables.
  if (auto st = with_step(db.exec_batch(kCreateIndexes), "create indexes"); !st) return fail(st.error());

  // Data repairs, after the indexes they read by.
  if (auto n = db.execute(kRepairUnreviewedClips); !n)
    log::warn("repair of pending clips failed", {{"error", n.error().message}});
  // The two repairs go through as one batch, so a separator is put between them. As with the clip
  // repair above, a failure is only logged: the schema itself is complete by then, and the repair
  // is tried again at the next start.
  if (auto st = db.exec_batch(std::string(kRepairDateTextTimes) + ";" + std::string(kRepairNumberTextTimes)); !st)
    log::warn("repair of transcription times failed", {{"error", st.error().message}});
  return {};
}

// To be run once per process, before other connections do any work: the recovery below takes each
// render or post still in progress for a leftover, and would also mark one that is really running.
Result<Db> init_database(const std::filesystem::path& db_path) {
  // The directory; a failure shows up as the open error below.
  std::error_code ec;
  // A bare file name such as "data.db" has no parent path, and there is then no directory to
  // create. The error code overload is used so that a failure does not throw.
  if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path(), ec);

  // Open, WAL, busy timeout.
  log::info(fmt::format("database: {}", db_path.string()));
  auto opened = Db::open(db_path, OpenMode::ReadWrite);
  if (!opened) return fail(opened.error().context("open database"));
  Db db = std::move(*opened);
  auto mode = db.query_value<std::string>("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error().context("set journal mode"));
  // The Result was checked above, so *mode is the optional row and **mode its text. Another mode
  // is only worth a warning, since the database still works with it, though readers and writers
  // then block each other more.
  if (!*mode || **mode != "wal")
    log::warn("database is not in write-ahead-log mode", {{"journal_mode", mode->value_or("")}});
  // Set before the schema work, so that its statements already wait for a lock held by another
  // connection.
  if (auto st = set_lock_and_log_bounds(db); !st) return fail(st.error().context("set busy timeout"));
  // Every step below is repeated at the next start, so the schema work need
  // not wait for the disk after each statement; the connection's own setting
  // comes back before it is handed out.
  auto synchronous = db.query_value<std::int64_t>("PRAGMA synchronous");
  // In write-ahead-log mode NORMAL syncs at checkpoints and not at each commit. A power cut can
  // then lose the latest commits, but does not damage the file. A failure here is ignored because
  // it only makes the start slower, and if the old value could not be read nothing is changed, as
  // there would be nothing to restore.
  if (synchronous && *synchronous) (void)db.exec_batch("PRAGMA synchronous = NORMAL");

  // Must precede the recovery, whose statements use tables and columns that may have been added
  // only now. An error return here or below needs no restore of the synchronous mode, because that
  // setting ends with the connection.
  if (auto st = create_schema(db); !st) return fail(st.error());

  // Restart recovery: no render or publication survives the process that ran it.
  if (auto n = recover(db,
                       "UPDATE social_reels SET render_status = 'error', render_error = ?1 "
                       "WHERE render_status = 'rendering'",
                       "renders");
      n > 0)
    log::warn(fmt::format("reset {} stale render(s) from previous session", n));
  // Every in-flight post state ends as failed so that retry can take it; at
  // start no publish task exists, so a pending post has none either.
  // Scheduled posts belong to the publish scheduler. A post whose run was
  // stopped while a creating request had no answer yet says so: its steps
  // hold the text for that ("unanswered").
  if (auto n = recover(db,
                       "UPDATE social_posts SET status = 'failed', error = COALESCE(CASE WHEN "
                       "json_valid(platform_steps) THEN json_extract(platform_steps, '$.unanswered') END, ?1) "
                       "WHERE status IN ('uploading', 'processing', 'finalizing', 'posting', 'publishing', 'pending')",
                       "social posts");
      n > 0)
    log::warn(fmt::format("reset {} stale social post(s) from previous session", n));

  // Puts back the number read earlier, for example 2 for FULL. A failure is fatal here, unlike
  // when lowering it, because the caller would otherwise get a connection with weaker durability
  // than it was opened with.
  if (synchronous && *synchronous)
    if (auto st = db.exec_batch(fmt::format("PRAGMA synchronous = {}", **synchronous)); !st)
      return fail(st.error().context("restore synchronous mode"));
  return db;
}

// Copies the whole log into the database file and cuts the log to zero length. Success means that
// this happened, so a caller can rely on the main file holding everything committed up to then.
Status checkpoint_wal(Db& db) {
  // A checkpoint that another connection runs at the same moment (the
  // periodic one, or another connection's automatic one) makes this one
  // answer busy at once, without a busy wait: it is tried again a few
  // times. Readers and writers are waited for by the busy handler.
  constexpr int kAttempts = 20;
  // The loop has no condition of its own and ends through one of the returns. With 20 attempts
  // there are at most 19 pauses of 25 ms, 475 ms in all, plus whatever time the busy handler
  // spends inside the attempts.
  for (int attempt = 1;; ++attempt) {
    // One row: whether it was kept from finishing, the log's pages, the pages copied.
    auto busy = db.query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
    // A failing statement is returned at once; only the busy answer, which arrives as a normal
    // row, is tried again.
    if (!busy) return fail(busy.error());
    // The first column is 0 when the checkpoint finished. A database that is not in
    // write-ahead-log mode also answers 0, so it counts as done.
    if (busy->value_or(0) == 0) return {};
    // Tested before the pause, so the last attempt does not sleep for nothing.
    if (attempt == kAttempts) return fail("the write-ahead log is in use by another connection");
    sqlite3_sleep(25);
  }
}

}  // namespace vantorel::db
