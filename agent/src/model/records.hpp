/*
 * Carries database rows through the agent as plain structs and turns many of them into JSON for
 * its answers. A row reader fills a struct through its VANTOREL_RECORD list, a to_json overload
 * makes an ojson object of it, and the serialize functions turn that into text; serialize_clips
 * skips the object and writes from the fields. The structs own their values and share no state, so
 * a copy can be changed freely. Records without a to_json here, such as IdText or SecretRow, have
 * no JSON form in this header. Field names double as JSON keys, so renaming one changes what
 * clients receive.
 */
#pragma once
// The records that rows of vantorel.db become, and their JSON forms. Each
// record declares its fields once, in column order: the row readers of
// db/rows.hpp read the columns in that order and the JSON writer writes the
// keys in it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/result.hpp"
#include "model/fields.hpp"
#include "model/json.hpp"

namespace vantorel::model {

// ---------------------------------------------------------------------------
// Streams, chat, events, notes

struct Stream {
  // The list in VANTOREL_RECORD, not the member declarations, is what readers and writers follow,
  // so a new member has to be added in both places and the queries must select the new column at
  // the same position.
  std::int64_t id = 0;
  std::string started_at;
  // Optional members stand for columns that may hold nothing. Keep that apart from an empty text:
  // a stream with no title and a stream titled with an empty string are different values here.
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::int64_t clip_count = 0;
  std::int64_t note_count = 0;
  std::int64_t transcription_count = 0;
  VANTOREL_RECORD(Stream, VF(id), VF(started_at), VF(ended_at), VF(title), VF(game), VF(clip_count), VF(note_count),
                  VF(transcription_count))
};

// The stored form of a chat line. The live form written by live_chat_message_json differs: its
// timestamp is an integer in milliseconds where this one is text, and it also carries emotes,
// color and message_id, which have no member here.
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
  VANTOREL_RECORD(ChatMessage, VF(id), VF(platform), VF(timestamp), VF(username), VF(display_name), VF(message),
                  VF(badges), VF(is_mod), VF(is_sub))
};

// The stored form of an event. Its id is a plain number, while the live form in live.hpp may have
// none and then omits the key; the time is the text created_at here and the integer timestamp_ms
// there.
struct PlatformEvent {
  std::int64_t id = 0;
  std::string platform;
  std::string event_type;
  std::string username;
  std::string display_name;
  std::int64_t amount = 0;
  std::string sub_plan;
  std::optional<std::string> message;
  bool shouted_out = false;
  std::string created_at;
  // Comes after created_at although it belongs with shouted_out. Moving it up in the list beside
  // the flag would make the reader take created_at, also a text, for the wrong member.
  std::optional<std::string> shouted_out_by;
  VANTOREL_RECORD(PlatformEvent, VF(id), VF(platform), VF(event_type), VF(username), VF(display_name), VF(amount),
                  VF(sub_plan), VF(message), VF(shouted_out), VF(created_at), VF(shouted_out_by))
};

struct StreamNote {
  std::int64_t id = 0;
  std::optional<std::int64_t> stream_id;
  std::string timestamp;
  double stream_seconds = 0;
  std::string label;
  // Listed with VD, so a source column that cannot be read leaves "manual" in place. Changing this
  // initial value therefore also changes what such rows report.
  std::string source = "manual";
  VANTOREL_RECORD(StreamNote, VF(id), VF(stream_id), VF(timestamp), VF(stream_seconds), VF(label), VD(source))
};

// (stream_seconds, label) of one note.
struct NoteMark {
  double stream_seconds = 0;
  std::string label;
  VANTOREL_RECORD(NoteMark, VF(stream_seconds), VF(label))
};

// (integer, text): transcript lines (start ms, text), reels waiting for a
// cloud copy (id, output path).
struct IdText {
  // Not always a row id: for a transcript line this is the start time in milliseconds, so it must
  // not be used to look up a transcription.
  std::int64_t id = 0;
  std::string text;
  VANTOREL_RECORD(IdText, VF(id), VF(text))
};

// The newest stream of a mode that may be resumed.
struct StreamOpening {
  // These are the first three fields of Stream in the same order, enough to decide on resuming
  // without reading the title, game and counts.
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  VANTOREL_RECORD(StreamOpening, VF(id), VF(started_at), VF(ended_at))
};

