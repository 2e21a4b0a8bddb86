/*
 * Defines the plain data shapes that carry rows from SQLite to the rest of the program and on to
 * JSON, with select lists for many of them. A caller completes a select list with the rest of its
 * SQL, prepares and binds the statement, and passes it to a collector, or its current row to a
 * reader. The readers go by column position, not by name, so a record, its select list and its
 * reader have to change together. Members that can be NULL are std::optional, and a failed read
 * comes back through Result.
 */
#pragma once
// The records that rows of vantorel.db become, with their row readers and
// JSON forms. Fields are in column order: every query selects the columns in
// the order of its record, and the JSON keys follow the same order.
//
// Row readers take the current row of a statement the caller prepared and
// bound (see db/sqlite.hpp); a collect_* reader steps through all rows and
// fails as a whole at the first bad row.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/json.hpp"
#include "db/sqlite.hpp"

namespace vantorel::db {

// ---------------------------------------------------------------------------
// Streams, chat, events, notes

struct Stream {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::optional<std::string> game;
  // The three counts are not stored with the stream: kStreamColumns works each one out in a
  // subquery, so they are true at the time of the query and 0 for a stream with no matching rows.
  std::int64_t clip_count = 0;
  std::int64_t note_count = 0;
  std::int64_t transcription_count = 0;
};

struct ChatMessage {
  std::int64_t id = 0;
  std::string platform;
  std::string timestamp;
  std::string username;
  std::optional<std::string> display_name;
  std::string message;
  std::optional<std::string> badges;
  bool is_mod = false;
  bool is_sub = false;
};

struct PlatformEvent {
  std::int64_t id = 0;
  std::string platform;
  std::string event_type;
  std::string username;
  // A plain string here but optional in ChatMessage, so code that handles both records cannot
  // treat the two names alike.
  std::string display_name;
  std::int64_t amount = 0;
  std::string sub_plan;
  std::optional<std::string> message;
  bool shouted_out = false;
  std::string created_at;
  // Stands after created_at, apart from shouted_out, because the select list ends with it; moving
  // it up beside the flag would break the match by position.
  std::optional<std::string> shouted_out_by;
};

struct StreamNote {
  std::int64_t id = 0;
  // A note can exist without a stream, so code that groups notes by stream has to handle the empty
  // case.
  std::optional<std::int64_t> stream_id;
  std::string timestamp;
  double stream_seconds = 0;
  std::string label;
  // The same value that stream_note_from_row falls back to, so a note built in code and a row
  // without a source agree.
  std::string source = "manual";
};

// (stream_seconds, label) of one note.
struct NoteMark {
  double stream_seconds = 0;
  std::string label;
};

// (integer, text): transcript lines (start ms, text), reels waiting for a
// cloud copy (id, output path).
struct IdText {
  std::int64_t id = 0;
  std::string text;
};

// (username, message) of one chat line.
struct ChatLine {
  std::string username;
  std::string message;
};

// The select lists of these records, for statements built elsewhere.
inline constexpr std::string_view kChatMessageColumns =
    "SELECT id, platform, timestamp, username, display_name, message, badges, is_mod, is_sub";
// The adjacent literals are joined with nothing between them, so the comma and space that end the
// first piece are needed to keep created_at and shouted_out_by apart.
inline constexpr std::string_view kPlatformEventColumns =
    "SELECT id, platform, event_type, username, display_name, amount, sub_plan, message, shouted_out, created_at, "
    "shouted_out_by";
// Ends right after the last column name, so the text a caller appends has to start with a space,
// as in " FROM stream_notes".
inline constexpr std::string_view kStreamNoteColumns = "SELECT id, stream_id, timestamp, stream_seconds, label, source";
// The FROM clause has to give the stream table the alias s, which the subqueries refer to. Only
// clip_count skips soft-deleted rows: a stream with three clips, one of them deleted, gets 2.
inline constexpr std::string_view kStreamColumns =
    "SELECT s.id, s.started_at, s.ended_at, s.title, s.game, "
    "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL) as clip_count, "
    "(SELECT COUNT(*) FROM stream_notes WHERE stream_id = s.id) as note_count, "
    "(SELECT COUNT(*) FROM transcriptions WHERE stream_id = s.id) as transcription_count";

// Expects the eight columns of kStreamColumns, the three computed counts last.
Result<Stream> stream_from_row(const Row& row);
Result<ChatMessage> chat_message_from_row(const Row& row);
Result<PlatformEvent> platform_event_from_row(const Row& row);
Result<StreamNote> stream_note_from_row(const Row& row);  // `source` falls back to "manual"

// The next row as a ChatMessage, or none at the end of the rows.
Result<std::optional<ChatMessage>> next_chat_message_row(Statement& st);
// Holds the whole result in memory, while next_chat_message_row lets a caller work through a long
// history one message at a time.
Result<std::vector<ChatMessage>> collect_chat_rows(Statement& st);
Result<std::vector<PlatformEvent>> collect_events(Statement& st);
Result<std::vector<StreamNote>> collect_stream_notes(Statement& st);
Result<std::vector<Stream>> collect_stream_list_rows(Statement& st);
Result<std::vector<NoteMark>> collect_note_marks(Statement& st);
Result<std::vector<IdText>> collect_id_text_pairs(Statement& st);
Result<std::vector<std::string>> collect_strings(Statement& st);
Result<std::vector<ChatLine>> collect_chat_lines(Statement& st);

// These overloads take one argument and return the object. They are not the two-argument to_json
// hook that nlohmann/json calls by itself, so a record has to be converted by an explicit call.
ojson to_json(const Stream& r);
ojson to_json(const ChatMessage& r);
ojson to_json(const PlatformEvent& r);
ojson to_json(const StreamNote& r);

// ---------------------------------------------------------------------------
// Clips, transcriptions, merge suggestions

struct Clip {
  std::int64_t id = 0;
  std::optional<std::int64_t> stream_id;
  std::string created_at;
  std::string recording_path;
  // Optional while recording_path is not: a clip can be on record with only the recording it
  // refers to and no file of its own.
  std::optional<std::string> clip_path;
  double start_seconds = 0;
  // list_social_reels takes end_seconds minus start_seconds as the length of the clip, so both
  // have to count from the same origin.
  double end_seconds = 0;
  std::string trigger_type;
  std::optional<std::string> label;
  std::optional<std::string> metadata;
  std::string status;
  bool starred = false;
  std::optional<std::string> ai_verdict;
  std::optional<std::string> ai_reasoning;
  std::optional<std::string> ai_title;
  std::optional<std::string> ai_description;
  // Held beside start_seconds and end_seconds, so filling in this trim leaves the bounds of the
  // clip itself as they were. Either end can be missing.
  std::optional<double> ai_trim_start;
  std::optional<double> ai_trim_end;
  std::optional<std::string> cloud_url;
  std::optional<std::string> cloud_encoding;
  std::optional<std::string> subtitle_path;
  std::optional<std::string> cloud_subtitle_url;
};

struct Transcription {
  std::int64_t id = 0;
  std::optional<std::int64_t> stream_id;
  std::int64_t start_time = 0;  // ms since the Unix epoch
  std::int64_t end_time = 0;
  std::string text;
  std::optional<double> confidence;
  // An empty level means that no value is stored, which is different from a level of 0; averages
  // have to skip it.
  std::optional<double> rms_db;
  std::optional<double> peak_db;
  std::optional<double> crest_factor;
  std::optional<std::string> speaker_id;
  // The _json members carry the column text as it is. The record does not parse it, so bad JSON
  // shows up only where the text is used.
  std::optional<std::string> audio_events_json;
  std::optional<std::string> entities_json;
  std::optional<std::string> subtitle_content;
  std::optional<std::string> words_json;
};

struct ClipMergeSuggestion {
  std::int64_t id = 0;
  // Required here, although Clip::stream_id is optional: a suggestion cannot be held for clips
  // that have no stream.
  std::int64_t stream_id = 0;
  std::string clip_ids;  // JSON array text
  double suggested_start = 0;
  double suggested_end = 0;
  std::optional<std::string> title;
  std::optional<std::string> reasoning;
  std::string status;
  std::string created_at;
};

struct SubtitleChunk {
  // Whole milliseconds, whereas the bounds of a Clip are fractional seconds: 12.5 s there
  // corresponds to 12500 here.
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string subtitle_content;
};

struct PendingClipUpload {
  std::int64_t id = 0;
  // Not optional, unlike Clip::clip_path, so a statement that fills this record has to leave out
  // clips without a file.
  std::string clip_path;
  std::optional<std::string> subtitle_path;
};

// The 22 clip columns and the 14 transcription columns (with FROM).
inline constexpr std::string_view kClipColumns =
    "SELECT id, stream_id, created_at, recording_path, clip_path, start_seconds, end_seconds, "
    "trigger_type, label, metadata, status, starred, ai_verdict, ai_reasoning, ai_title, ai_description, "
    "ai_trim_start, ai_trim_end, cloud_url, cloud_encoding, subtitle_path, cloud_subtitle_url";
// CAST makes the times whole numbers whatever form they were stored in, dropping any fraction:
// 1500.7 is read as 1500. A caller appends WHERE directly, since the FROM clause is already here.
inline constexpr std::string_view kTranscriptionColumns =
    "SELECT id, stream_id, CAST(start_time AS INTEGER), CAST(end_time AS INTEGER), text, confidence, rms_db, "
    "peak_db, crest_factor, speaker_id, audio_events_json, entities_json, subtitle_content, words_json "
    "FROM transcriptions";

Result<Clip> clip_from_row(const Row& row);
Result<Transcription> transcription_from_row(const Row& row);
Result<ClipMergeSuggestion> merge_suggestion_from_row(const Row& row);
// No select list is declared for this record, so the statement has to supply start, end and
// content in the order of the members.
Result<SubtitleChunk> subtitle_chunk_from_row(const Row& row);
Result<std::vector<Clip>> collect_clip_rows(Statement& st);
Result<std::vector<Transcription>> collect_transcription_rows(Statement& st);

ojson to_json(const Clip& r);
ojson to_json(const Transcription& r);
ojson to_json(const ClipMergeSuggestion& r);

// ---------------------------------------------------------------------------
// Settings, secrets, rules

struct SecretRow {
  std::string key;
  // Ciphertext and nonce belong together: replacing one without the other leaves bytes that can no
  // longer be decrypted. No JSON form is declared for this record.
  Bytes ciphertext;
  Bytes nonce;
};

struct KeywordRule {
  std::int64_t id = 0;
  std::string pattern;
  bool case_sensitive = false;
  std::int64_t min_count = 0;
  std::int64_t window_seconds = 0;
  std::string source;
  // A rule built in code starts switched off, so enabling it takes an explicit assignment or a
  // stored row.
  bool enabled = false;
};

struct EventRule {
  std::int64_t id = 0;
  std::string event_type;
  std::int64_t min_amount = 0;
  bool enabled = false;
  // Whole seconds before and after the trigger. ClipWindow holds the same pair by itself; 20 and
  // 10 keep 30 seconds around the trigger.
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
};

struct AudioRule {
  std::int64_t id = 0;
  std::string input_name;
  double spike_threshold = 0;
  double min_energy = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
};

struct CatchPhrase {
  std::int64_t id = 0;
  std::string phrase;
  bool enabled = false;
};

struct VoiceCommand {
  std::int64_t id = 0;
  std::string phrase;
  std::string action;
  bool enabled = false;
};

struct ChatSpikeConfig {
  std::int64_t id = 0;
  double spike_threshold = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  std::int64_t min_baseline_messages = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
};

struct ChatAnalysisConfig {
  std::int64_t id = 0;
  std::int64_t window_seconds = 0;
  std::int64_t emote_threshold = 0;
  double hype_trigger_threshold = 0;
  std::int64_t cooldown_s = 0;
  double spam_similarity_threshold = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
};

struct HighlightRule {
  std::int64_t id = 0;
  std::int64_t window_seconds = 0;
  // Spelt out in this record but cooldown_s in the other rules and configs, so code that handles
  // them alike cannot rely on one member name.
  std::int64_t cooldown_seconds = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
};

struct AnalyzerConfig {
  std::int64_t id = 0;
  bool enabled = false;
  std::int64_t check_interval_s = 0;
  std::int64_t lookback_window_s = 0;
  bool auto_notes_enabled = false;
  bool catch_phrases_enabled = false;
  bool shoutout_enabled = false;
  bool toxic_detection_enabled = false;
  // The one flag in this record that starts true; a default AnalyzerConfig has suggestions on
  // while enabled is still false.
  bool suggestions_enabled = true;
};

struct CatchPhraseConfig {
  std::int64_t id = 0;
  bool enabled = false;
  // Independent of the members with the same names in AnalyzerConfig: changing the interval in one
  // record does not change the other.
  std::int64_t check_interval_s = 0;
  std::int64_t lookback_window_s = 0;
};

struct VoiceCommandConfig {
  std::int64_t id = 0;
  bool enabled = false;
};

struct TranscriberConfig {
  std::int64_t id = 0;
  bool enabled = false;
  std::int64_t chunk_seconds = 0;
  double silence_threshold = 0;
  std::string audio_source;
  std::string stt_backend;
  std::string language;
  std::string whisper_model;
  std::string compute_device;
  bool cloud_audio_events = true;
  bool cloud_diarize = false;
  std::int64_t cloud_num_speakers = 0;
  std::string cloud_keyterms;
  std::string cloud_entity_detection;
  bool cloud_word_timestamps = true;
  std::string cloud_subtitle_format;
  // The four trigger flags start true, as do cloud_audio_events and cloud_word_timestamps. They
  // say nothing about whether transcription runs at all, since enabled starts false.
  bool cloud_trigger_applause = true;
  bool cloud_trigger_laughter = true;
  bool cloud_trigger_cheering = true;
  bool cloud_trigger_music = true;
};

// Pre and post seconds of recording to keep around a trigger.
struct ClipWindow {
  std::int64_t pre = 0;
  std::int64_t post = 0;
  // Compares both members, and C++20 derives != from it, so {10, 5} equals {10, 5} but differs
  // from {5, 10}.
  bool operator==(const ClipWindow&) const = default;
};

Result<std::vector<VoiceCommand>> collect_voice_commands(Statement& st);  // id, phrase, action, enabled
Result<std::vector<CatchPhrase>> collect_catch_phrases(Statement& st);    // id, phrase, enabled

ojson to_json(const KeywordRule& r);
ojson to_json(const EventRule& r);
ojson to_json(const AudioRule& r);
ojson to_json(const CatchPhrase& r);
ojson to_json(const VoiceCommand& r);
ojson to_json(const ChatSpikeConfig& r);
ojson to_json(const ChatAnalysisConfig& r);
ojson to_json(const HighlightRule& r);
ojson to_json(const AnalyzerConfig& r);
ojson to_json(const CatchPhraseConfig& r);
ojson to_json(const VoiceCommandConfig& r);
ojson to_json(const TranscriberConfig& r);

// ---------------------------------------------------------------------------
// Social reels

struct SocialReel {
  std::int64_t id = 0;
  std::int64_t clip_id = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<double> trim_start;
  std::optional<double> trim_end;
  std::string aspect_ratio;
  std::string layout_preset;
  double crop_x = 0;
  double crop_y = 0;
  double crop_w = 1;
  double crop_h = 1;
  std::optional<std::string> bottom_slot;
  // Unlike the main crop, the bottom crop has no default values. Each of the four numbers can be
  // missing by itself, so test each before use.
  std::optional<double> bottom_crop_x;
  std::optional<double> bottom_crop_y;
  std::optional<double> bottom_crop_w;
  std::optional<double> bottom_crop_h;
  std::optional<std::string> bottom_color;
  // Plain here although its column allows NULL, as are output_resolution and render_status. Edits
  // refuse null for these three keys, because a stored NULL would not fit the record.
  double split_ratio = 0.6;
  bool subtitles_enabled = true;
  std::string subtitle_style_json;
  std::optional<std::string> subtitle_edits_json;
  double sub2_x = 0.5;
  double sub2_y = 0.95;
  bool censor_enabled = true;
  std::optional<std::string> censor_words_json;
  std::optional<std::string> title;
  std::optional<std::string> description;
  // forget_reel_output compares this text exactly before clearing it, so a path rewritten in
  // another form no longer matches.
  std::optional<std::string> output_path;
  std::string output_resolution;
  std::string render_status;
  std::optional<std::string> render_error;
  std::optional<std::string> render_started_at;
  std::optional<std::string> render_completed_at;
  std::optional<std::string> cuts_json;
  // A user edit may set this flag, while render_status is reserved for the agent.
  bool ready_for_render = false;
  std::optional<std::string> cloud_url;
  // Not among the keys that reel edits recognise: update_social_reel ignores it and the column
  // keeps its value.
  std::optional<std::string> generated_content_json;
};

struct SocialReelListItem {
  SocialReel reel;
  // Comes from the clip's ai_title in list_social_reels, not from the reel's own title. It is
  // empty when the clip has no such title or the join finds no clip.
  std::optional<std::string> clip_title;
  std::optional<double> clip_duration;
};

// One timed word of a reel (also the aligner's word shape).
struct AlignedWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<std::string> speaker_id;
};

