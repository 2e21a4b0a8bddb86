/*
 * Turns database rows into typed records and records into JSON. The row readers go by position:
 * the query's column order has to be the order of the fields in the matching read_columns call,
 * and the first error ends the read. The collectors step a statement the caller has prepared and
 * gather its rows into a vector, mostly by handing one of these readers to Statement::collect. The
 * to_json overloads name their keys by hand, so a new column has to be added to the query, the
 * reader and the JSON form separately. Reels keep their column list here as well, so that queries
 * and reader can share one order.
 */
#include "db/records.hpp"

namespace vantorel::db {

namespace {
// Takes a plain function pointer, so T follows from the reader passed in and the collectors below
// need not name it twice. A reader that fails is expected to end the whole collection with its
// error, which is why the readers return a Result and not a bare record.
template <class T>
Result<std::vector<T>> collect_with(Statement& st, Result<T> (*reader)(const Row&)) {
  return st.collect(reader);
}
}  // namespace

// ---------------------------------------------------------------------------
// Streams, chat, events, notes

Result<Stream> stream_from_row(const Row& row) {
  // The three counts come after the stream's own columns, so a query has to deliver them as
  // columns 5 to 7, right behind game at 4.
  Stream r;
  if (auto st = read_columns(row, r.id, r.started_at, r.ended_at, r.title, r.game, r.clip_count, r.note_count,
                             r.transcription_count);
      !st)
    return fail(st.error());
  return r;
}

Result<ChatMessage> chat_message_from_row(const Row& row) {
  // Shared by the single-step and the collecting chat reads below, so both expect the same nine
  // columns, from id at 0 to is_sub at 8.
  ChatMessage r;
  if (auto st = read_columns(row, r.id, r.platform, r.timestamp, r.username, r.display_name, r.message, r.badges,
                             r.is_mod, r.is_sub);
      !st)
    return fail(st.error());
  return r;
}

Result<PlatformEvent> platform_event_from_row(const Row& row) {
  // shouted_out_by is read last, behind created_at and apart from shouted_out. A query that lists
  // the two side by side would shift created_at into the wrong field.
  PlatformEvent r;
  if (auto st = read_columns(row, r.id, r.platform, r.event_type, r.username, r.display_name, r.amount, r.sub_plan,
                             r.message, r.shouted_out, r.created_at, r.shouted_out_by);
      !st)
    return fail(st.error());
  return r;
}

Result<StreamNote> stream_note_from_row(const Row& row) {
  // Only the first five columns, 0 to 4, can fail the read; source, at column 5, is handled on its
  // own below.
  StreamNote r;
  if (auto st = read_columns(row, r.id, r.stream_id, r.timestamp, r.stream_seconds, r.label); !st)
    return fail(st.error());
  // The source never fails a read: a missing, NULL or unreadable column is "manual".
  std::string source;
  // The count is tested first, so a query that selects just the five columns never asks for column
  // 5. A failed read_column counts as false here and its error is dropped on purpose.
  if (row.column_count() > 5 && read_column(row, 5, source))
    r.source = std::move(source);
  else
    r.source = "manual";
  return r;
}

// Takes one step and has three outcomes: an error, an empty optional when the rows have run out,
// or the next message. Keeping the end apart from a failure lets a caller handle messages one at a
// time without loading the whole result.
Result<std::optional<ChatMessage>> next_chat_message_row(Statement& st) {
  auto more = st.step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<ChatMessage>{};
  auto m = chat_message_from_row(st.row());
  if (!m) return fail(m.error());
  return std::optional<ChatMessage>(std::move(*m));
}

// Built on the single-step read, so both ways of reading chat convert a row alike. An error on a
// later row discards the messages gathered so far: if row 3 fails, the caller gets the error and
// not the first 2.
Result<std::vector<ChatMessage>> collect_chat_rows(Statement& st) {
  std::vector<ChatMessage> out;
  for (;;) {
    auto m = next_chat_message_row(st);
    if (!m) return fail(m.error());
    if (!*m) return out;
    // The outer star opens the Result and the inner one the optional; both were checked just
    // above.
    out.push_back(std::move(**m));
  }
}

Result<std::vector<PlatformEvent>> collect_events(Statement& st) { return collect_with(st, platform_event_from_row); }
Result<std::vector<StreamNote>> collect_stream_notes(Statement& st) { return collect_with(st, stream_note_from_row); }
Result<std::vector<Stream>> collect_stream_list_rows(Statement& st) { return collect_with(st, stream_from_row); }

Result<std::vector<NoteMark>> collect_note_marks(Statement& st) {
  // The lambda names its return type because its two returns differ: one gives a failure, the
  // other a record. Without it the compiler couldn't deduce a single type.
  return st.collect([](const Row& row) -> Result<NoteMark> {
    NoteMark r;
    if (auto s = read_columns(row, r.stream_seconds, r.label); !s) return fail(s.error());
    return r;
  });
}

Result<std::vector<IdText>> collect_id_text_pairs(Statement& st) {
  // Column 0 must be the id and column 1 the text, whatever the query calls them; names play no
  // part in the match.
  return st.collect([](const Row& row) -> Result<IdText> {
    IdText r;
    if (auto s = read_columns(row, r.id, r.text); !s) return fail(s.error());
    return r;
  });
}

Result<std::vector<std::string>> collect_strings(Statement& st) {
  // Takes column 0 of each row and looks at no other, so the wanted text has to be selected first.
  return st.collect([](const Row& row) { return row.get<std::string>(0); });
}

Result<std::vector<ChatLine>> collect_chat_lines(Statement& st) {
  // Needs just two columns, username and then message, so its queries can leave out the rest of a
  // chat row. Swapping the two in the query would swap author and text.
  return st.collect([](const Row& row) -> Result<ChatLine> {
    ChatLine r;
    if (auto s = read_columns(row, r.username, r.message); !s) return fail(s.error());
    return r;
  });
}

ojson to_json(const Stream& r) {
  // The keys are set unconditionally: an absent title still has its key, with whatever opt_json
  // makes of an empty optional. The fields assigned directly are the ones a record always carries.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["started_at"] = r.started_at;
  j["ended_at"] = opt_json(r.ended_at);
  j["title"] = opt_json(r.title);
  j["game"] = opt_json(r.game);
  j["clip_count"] = r.clip_count;
  j["note_count"] = r.note_count;
  j["transcription_count"] = r.transcription_count;
  return j;
}

ojson to_json(const ChatMessage& r) {
  ojson j = ojson::object();
  j["id"] = r.id;
  j["platform"] = r.platform;
  j["timestamp"] = r.timestamp;
  j["username"] = r.username;
  j["display_name"] = opt_json(r.display_name);
  j["message"] = r.message;
  j["badges"] = opt_json(r.badges);
  j["is_mod"] = r.is_mod;
  j["is_sub"] = r.is_sub;
  return j;
}

ojson to_json(const PlatformEvent& r) {
  // Unlike in a chat message, display_name is assigned directly here and doesn't go through
  // opt_json; amount and sub_plan are treated the same way. Only message and shouted_out_by are
  // optional.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["platform"] = r.platform;
  j["event_type"] = r.event_type;
  j["username"] = r.username;
  j["display_name"] = r.display_name;
  j["amount"] = r.amount;
  j["sub_plan"] = r.sub_plan;
  j["message"] = opt_json(r.message);
  j["shouted_out"] = r.shouted_out;
  j["created_at"] = r.created_at;
  j["shouted_out_by"] = opt_json(r.shouted_out_by);
  return j;
}

ojson to_json(const StreamNote& r) {
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = opt_json(r.stream_id);
  j["timestamp"] = r.timestamp;
  j["stream_seconds"] = r.stream_seconds;
  j["label"] = r.label;
  j["source"] = r.source;
  return j;
}

// ---------------------------------------------------------------------------
// Clips, transcriptions, merge suggestions

Result<Clip> clip_from_row(const Row& row) {
  // Reads 22 columns by position. Neighbours such as start_seconds and end_seconds, or
  // ai_trim_start and ai_trim_end, are easy to swap in a query, and a swap between columns of like
  // type would not show up as an error.
  Clip r;
  if (auto st = read_columns(row, r.id, r.stream_id, r.created_at, r.recording_path, r.clip_path, r.start_seconds,
                             r.end_seconds, r.trigger_type, r.label, r.metadata, r.status, r.starred, r.ai_verdict,
                             r.ai_reasoning, r.ai_title, r.ai_description, r.ai_trim_start, r.ai_trim_end, r.cloud_url,
                             r.cloud_encoding, r.subtitle_path, r.cloud_subtitle_url);
      !st)
    return fail(st.error());
  return r;
}

Result<Transcription> transcription_from_row(const Row& row) {
  // The measurements, the speaker and the JSON texts follow confidence, so a query can't stop
  // after text: the reader asks for all 14 columns.
  Transcription r;
  if (auto st = read_columns(row, r.id, r.stream_id, r.start_time, r.end_time, r.text, r.confidence, r.rms_db,
                             r.peak_db, r.crest_factor, r.speaker_id, r.audio_events_json, r.entities_json,
                             r.subtitle_content, r.words_json);
      !st)
    return fail(st.error());
  return r;
}

Result<ClipMergeSuggestion> merge_suggestion_from_row(const Row& row) {
  // stream_id is assigned directly in this record's JSON, while a clip's goes through opt_json: a
  // suggestion belongs to a stream, a clip may have none.
  ClipMergeSuggestion r;
  if (auto st = read_columns(row, r.id, r.stream_id, r.clip_ids, r.suggested_start, r.suggested_end, r.title,
                             r.reasoning, r.status, r.created_at);
      !st)
    return fail(st.error());
  return r;
}

Result<SubtitleChunk> subtitle_chunk_from_row(const Row& row) {
  // A narrow form of a transcription: it needs only start, end and subtitle text, in that order,
  // and the query has to supply the two times in the units of start_ms and end_ms, as nothing is
  // converted here.
  SubtitleChunk r;
  if (auto st = read_columns(row, r.start_ms, r.end_ms, r.subtitle_content); !st) return fail(st.error());
  return r;
}

Result<std::vector<Clip>> collect_clip_rows(Statement& st) { return collect_with(st, clip_from_row); }
Result<std::vector<Transcription>> collect_transcription_rows(Statement& st) {
  return collect_with(st, transcription_from_row);
}

ojson to_json(const Clip& r) {
  // Clip columns pass through with nothing computed: a duration, for example, isn't derived here,
  // and a caller who wants one takes end_seconds minus start_seconds.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = opt_json(r.stream_id);
  j["created_at"] = r.created_at;
  j["recording_path"] = r.recording_path;
  j["clip_path"] = opt_json(r.clip_path);
  j["start_seconds"] = r.start_seconds;
  j["end_seconds"] = r.end_seconds;
  j["trigger_type"] = r.trigger_type;
  j["label"] = opt_json(r.label);
  j["metadata"] = opt_json(r.metadata);
  j["status"] = r.status;
  j["starred"] = r.starred;
  j["ai_verdict"] = opt_json(r.ai_verdict);
  j["ai_reasoning"] = opt_json(r.ai_reasoning);
  j["ai_title"] = opt_json(r.ai_title);
  j["ai_description"] = opt_json(r.ai_description);
  j["ai_trim_start"] = opt_json(r.ai_trim_start);
  j["ai_trim_end"] = opt_json(r.ai_trim_end);
  j["cloud_url"] = opt_json(r.cloud_url);
  j["cloud_encoding"] = opt_json(r.cloud_encoding);
  j["subtitle_path"] = opt_json(r.subtitle_path);
  j["cloud_subtitle_url"] = opt_json(r.cloud_subtitle_url);
  return j;
}

ojson to_json(const Transcription& r) {
  // Fields whose names end in _json are handed over as they were read, with no check in this
  // function that they hold valid JSON.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = opt_json(r.stream_id);
  j["start_time"] = r.start_time;
  j["end_time"] = r.end_time;
  j["text"] = r.text;
  j["confidence"] = opt_json(r.confidence);
  j["rms_db"] = opt_json(r.rms_db);
  j["peak_db"] = opt_json(r.peak_db);
  j["crest_factor"] = opt_json(r.crest_factor);
  j["speaker_id"] = opt_json(r.speaker_id);
  j["audio_events_json"] = opt_json(r.audio_events_json);
  j["entities_json"] = opt_json(r.entities_json);
  j["subtitle_content"] = opt_json(r.subtitle_content);
  j["words_json"] = opt_json(r.words_json);
  return j;
}

ojson to_json(const ClipMergeSuggestion& r) {
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = r.stream_id;
  j["clip_ids"] = r.clip_ids;
  j["suggested_start"] = r.suggested_start;
  j["suggested_end"] = r.suggested_end;
  j["title"] = opt_json(r.title);
  j["reasoning"] = opt_json(r.reasoning);
  j["status"] = r.status;
  j["created_at"] = r.created_at;
  return j;
}

// ---------------------------------------------------------------------------
// Rules and settings

Result<std::vector<VoiceCommand>> collect_voice_commands(Statement& st) {
  // Reads id, phrase, action, enabled. The catch phrases below have no action, so the two queries
  // are not interchangeable although the records look alike: there, column 2 is already enabled.
  return st.collect([](const Row& row) -> Result<VoiceCommand> {
    VoiceCommand r;
    if (auto s = read_columns(row, r.id, r.phrase, r.action, r.enabled); !s) return fail(s.error());
    return r;
  });
}

Result<std::vector<CatchPhrase>> collect_catch_phrases(Statement& st) {
  return st.collect([](const Row& row) -> Result<CatchPhrase> {
    CatchPhrase r;
    if (auto s = read_columns(row, r.id, r.phrase, r.enabled); !s) return fail(s.error());
    return r;
  });
}

ojson to_json(const KeywordRule& r) {
  // The rule and config forms mostly use one braced list of key and value pairs, which suits
  // records without optional fields. A field that may be absent would have to go through opt_json,
  // as in the longer forms above.
  return ojson{{"id", r.id},
               {"pattern", r.pattern},
               {"case_sensitive", r.case_sensitive},
               {"min_count", r.min_count},
               {"window_seconds", r.window_seconds},
               {"source", r.source},
               {"enabled", r.enabled}};
}

ojson to_json(const EventRule& r) {
  return ojson{{"id", r.id},           {"event_type", r.event_type}, {"min_amount", r.min_amount},
               {"enabled", r.enabled}, {"clip_pre_s", r.clip_pre_s}, {"clip_post_s", r.clip_post_s}};
}

ojson to_json(const AudioRule& r) {
  return ojson{{"id", r.id},
               {"input_name", r.input_name},
               {"spike_threshold", r.spike_threshold},
               {"min_energy", r.min_energy},
               {"baseline_window_s", r.baseline_window_s},
               {"cooldown_s", r.cooldown_s},
               {"enabled", r.enabled},
               {"clip_pre_s", r.clip_pre_s},
               {"clip_post_s", r.clip_post_s}};
}

ojson to_json(const CatchPhrase& r) { return ojson{{"id", r.id}, {"phrase", r.phrase}, {"enabled", r.enabled}}; }

ojson to_json(const VoiceCommand& r) {
  return ojson{{"id", r.id}, {"phrase", r.phrase}, {"action", r.action}, {"enabled", r.enabled}};
}

ojson to_json(const ChatSpikeConfig& r) {
  return ojson{{"id", r.id},
               {"spike_threshold", r.spike_threshold},
               {"baseline_window_s", r.baseline_window_s},
               {"cooldown_s", r.cooldown_s},
               {"min_baseline_messages", r.min_baseline_messages},
               {"enabled", r.enabled},
               {"clip_pre_s", r.clip_pre_s},
               {"clip_post_s", r.clip_post_s}};
}

ojson to_json(const ChatAnalysisConfig& r) {
  // Two different units of tuning stand side by side in these forms: the names ending in _s or
  // _seconds are durations, the thresholds are not. The values are passed on as stored, without
  // range checks or defaults.
  return ojson{{"id", r.id},
               {"window_seconds", r.window_seconds},
               {"emote_threshold", r.emote_threshold},
               {"hype_trigger_threshold", r.hype_trigger_threshold},
               {"cooldown_s", r.cooldown_s},
               {"spam_similarity_threshold", r.spam_similarity_threshold},
               {"enabled", r.enabled},
               {"clip_pre_s", r.clip_pre_s},
               {"clip_post_s", r.clip_post_s}};
}

ojson to_json(const HighlightRule& r) {
  return ojson{{"id", r.id},           {"window_seconds", r.window_seconds}, {"cooldown_seconds", r.cooldown_seconds},
               {"enabled", r.enabled}, {"clip_pre_s", r.clip_pre_s},         {"clip_post_s", r.clip_post_s}};
}

ojson to_json(const AnalyzerConfig& r) {
  return ojson{{"id", r.id},
               {"enabled", r.enabled},
               {"check_interval_s", r.check_interval_s},
               {"lookback_window_s", r.lookback_window_s},
               {"auto_notes_enabled", r.auto_notes_enabled},
               {"catch_phrases_enabled", r.catch_phrases_enabled},
               {"shoutout_enabled", r.shoutout_enabled},
               {"toxic_detection_enabled", r.toxic_detection_enabled},
               {"suggestions_enabled", r.suggestions_enabled}};
}

ojson to_json(const CatchPhraseConfig& r) {
  return ojson{{"id", r.id},
               {"enabled", r.enabled},
               {"check_interval_s", r.check_interval_s},
               {"lookback_window_s", r.lookback_window_s}};
}

ojson to_json(const VoiceCommandConfig& r) { return ojson{{"id", r.id}, {"enabled", r.enabled}}; }

ojson to_json(const TranscriberConfig& r) {
  // Written as single assignments, unlike its neighbours, but with the same result: a flat object
  // of 20 keys. The cloud_ fields are written whatever stt_backend holds, so a reader of the JSON
  // sees them even when another backend is chosen.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["enabled"] = r.enabled;
  j["chunk_seconds"] = r.chunk_seconds;
  j["silence_threshold"] = r.silence_threshold;
  j["audio_source"] = r.audio_source;
  j["stt_backend"] = r.stt_backend;
  j["language"] = r.language;
  j["whisper_model"] = r.whisper_model;
  j["compute_device"] = r.compute_device;
  j["cloud_audio_events"] = r.cloud_audio_events;
  j["cloud_diarize"] = r.cloud_diarize;
  j["cloud_num_speakers"] = r.cloud_num_speakers;
  j["cloud_keyterms"] = r.cloud_keyterms;
  j["cloud_entity_detection"] = r.cloud_entity_detection;
  j["cloud_word_timestamps"] = r.cloud_word_timestamps;
  j["cloud_subtitle_format"] = r.cloud_subtitle_format;
  j["cloud_trigger_applause"] = r.cloud_trigger_applause;
  j["cloud_trigger_laughter"] = r.cloud_trigger_laughter;
  j["cloud_trigger_cheering"] = r.cloud_trigger_cheering;
  j["cloud_trigger_music"] = r.cloud_trigger_music;
  return j;
}

// ---------------------------------------------------------------------------
// Social reels

namespace {
// The one column order for reels: read_reel takes its values by position in exactly this order,
// and both column lists below are built from it. A new column therefore goes into this array and
// into read_reel at the same place, and the positions after the reel columns in the list item
// reader move along.
constexpr const char* kReelColumns[] = {
    "id",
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
    "cuts_json",
    "ready_for_render",
    "cloud_url",
    "generated_content_json",
};
// Guards the number only. An added or removed name stops the build until this line is looked at,
// but two names swapped, say crop_x and crop_y, still compile and land in each other's fields.
static_assert(std::size(kReelColumns) == 38);

// Puts the prefix before each name and a comma between names, none at the ends: "r." gives "r.id,
// r.clip_id, r.created_at" and so on, an empty prefix gives "id, clip_id, created_at".
std::string join_reel_columns(const char* prefix) {
  std::string out;
  for (const char* c : kReelColumns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

// Fills a record the caller owns, so that the plain reel and the reel inside a list item share one
// reading order. On an error the record may be partly filled; both callers drop it and return the
// error.
Status read_reel(const Row& row, SocialReel& r) {
  return read_columns(row, r.id, r.clip_id, r.created_at, r.updated_at, r.trim_start, r.trim_end, r.aspect_ratio,
                      r.layout_preset, r.crop_x, r.crop_y, r.crop_w, r.crop_h, r.bottom_slot, r.bottom_crop_x,
                      r.bottom_crop_y, r.bottom_crop_w, r.bottom_crop_h, r.bottom_color, r.split_ratio,
                      r.subtitles_enabled, r.subtitle_style_json, r.subtitle_edits_json, r.sub2_x, r.sub2_y,
                      r.censor_enabled, r.censor_words_json, r.title, r.description, r.output_path, r.output_resolution,
                      r.render_status, r.render_error, r.render_started_at, r.render_completed_at, r.cuts_json,
                      r.ready_for_render, r.cloud_url, r.generated_content_json);
}
}  // namespace

// Built while the program's globals are initialised, so an initialiser of a global in another
// source file must not rely on these strings: the order between files is not fixed.
const std::string kSocialReelColumnList = join_reel_columns("");
// For joins in which the reel table has the alias r; without the prefix, names such as id or title
// could be ambiguous with those of the joined table.
const std::string kSocialReelColumnListAliased = join_reel_columns("r.");

Result<SocialReel> social_reel_from_row(const Row& row) {
  SocialReel r;
  if (auto st = read_reel(row, r); !st) return fail(st.error());
  return r;
}

Result<SocialReelListItem> social_reel_list_item_from_row(const Row& row) {
  SocialReelListItem r;
  if (auto st = read_reel(row, r.reel); !st) return fail(st.error());
  // The reel takes columns 0 to 37, so the two added values sit at 38 and 39. The query must put
  // clip title and clip duration right behind the full reel list, and both numbers rise by one for
  // each column added to kReelColumns.
  if (auto st = read_column(row, 38, r.clip_title); !st) return fail(st.error());
  if (auto st = read_column(row, 39, r.clip_duration); !st) return fail(st.error());
  return r;
}

Result<std::vector<SocialReel>> collect_social_reels(Statement& st) { return collect_with(st, social_reel_from_row); }
Result<std::vector<SocialReelListItem>> collect_social_reel_list_items(Statement& st) {
  return collect_with(st, social_reel_list_item_from_row);
}

// Writes into the caller's object instead of returning a new one, so the list item and the reel
// with words can add their own keys at the same level as the reel's. A key added here appears in
// all three JSON forms; one that belongs to a single form goes into that overload.
void serialize_social_reel_fields(ojson& j, const SocialReel& r) {
  j["id"] = r.id;
  j["clip_id"] = r.clip_id;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["trim_start"] = opt_json(r.trim_start);
  j["trim_end"] = opt_json(r.trim_end);
  j["aspect_ratio"] = r.aspect_ratio;
  j["layout_preset"] = r.layout_preset;
  j["crop_x"] = r.crop_x;
  j["crop_y"] = r.crop_y;
  j["crop_w"] = r.crop_w;
  j["crop_h"] = r.crop_h;
  j["bottom_slot"] = opt_json(r.bottom_slot);
  j["bottom_crop_x"] = opt_json(r.bottom_crop_x);
  j["bottom_crop_y"] = opt_json(r.bottom_crop_y);
  j["bottom_crop_w"] = opt_json(r.bottom_crop_w);
  j["bottom_crop_h"] = opt_json(r.bottom_crop_h);
  j["bottom_color"] = opt_json(r.bottom_color);
  j["split_ratio"] = r.split_ratio;
  j["subtitles_enabled"] = r.subtitles_enabled;
  j["subtitle_style_json"] = r.subtitle_style_json;
  j["subtitle_edits_json"] = opt_json(r.subtitle_edits_json);
  j["sub2_x"] = r.sub2_x;
  j["sub2_y"] = r.sub2_y;
  j["censor_enabled"] = r.censor_enabled;
  j["censor_words_json"] = opt_json(r.censor_words_json);
  j["title"] = opt_json(r.title);
  j["description"] = opt_json(r.description);
  j["output_path"] = opt_json(r.output_path);
  j["output_resolution"] = r.output_resolution;
  j["render_status"] = r.render_status;
  j["render_error"] = opt_json(r.render_error);
  j["render_started_at"] = opt_json(r.render_started_at);
  j["render_completed_at"] = opt_json(r.render_completed_at);
  j["cuts_json"] = opt_json(r.cuts_json);
  j["ready_for_render"] = r.ready_for_render;
  j["cloud_url"] = opt_json(r.cloud_url);
  j["generated_content_json"] = opt_json(r.generated_content_json);
}

ojson to_json(const SocialReel& r) {
  ojson j = ojson::object();
  serialize_social_reel_fields(j, r);
  return j;
}

ojson to_json(const SocialReelListItem& r) {
  // The title and duration of the clip are added after the reel's own fields under names with a
  // clip_ prefix, so the clip's title doesn't overwrite the reel's "title".
  ojson j = ojson::object();
  serialize_social_reel_fields(j, r.reel);
  j["clip_title"] = opt_json(r.clip_title);
  j["clip_duration"] = opt_json(r.clip_duration);
  return j;
}

ojson to_json(const AlignedWord& w) {
  // Called for the single words of a reel with words. start and end are passed on without
  // conversion, so their unit is the one the record was filled with.
  ojson j = ojson::object();
  j["text"] = w.text;
  j["start"] = w.start;
  j["end"] = w.end;
  j["speaker_id"] = opt_json(w.speaker_id);
  return j;
}

ojson to_json(const SocialReelWithWords& r) {
  ojson j = ojson::object();
  serialize_social_reel_fields(j, r.reel);
  // The words become a nested array under one key, while the reel's fields stay at the top level
  // of the object.
  j["words"] = to_json_array(r.words);
  return j;
}

// ---------------------------------------------------------------------------
// Social posts and accounts

Result<SocialPost> social_post_from_row(const Row& row) {
  // Expects the 17 columns of a post with the scheduling fields at the end: scheduled_at at 14,
  // scheduled_status at 15 and thumbnail_time at 16. status at 9 and scheduled_status at 15 are
  // separate states, and mixing them up in a query would raise no error here.
  SocialPost r;
  if (auto st = read_columns(row, r.id, r.reel_id, r.platform, r.platform_post_id, r.platform_url, r.title,
                             r.description, r.hashtags_json, r.visibility, r.status, r.error, r.progress,
                             r.published_at, r.created_at, r.scheduled_at, r.scheduled_status, r.thumbnail_time);
      !st)
    return fail(st.error());
  return r;
}

Result<SocialAccount> social_account_from_row(const Row& row) {
  // Carries the encrypted tokens with their nonces into the record, for use inside the program.
  // Each token is directly followed by its own nonce, and that pairing has to hold in the query,
  // since a token can't be decrypted with the other one's nonce.
  SocialAccount r;
  if (auto st = read_columns(row, r.id, r.platform, r.username, r.platform_user_id, r.access_token_enc,
                             r.access_token_nonce, r.refresh_token_enc, r.refresh_token_nonce, r.token_expires_at,
                             r.scopes, r.created_at, r.updated_at);
      !st)
    return fail(st.error());
  return r;
}

Result<ScheduledPost> scheduled_post_from_row(const Row& row) {
  // Not a shortened post row: the reel's title comes third, before the platform, and the post's
  // own title is fifth. A query written for social_post_from_row doesn't fit this reader.
  ScheduledPost r;
  if (auto st = read_columns(row, r.id, r.reel_id, r.reel_title, r.platform, r.title, r.scheduled_at, r.status,
                             r.scheduled_status);
      !st)
    return fail(st.error());
  return r;
}

Result<std::vector<SocialPost>> collect_social_posts(Statement& st) { return collect_with(st, social_post_from_row); }
Result<std::vector<SocialAccount>> collect_social_accounts(Statement& st) {
  return collect_with(st, social_account_from_row);
}
Result<std::vector<ScheduledPost>> collect_scheduled_posts(Statement& st) {
  return collect_with(st, scheduled_post_from_row);
}

ojson to_json(const SocialPost& r) {
  // status, error and progress are reported as they stand in the row; nothing here derives one
  // from another, so a caller sees exactly the state last stored.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["reel_id"] = r.reel_id;
  j["platform"] = r.platform;
  j["platform_post_id"] = opt_json(r.platform_post_id);
  j["platform_url"] = opt_json(r.platform_url);
  j["title"] = opt_json(r.title);
  j["description"] = opt_json(r.description);
  j["hashtags_json"] = opt_json(r.hashtags_json);
  j["visibility"] = opt_json(r.visibility);
  j["status"] = r.status;
  j["error"] = opt_json(r.error);
  j["progress"] = r.progress;
  j["published_at"] = opt_json(r.published_at);
  j["created_at"] = r.created_at;
  j["scheduled_at"] = opt_json(r.scheduled_at);
  j["scheduled_status"] = opt_json(r.scheduled_status);
  j["thumbnail_time"] = opt_json(r.thumbnail_time);
  return j;
}

ojson to_json(const SocialAccount& r) {
  // No token column, encrypted or not, and no token expiry ever leaves the agent.
  ojson j = ojson::object();
  // The keys are picked one by one, so a field newly added to the record stays out of the JSON
  // until someone names it here. Keep it that way when the record grows.
  j["id"] = r.id;
  j["platform"] = r.platform;
  j["username"] = opt_json(r.username);
  j["platform_user_id"] = opt_json(r.platform_user_id);
  j["scopes"] = opt_json(r.scopes);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  return j;
}

ojson to_json(const ScheduledPost& r) {
  // Both titles are sent under separate keys, since either can be absent: "title" belongs to the
  // post and "reel_title" to the reel.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["reel_id"] = r.reel_id;
  j["reel_title"] = opt_json(r.reel_title);
  j["platform"] = r.platform;
  j["title"] = opt_json(r.title);
  j["scheduled_at"] = opt_json(r.scheduled_at);
  j["status"] = r.status;
  j["scheduled_status"] = opt_json(r.scheduled_status);
  return j;
}

// Adds to a reply the caller has begun and leaves its other keys alone. It starts from an explicit
// array, so an empty list of ids gives "post_ids" as an empty array, not null or a missing key.
// The order of the ids is kept.
void serialize_post_ids(ojson& reply, const std::vector<std::int64_t>& ids) {
  ojson arr = ojson::array();
  for (auto id : ids) arr.push_back(id);
  reply["post_ids"] = std::move(arr);
}

// ---------------------------------------------------------------------------
// Analytics

ojson to_json(const ChatSentiment& r) {
  // Only mood may be absent. sample_size goes out beside score, so a receiver can tell a score
  // drawn from a few messages from one drawn from many.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = r.stream_id;
  j["timestamp"] = r.timestamp;
  j["score"] = r.score;
  j["sample_size"] = r.sample_size;
  j["source"] = r.source;
  j["mood"] = opt_json(r.mood);
  return j;
}

ojson to_json(const ChatVelocity& r) {
  // The rate is taken from the record, not worked out here from messages and time.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = r.stream_id;
  j["timestamp"] = r.timestamp;
  j["messages_per_sec"] = r.messages_per_sec;
  j["unique_chatters"] = r.unique_chatters;
  return j;
}

ojson to_json(const StreamTopic& r) {
  // The bounds keep their _ms names and units, unlike the clip forms, which give seconds; a client
  // that shows both on one time line has to divide these by 1000, so 90000 here lines up with 90
  // there.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["stream_id"] = r.stream_id;
  j["start_ms"] = r.start_ms;
  j["end_ms"] = r.end_ms;
  j["label"] = r.label;
  j["description"] = opt_json(r.description);
  return j;
}

}  // namespace vantorel::db