// The AI clip loop's reads over one window: the newest chat mood, the audio
// levels and the events of the window.
struct SentimentMark {
  // Score and mood also exist in ChatSentiment, but there sample_size and source lie between them.
  // A query for this record has to select just the two columns, score first.
  double score = 0;
  std::optional<std::string> mood;
  VANTOREL_RECORD(SentimentMark, VF(score), VF(mood))
};

struct AudioLevels {
  // Each level is optional on its own because 0 is a real value in decibels and so cannot stand
  // for "not measured". Test each one before using it in arithmetic.
  std::optional<double> rms_db;
  std::optional<double> peak_db;
  std::optional<double> crest_factor;
  VANTOREL_RECORD(AudioLevels, VF(rms_db), VF(peak_db), VF(crest_factor))
};

// A shortened PlatformEvent: four of its eleven fields, without id, platform or time. Two equal
// events in a window therefore give two equal lines that cannot be told apart afterwards.
struct EventLine {
  std::string event_type;
  std::string display_name;
  std::int64_t amount = 0;
  std::optional<std::string> message;
  VANTOREL_RECORD(EventLine, VF(event_type), VF(display_name), VF(amount), VF(message))
};

// (username, message) of one chat line.
struct ChatLine {
  std::string username;
  std::string message;
  VANTOREL_RECORD(ChatLine, VF(username), VF(message))
};

// Each of these overloads is defined in records.cpp by a VANTOREL_FIELD_WRITER line. A new record
// with a JSON form needs both the declaration here and the line there; with the declaration alone,
// its callers compile but do not link.
ojson to_json(const Stream& r);
ojson to_json(const ChatMessage& r);
ojson to_json(const PlatformEvent& r);
ojson to_json(const StreamNote& r);
std::string serialize_stream_note(const StreamNote& note);

// ---------------------------------------------------------------------------
// Clips, transcriptions, merge suggestions

struct Clip {
  std::int64_t id = 0;
  std::optional<std::int64_t> stream_id;
  std::string created_at;
  // The recording is required while clip_path is optional, so a clip can exist as a span of a
  // recording without a file of its own. Check clip_path before opening it.
  std::string recording_path;
  std::optional<std::string> clip_path;
  // The span is stored as two positions and there is no length field. A clip from 65 to 95 seconds
  // is 30 seconds long, found by subtracting; SocialReelListItem carries the length separately as
  // clip_duration.
  double start_seconds = 0;
  double end_seconds = 0;
  std::string trigger_type;
  std::optional<std::string> label;
  // Kept as text here, unlike the metadata of a clip request's answer, which extracted_clip_json
  // parses into a JSON value.
  std::optional<std::string> metadata;
  std::string status;
  bool starred = false;
  std::optional<std::string> ai_verdict;
  std::optional<std::string> ai_reasoning;
  std::optional<std::string> ai_title;
  std::optional<std::string> ai_description;
  // The proposed trim is held beside start_seconds and end_seconds and does not replace them. It
  // is optional because 0 can be a valid start, so absence must be tested with has_value and not
  // by comparing with 0.
  std::optional<double> ai_trim_start;
  std::optional<double> ai_trim_end;
  std::optional<std::string> cloud_url;
  std::optional<std::string> cloud_encoding;
  std::optional<std::string> subtitle_path;
  std::optional<std::string> cloud_subtitle_url;
  // Twenty-two columns, with long runs of the same type. Swapping two neighbours such as ai_title
  // and ai_description still compiles and reads without complaint, but puts each text under the
  // other's key.
  VANTOREL_RECORD(Clip, VF(id), VF(stream_id), VF(created_at), VF(recording_path), VF(clip_path), VF(start_seconds),
                  VF(end_seconds), VF(trigger_type), VF(label), VF(metadata), VF(status), VF(starred), VF(ai_verdict),
                  VF(ai_reasoning), VF(ai_title), VF(ai_description), VF(ai_trim_start), VF(ai_trim_end), VF(cloud_url),
                  VF(cloud_encoding), VF(subtitle_path), VF(cloud_subtitle_url))
};