struct SocialReelWithWords {
  SocialReel reel;
  std::vector<AlignedWord> words;
};

// The 38 reel columns in table order (no SELECT, no FROM), and the same with
// the alias "r.".
extern const std::string kSocialReelColumnList;
// Needed in joins with clips, where bare names such as id and created_at would be ambiguous. Both
// lists are run-time strings, so the initialiser of a global in another source file must not rely
// on them being built yet.
extern const std::string kSocialReelColumnListAliased;

Result<SocialReel> social_reel_from_row(const Row& row);
// Reads the 38 reel columns first and then the clip title and duration, at positions 38 and 39
// counting from zero.
Result<SocialReelListItem> social_reel_list_item_from_row(const Row& row);
Result<std::vector<SocialReel>> collect_social_reels(Statement& st);
Result<std::vector<SocialReelListItem>> collect_social_reel_list_items(Statement& st);

ojson to_json(const SocialReel& r);
// Writes the 38 reel keys into an object the caller opened.
void serialize_social_reel_fields(ojson& object, const SocialReel& r);
ojson to_json(const SocialReelListItem& r);
ojson to_json(const AlignedWord& w);
ojson to_json(const SocialReelWithWords& r);

// ---------------------------------------------------------------------------
// Social posts and accounts

struct SocialPost {
  std::int64_t id = 0;
  std::int64_t reel_id = 0;
  std::string platform;
  // A post can be stored before the platform has given it an id, so the row's own id is the key to
  // use.
  std::optional<std::string> platform_post_id;
  std::optional<std::string> platform_url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> hashtags_json;
  std::optional<std::string> visibility;
  std::string status;
  std::optional<std::string> error;
  double progress = 0;
  std::optional<std::string> published_at;
  std::string created_at;
  std::optional<std::string> scheduled_at;
  // Separate from status: a post carries both values, and reading one does not tell the other.
  std::optional<std::string> scheduled_status;
  std::optional<double> thumbnail_time;
};

// The tokens are kept encrypted; the JSON form never carries them.
struct SocialAccount {
  std::int64_t id = 0;
  std::string platform;
  std::optional<std::string> username;
  std::optional<std::string> platform_user_id;
  Bytes access_token_enc;
  Bytes access_token_nonce;
  // The refresh token can be absent, but it needs its own nonce when present, so set or clear the
  // two members together.
  std::optional<Bytes> refresh_token_enc;
  std::optional<Bytes> refresh_token_nonce;
  std::optional<std::string> token_expires_at;
  std::optional<std::string> scopes;
  std::string created_at;
  std::string updated_at;
};

struct ScheduledPost {
  std::int64_t id = 0;
  std::int64_t reel_id = 0;
  std::optional<std::string> reel_title;
  std::string platform;
  std::optional<std::string> title;
  std::optional<std::string> scheduled_at;
  std::string status;
  std::optional<std::string> scheduled_status;
};

inline constexpr std::string_view kSocialPostColumns =
    "SELECT id, reel_id, platform, platform_post_id, platform_url, title, description, hashtags_json, visibility, "
    "status, error, progress, published_at, created_at, scheduled_at, scheduled_status, thumbnail_time";
inline constexpr std::string_view kSocialAccountColumns =
    "SELECT id, platform, username, platform_user_id, access_token_enc, access_token_nonce, refresh_token_enc, "
    "refresh_token_nonce, token_expires_at, scopes, created_at, updated_at";