// One transcribed stretch of speech. Only the times and the text are sure to be there; confidence,
// levels, speaker and the JSON texts are optional, so code that uses them has to cope with rows
// that have none.
struct Transcription {
  std::int64_t id = 0;
  std::optional<std::int64_t> stream_id;
  std::int64_t start_time = 0;  // ms since the Unix epoch
  std::int64_t end_time = 0;
  std::string text;
  std::optional<double> confidence;
  std::optional<double> rms_db;
  std::optional<double> peak_db;
  std::optional<double> crest_factor;
  std::optional<std::string> speaker_id;
  std::optional<std::string> audio_events_json;
  std::optional<std::string> entities_json;
  std::optional<std::string> subtitle_content;
  std::optional<std::string> words_json;
  VANTOREL_RECORD(Transcription, VF(id), VF(stream_id), VF(start_time), VF(end_time), VF(text), VF(confidence),
                  VF(rms_db), VF(peak_db), VF(crest_factor), VF(speaker_id), VF(audio_events_json), VF(entities_json),
                  VF(subtitle_content), VF(words_json))
};

// A proposal to join several clips of one stream into one span. Unlike Clip, its stream_id is not
// optional, so a clip without a stream cannot be described by a suggestion's stream.
struct ClipMergeSuggestion {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::string clip_ids;  // JSON array text
  double suggested_start = 0;
  double suggested_end = 0;
  std::optional<std::string> title;
  std::optional<std::string> reasoning;
  std::string status;
  std::string created_at;
  VANTOREL_RECORD(ClipMergeSuggestion, VF(id), VF(stream_id), VF(clip_ids), VF(suggested_start), VF(suggested_end),
                  VF(title), VF(reasoning), VF(status), VF(created_at))
};

struct SubtitleChunk {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  // Plain text here but optional in Transcription, so this record has no way to say that a chunk
  // lacks subtitles.
  std::string subtitle_content;
  VANTOREL_RECORD(SubtitleChunk, VF(start_ms), VF(end_ms), VF(subtitle_content))
};

struct PendingClipUpload {
  std::int64_t id = 0;
  // Plain text although Clip allows none, so this record describes only clips that have a file.
  // The subtitle file stays optional, and a clip without one can still be waiting for its upload.
  std::string clip_path;
  std::optional<std::string> subtitle_path;
  VANTOREL_RECORD(PendingClipUpload, VF(id), VF(clip_path), VF(subtitle_path))
};

ojson to_json(const Clip& r);
ojson to_json(const Transcription& r);
ojson to_json(const ClipMergeSuggestion& r);
// The JSON texts of clip, transcription and suggestion lists.
std::string serialize_clip(const Clip& clip);
// Does not pass through to_json(const Clip&), while serialize_clip does. Both follow Clip's field
// list and agree as long as that is the only source of keys; a key added by hand in to_json would
// appear for a single clip but be missing from lists.
std::string serialize_clips(const std::vector<Clip>& clips);
// Builds the whole ojson array before making the text, so memory grows with the number of rows and
// their texts. No rows give "[]", not null.
std::string serialize_transcriptions(const std::vector<Transcription>& rows);
std::string serialize_merge_suggestions(const std::vector<ClipMergeSuggestion>& rows);

// ---------------------------------------------------------------------------
// Settings, secrets, rules

struct ConfigEntry {
  std::string key;
  std::string value;
  VANTOREL_RECORD(ConfigEntry, VF(key), VF(value))
};

// The sealed value of one secret.
struct SecretValue {
  // Ciphertext and nonce belong together: a sealed value opens only with the nonce it was sealed
  // with. Read, copy and replace them as a pair, because mixing the nonce of one row with the
  // ciphertext of another makes the value unreadable.
  Bytes ciphertext;
  Bytes nonce;
  VANTOREL_RECORD(SecretValue, VF(ciphertext), VF(nonce))
};

// The same pair as SecretValue with the key in front, for reads that return several secrets. The
// extra first column means the two records cannot share one column list.
struct SecretRow {
  std::string key;
  Bytes ciphertext;
  Bytes nonce;
  VANTOREL_RECORD(SecretRow, VF(key), VF(ciphertext), VF(nonce))
};