// Needs the aliases sp for the posts and sr for the reels. Both tables have a title: the third
// column is that of the reel, the fifth that of the post.
inline constexpr std::string_view kScheduledPostColumns =
    "SELECT sp.id, sp.reel_id, sr.title, sp.platform, sp.title, sp.scheduled_at, sp.status, sp.scheduled_status";

Result<SocialPost> social_post_from_row(const Row& row);
Result<SocialAccount> social_account_from_row(const Row& row);
Result<ScheduledPost> scheduled_post_from_row(const Row& row);
Result<std::vector<SocialPost>> collect_social_posts(Statement& st);
Result<std::vector<SocialAccount>> collect_social_accounts(Statement& st);
Result<std::vector<ScheduledPost>> collect_scheduled_posts(Statement& st);

ojson to_json(const SocialPost& r);
// The expiry time is left out along with the tokens, so a client sees the scopes but not when
// access ends.
ojson to_json(const SocialAccount& r);  // id, platform, username, platform_user_id, scopes, created_at, updated_at
ojson to_json(const ScheduledPost& r);
// Adds "post_ids": [ids...] to the reply object.
void serialize_post_ids(ojson& reply, const std::vector<std::int64_t>& ids);

// ---------------------------------------------------------------------------
// Analytics

struct ChatSentiment {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  // An integer, unlike the text timestamp of ChatMessage, so the two cannot be compared without a
  // conversion.
  std::int64_t timestamp = 0;
  double score = 0;
  std::int64_t sample_size = 0;
  std::string source;
  std::optional<std::string> mood;
};

struct ChatVelocity {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::int64_t timestamp = 0;
  double messages_per_sec = 0;
  std::int64_t unique_chatters = 0;
};

struct StreamTopic {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string label;
  std::optional<std::string> description;
};

struct StreamSummary {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::string provider;
  std::string model;
  // Empty means that no count is stored, not that no tokens were used; totals should not treat the
  // two as the same fact.
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::string raw_response;
  std::string created_at;
};

struct StreamTrendRow {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::int64_t clip_count = 0;
  // Optional here but plain in StreamSummary, so a trend row can stand for a stream that has no
  // such text.
  std::optional<std::string> raw_response;
};

struct StreamStatsRow {
  std::int64_t id = 0;
  std::string started_at;
  // Not optional, unlike Stream::ended_at, so the statement has to leave out streams that have no
  // end yet.
  std::string ended_at;
  std::int64_t clip_count = 0;
  std::int64_t chat_count = 0;
  std::int64_t raid_count = 0;
  std::int64_t sub_count = 0;
  std::int64_t bits_total = 0;
  std::int64_t approved_count = 0;
  std::int64_t word_count = 0;
};

ojson to_json(const ChatSentiment& r);
ojson to_json(const ChatVelocity& r);
ojson to_json(const StreamTopic& r);

// A list of records as a JSON array.
template <class T>
ojson to_json_array(const std::vector<T>& items) {
  // Starting from array() makes an empty vector come out as [] and not as null.
  ojson arr = ojson::array();
  // The overload is picked by the element type and also looked up where the template is
  // instantiated, so a record declared further down in this namespace works too. The order of the
  // vector is kept.
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

}  // namespace vantorel::db