// A default-built rule has enabled false and its numbers at 0, so it is off until it is filled
// from a row or by code. The other rule records below start the same way.
struct KeywordRule {
  std::int64_t id = 0;
  std::string pattern;
  bool case_sensitive = false;
  std::int64_t min_count = 0;
  std::int64_t window_seconds = 0;
  std::string source;
  bool enabled = false;
  VANTOREL_RECORD(KeywordRule, VF(id), VF(pattern), VF(case_sensitive), VF(min_count), VF(window_seconds), VF(source),
                  VF(enabled))
};

struct EventRule {
  std::int64_t id = 0;
  std::string event_type;
  std::int64_t min_amount = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(EventRule, VF(id), VF(event_type), VF(min_amount), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

// What the rule of one event type asks for.
struct EventRuleTerms {
  // These are the last four fields of EventRule in the same order. The query must leave out id and
  // event_type; otherwise the id would land in min_amount, and a rule with id 7 would ask for an
  // amount of 7.
  std::int64_t min_amount = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(EventRuleTerms, VF(min_amount), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

// Each audio rule names its own input and carries its own threshold, baseline window, cooldown and
// clip window, so two inputs can be tuned separately.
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
  VANTOREL_RECORD(AudioRule, VF(id), VF(input_name), VF(spike_threshold), VF(min_energy), VF(baseline_window_s),
                  VF(cooldown_s), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

struct CatchPhrase {
  std::int64_t id = 0;
  std::string phrase;
  bool enabled = false;
  VANTOREL_RECORD(CatchPhrase, VF(id), VF(phrase), VF(enabled))
};

struct VoiceCommand {
  std::int64_t id = 0;
  std::string phrase;
  std::string action;
  bool enabled = false;
  VANTOREL_RECORD(VoiceCommand, VF(id), VF(phrase), VF(action), VF(enabled))
};

// Close to AudioRule but not interchangeable: it has no input name, and min_baseline_messages
// takes the place of an energy floor. The shared names sit at other positions, so a column list
// for one does not fit the other.
struct ChatSpikeConfig {
  std::int64_t id = 0;
  double spike_threshold = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  std::int64_t min_baseline_messages = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(ChatSpikeConfig, VF(id), VF(spike_threshold), VF(baseline_window_s), VF(cooldown_s),
                  VF(min_baseline_messages), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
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
  VANTOREL_RECORD(ChatAnalysisConfig, VF(id), VF(window_seconds), VF(emote_threshold), VF(hype_trigger_threshold),
                  VF(cooldown_s), VF(spam_similarity_threshold), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

struct HighlightRule {
  std::int64_t id = 0;
  std::int64_t window_seconds = 0;
  // Spelled out here, while the neighbouring configurations use cooldown_s. As the names become
  // JSON keys, clients see both spellings, and making them uniform would change the answer's
  // format.
  std::int64_t cooldown_seconds = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(HighlightRule, VF(id), VF(window_seconds), VF(cooldown_seconds), VF(enabled), VF(clip_pre_s),
                  VF(clip_post_s))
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
  // Starts as true, unlike the other flags of this record. An AnalyzerConfig built in code without
  // a row therefore has the analyzer off but suggestions on.
  bool suggestions_enabled = true;
  VANTOREL_RECORD(AnalyzerConfig, VF(id), VF(enabled), VF(check_interval_s), VF(lookback_window_s),
                  VF(auto_notes_enabled), VF(catch_phrases_enabled), VF(shoutout_enabled), VF(toxic_detection_enabled),
                  VF(suggestions_enabled))
};

// Has the same first four fields as AnalyzerConfig. Its enabled flag is separate from
// catch_phrases_enabled there, and changing one record leaves the other untouched.
struct CatchPhraseConfig {
  std::int64_t id = 0;
  bool enabled = false;
  std::int64_t check_interval_s = 0;
  std::int64_t lookback_window_s = 0;
  VANTOREL_RECORD(CatchPhraseConfig, VF(id), VF(enabled), VF(check_interval_s), VF(lookback_window_s))
};

struct VoiceCommandConfig {
  std::int64_t id = 0;
  bool enabled = false;
  VANTOREL_RECORD(VoiceCommandConfig, VF(id), VF(enabled))
};

// The fields from cloud_audio_events on are defaulted: a column that cannot
// be read keeps the field's initial value.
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
  // From here on the initial values matter for stored settings as well as for new objects. A row
  // whose cloud columns cannot be read gets audio events, word timestamps and all four triggers
  // on, diarization off and the texts empty. Editing one of these values changes the behaviour of
  // such installations.
  bool cloud_audio_events = true;
  bool cloud_diarize = false;
  std::int64_t cloud_num_speakers = 0;
  std::string cloud_keyterms;
  std::string cloud_entity_detection;
  bool cloud_word_timestamps = true;
  std::string cloud_subtitle_format;
  bool cloud_trigger_applause = true;
  bool cloud_trigger_laughter = true;
  bool cloud_trigger_cheering = true;
  bool cloud_trigger_music = true;
  VANTOREL_RECORD(TranscriberConfig, VF(id), VF(enabled), VF(chunk_seconds), VF(silence_threshold), VF(audio_source),
                  VF(stt_backend), VF(language), VF(whisper_model), VF(compute_device), VD(cloud_audio_events),
                  VD(cloud_diarize), VD(cloud_num_speakers), VD(cloud_keyterms), VD(cloud_entity_detection),
                  VD(cloud_word_timestamps), VD(cloud_subtitle_format), VD(cloud_trigger_applause),
                  VD(cloud_trigger_laughter), VD(cloud_trigger_cheering), VD(cloud_trigger_music))
};

// Pre and post seconds of recording to keep around a trigger.
struct ClipWindow {
  std::int64_t pre = 0;
  std::int64_t post = 0;
  // Compares both sides in order, so {10, 5} and {5, 10} differ though each covers 15 seconds
  // around the trigger. The struct has no VANTOREL_RECORD list and is not read from a row.
  bool operator==(const ClipWindow&) const = default;
};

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
  // Width and height start at 1, not at 0 like the position, so the crop rectangle of an untouched
  // reel has an area.
  double crop_w = 1;
  double crop_h = 1;
  std::optional<std::string> bottom_slot;
  // The four parts of the second crop are separate optionals. The type does not tie them together,
  // so one may be present without the others and each needs its own test.
  std::optional<double> bottom_crop_x;
  std::optional<double> bottom_crop_y;
  std::optional<double> bottom_crop_w;
  std::optional<double> bottom_crop_h;
  std::optional<std::string> bottom_color;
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
  std::optional<std::string> output_path;
  std::string output_resolution;
  std::string render_status;
  // Separate from render_status, so the two have to be kept in step by whoever changes them: a
  // reel rendered again would otherwise still show the error of the earlier attempt.
  std::optional<std::string> render_error;
  std::optional<std::string> render_started_at;
  std::optional<std::string> render_completed_at;
  std::optional<std::string> cuts_json;
  bool ready_for_render = false;
  std::optional<std::string> cloud_url;
  std::optional<std::string> generated_content_json;
  VANTOREL_RECORD(SocialReel, VF(id), VF(clip_id), VF(created_at), VF(updated_at), VF(trim_start), VF(trim_end),
                  VF(aspect_ratio), VF(layout_preset), VF(crop_x), VF(crop_y), VF(crop_w), VF(crop_h), VF(bottom_slot),
                  VF(bottom_crop_x), VF(bottom_crop_y), VF(bottom_crop_w), VF(bottom_crop_h), VF(bottom_color),
                  VF(split_ratio), VF(subtitles_enabled), VF(subtitle_style_json), VF(subtitle_edits_json), VF(sub2_x),
                  VF(sub2_y), VF(censor_enabled), VF(censor_words_json), VF(title), VF(description), VF(output_path),
                  VF(output_resolution), VF(render_status), VF(render_error), VF(render_started_at),
                  VF(render_completed_at), VF(cuts_json), VF(ready_for_render), VF(cloud_url),
                  VF(generated_content_json))
};

// A row of the reel list: the reel's columns, then its clip's title and
// length (its JSON form is flat in the same way).
struct SocialReelListItem {
  // A record within a record: its 38 columns come first, which puts clip_title in column 39 and
  // clip_duration in column 40. A field added to SocialReel moves both, so the list query has to
  // change along with the reel query.
  SocialReel reel;
  std::optional<std::string> clip_title;
  std::optional<double> clip_duration;
  VANTOREL_RECORD(SocialReelListItem, VF(reel), VF(clip_title), VF(clip_duration))
};

// How many live reels a clip has.
struct ClipReelCount {
  std::int64_t clip_id = 0;
  std::int64_t count = 0;
  VANTOREL_RECORD(ClipReelCount, VF(clip_id), VF(count))
};

// One timed word of a reel (also the aligner's word shape).
struct AlignedWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<std::string> speaker_id;
  VANTOREL_RECORD(AlignedWord, VF(text), VF(start), VF(end), VF(speaker_id))
};

// Has no VANTOREL_RECORD list, since one row cannot hold a list of words; the two members are
// filled separately. An empty list is valid and is written as an empty array.
struct SocialReelWithWords {
  SocialReel reel;
  std::vector<AlignedWord> words;
};

ojson to_json(const SocialReel& r);
// Writes the 38 reel keys into an object the caller opened.
void serialize_social_reel_fields(ojson& object, const SocialReel& r);
// Written by hand in records.cpp: new fields of SocialReel appear by themselves through
// write_record, but a new field of the list item needs its own line there.
ojson to_json(const SocialReelListItem& r);
ojson to_json(const AlignedWord& w);
ojson to_json(const SocialReelWithWords& r);
std::string serialize_social_reel(const SocialReel& reel);
// Despite its name this writes the whole reel, its 38 keys followed by "words", and not the words
// alone.
std::string serialize_reel_words(const SocialReelWithWords& reel);

// ---------------------------------------------------------------------------
// Social posts and accounts

struct SocialPost {
  std::int64_t id = 0;
  std::int64_t reel_id = 0;
  std::string platform;
  std::optional<std::string> platform_post_id;
  std::optional<std::string> platform_url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> hashtags_json;
  std::optional<std::string> visibility;
  // The state of the post itself; scheduled_status below is a second, optional state. They are
  // independent members, so code that changes one has to consider the other.
  std::string status;
  std::optional<std::string> error;
  double progress = 0;
  std::optional<std::string> published_at;
  std::string created_at;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> scheduled_status;
  // Optional because 0 would be a usable time, the first frame, and so cannot mean that no
  // thumbnail was chosen.
  std::optional<double> thumbnail_time;
  VANTOREL_RECORD(SocialPost, VF(id), VF(reel_id), VF(platform), VF(platform_post_id), VF(platform_url), VF(title),
                  VF(description), VF(hashtags_json), VF(visibility), VF(status), VF(error), VF(progress),
                  VF(published_at), VF(created_at), VF(scheduled_at), VF(scheduled_status), VF(thumbnail_time))
};

// The tokens are kept encrypted; the JSON form never carries them.
struct SocialAccount {
  std::int64_t id = 0;
  std::string platform;
  std::optional<std::string> username;
  std::optional<std::string> platform_user_id;
  Bytes access_token_enc;
  Bytes access_token_nonce;
  // A refresh token may be absent, whereas the access token is always a member. Its ciphertext and
  // nonce are two optionals, and both must be present before the token can be opened.
  std::optional<Bytes> refresh_token_enc;
  std::optional<Bytes> refresh_token_nonce;
  std::optional<std::string> token_expires_at;
  std::optional<std::string> scopes;
  std::string created_at;
  std::string updated_at;
  VANTOREL_RECORD(SocialAccount, VF(id), VF(platform), VF(username), VF(platform_user_id), VF(access_token_enc),
                  VF(access_token_nonce), VF(refresh_token_enc), VF(refresh_token_nonce), VF(token_expires_at),
                  VF(scopes), VF(created_at), VF(updated_at))
};

// Not a prefix of SocialPost: the third column is reel_title here and platform there. Both are
// text, so reading one with the other's query would shift the values instead of stopping at a type
// mismatch.
struct ScheduledPost {
  std::int64_t id = 0;
  std::int64_t reel_id = 0;
  std::optional<std::string> reel_title;
  std::string platform;
  std::optional<std::string> title;
  std::optional<std::string> scheduled_at;
  std::string status;
  std::optional<std::string> scheduled_status;
  VANTOREL_RECORD(ScheduledPost, VF(id), VF(reel_id), VF(reel_title), VF(platform), VF(title), VF(scheduled_at),
                  VF(status), VF(scheduled_status))
};

ojson to_json(const SocialPost& r);
// Lists its keys by hand, so a field added to SocialAccount stays out of the JSON until someone
// adds it. Do not move it to VANTOREL_FIELD_WRITER, which would write the token fields too.
ojson to_json(const SocialAccount& r);  // id, platform, username, platform_user_id, scopes, created_at, updated_at
ojson to_json(const ScheduledPost& r);
// Adds "post_ids": [ids...] to the reply object.
void serialize_post_ids(ojson& reply, const std::vector<std::int64_t>& ids);

// ---------------------------------------------------------------------------
// Analytics

// A highlight-reel plan: the running order of approved clips a language
// model proposed (its JSON form parses clip_order, so it is written where it
// is served).
struct HighlightReelPlan {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::string clip_order;  // JSON text as the model wrote it
  std::optional<double> total_duration;
  std::string raw_response;
  std::string created_at;
  VANTOREL_RECORD(HighlightReelPlan, VF(id), VF(stream_id), VF(clip_order), VF(total_duration), VF(raw_response),
                  VF(created_at))
};

// The highest viewer count of one platform.
struct ViewerPeak {
  std::string platform;
  // Unsigned and 32 bits wide, like the viewer counts in platform_stats_json, while the other
  // counts in this header are 64-bit.
  std::uint32_t peak = 0;
  VANTOREL_RECORD(ViewerPeak, VF(platform), VF(peak))
};

struct ChatSentiment {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::int64_t timestamp = 0;
  double score = 0;
  std::int64_t sample_size = 0;
  std::string source;
  std::optional<std::string> mood;
  VANTOREL_RECORD(ChatSentiment, VF(id), VF(stream_id), VF(timestamp), VF(score), VF(sample_size), VF(source), VF(mood))
};

struct ChatVelocity {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::int64_t timestamp = 0;
  double messages_per_sec = 0;
  std::int64_t unique_chatters = 0;
  VANTOREL_RECORD(ChatVelocity, VF(id), VF(stream_id), VF(timestamp), VF(messages_per_sec), VF(unique_chatters))
};

struct StreamTopic {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string label;
  std::optional<std::string> description;
  VANTOREL_RECORD(StreamTopic, VF(id), VF(stream_id), VF(start_ms), VF(end_ms), VF(label), VF(description))
};

struct StreamSummary {
  std::int64_t id = 0;
  std::int64_t stream_id = 0;
  std::string provider;
  std::string model;
  // Absent token counts differ from 0: a sum over summaries should skip them, and an average
  // should not count them as free calls.
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::string raw_response;
  std::string created_at;
  VANTOREL_RECORD(StreamSummary, VF(id), VF(stream_id), VF(provider), VF(model), VF(prompt_tokens),
                  VF(completion_tokens), VF(raw_response), VF(created_at))
};

struct StreamTrendRow {
  std::int64_t id = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::int64_t clip_count = 0;
  // Optional here but required in StreamSummary, so a stream without a response still fits in a
  // trend row. Check it before parsing.
  std::optional<std::string> raw_response;
  VANTOREL_RECORD(StreamTrendRow, VF(id), VF(started_at), VF(ended_at), VF(title), VF(game), VF(clip_count),
                  VF(raw_response))
};

struct StreamStatsRow {
  std::int64_t id = 0;
  std::string started_at;
  // Plain text, where Stream and StreamTrendRow allow none, so this row cannot express a stream
  // that has not ended.
  std::string ended_at;
  std::int64_t clip_count = 0;
  std::int64_t chat_count = 0;
  std::int64_t raid_count = 0;
  std::int64_t sub_count = 0;
  std::int64_t bits_total = 0;
  std::int64_t approved_count = 0;
  std::int64_t word_count = 0;
  VANTOREL_RECORD(StreamStatsRow, VF(id), VF(started_at), VF(ended_at), VF(clip_count), VF(chat_count), VF(raid_count),
                  VF(sub_count), VF(bits_total), VF(approved_count), VF(word_count))
};

ojson to_json(const ChatSentiment& r);
ojson to_json(const ChatVelocity& r);
ojson to_json(const StreamTopic& r);

// A list of records as a JSON array.
template <class T>
ojson to_json_array(const std::vector<T>& items) {
  // Starting from an array makes an empty vector give [] and not null. Order and duplicates are
  // kept.
  ojson arr = ojson::array();
  // The call is resolved when the template is used, through the namespace of T, so a record
  // without a to_json overload stops the build there.
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

}  // namespace vantorel::model
