#pragma once
// The rows of vantorel.db read into the records of model/records.hpp, and the
// select lists of those records. Every select lists the columns in the order
// of its record's fields.
//
// Row readers take the current row of a statement the caller prepared and
// bound (see db/sqlite.hpp); a collect_* reader steps through all rows and
// fails as a whole at the first bad row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// The select lists of these records, for statements built elsewhere.
inline constexpr std::string_view kChatMessageColumns =
    "SELECT id, platform, timestamp, username, display_name, message, badges, is_mod, is_sub";
inline constexpr std::string_view kPlatformEventColumns =
    "SELECT id, platform, event_type, username, display_name, amount, sub_plan, message, shouted_out, created_at, "
    "shouted_out_by";
inline constexpr std::string_view kStreamNoteColumns = "SELECT id, stream_id, timestamp, stream_seconds, label, source";
inline constexpr std::string_view kStreamColumns =
    "SELECT s.id, s.started_at, s.ended_at, s.title, s.game, "
    "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL) as clip_count, "
    "(SELECT COUNT(*) FROM stream_notes WHERE stream_id = s.id) as note_count, "
    "(SELECT COUNT(*) FROM transcriptions WHERE stream_id = s.id) as transcription_count";

Result<model::Stream> stream_from_row(const Row& row);
Result<model::ChatMessage> chat_message_from_row(const Row& row);
Result<model::PlatformEvent> platform_event_from_row(const Row& row);
Result<model::StreamNote> stream_note_from_row(const Row& row);  // `source` falls back to "manual"

// The next row as a ChatMessage, or none at the end of the rows.
Result<std::optional<model::ChatMessage>> next_chat_message_row(Statement& st);
Result<std::vector<model::ChatMessage>> collect_chat_rows(Statement& st);
Result<std::vector<model::PlatformEvent>> collect_events(Statement& st);
Result<std::vector<model::StreamNote>> collect_stream_notes(Statement& st);
Result<std::vector<model::Stream>> collect_stream_list_rows(Statement& st);
Result<std::vector<model::NoteMark>> collect_note_marks(Statement& st);
Result<std::vector<model::IdText>> collect_id_text_pairs(Statement& st);
Result<std::vector<std::string>> collect_strings(Statement& st);
Result<std::vector<model::ChatLine>> collect_chat_lines(Statement& st);

// The 22 clip columns and the 14 transcription columns (with FROM).
inline constexpr std::string_view kClipColumns =
    "SELECT id, stream_id, created_at, recording_path, clip_path, start_seconds, end_seconds, "
    "trigger_type, label, metadata, status, starred, ai_verdict, ai_reasoning, ai_title, ai_description, "
    "ai_trim_start, ai_trim_end, cloud_url, cloud_encoding, subtitle_path, cloud_subtitle_url";
inline constexpr std::string_view kTranscriptionColumns =
    "SELECT id, stream_id, CAST(start_time AS INTEGER), CAST(end_time AS INTEGER), text, confidence, rms_db, "
    "peak_db, crest_factor, speaker_id, audio_events_json, entities_json, subtitle_content, words_json "
    "FROM transcriptions";

Result<model::Clip> clip_from_row(const Row& row);
Result<model::Transcription> transcription_from_row(const Row& row);
Result<model::ClipMergeSuggestion> merge_suggestion_from_row(const Row& row);
Result<model::SubtitleChunk> subtitle_chunk_from_row(const Row& row);
Result<std::vector<model::Clip>> collect_clip_rows(Statement& st);
Result<std::vector<model::Transcription>> collect_transcription_rows(Statement& st);

Result<std::vector<model::VoiceCommand>> collect_voice_commands(Statement& st);  // id, phrase, action, enabled
Result<std::vector<model::CatchPhrase>> collect_catch_phrases(Statement& st);    // id, phrase, enabled

// The 38 reel columns in table order (no SELECT, no FROM), and the same with
// the alias "r.".
extern const std::string kSocialReelColumnList;
extern const std::string kSocialReelColumnListAliased;

Result<model::SocialReel> social_reel_from_row(const Row& row);
Result<model::SocialReelListItem> social_reel_list_item_from_row(const Row& row);
Result<std::vector<model::SocialReel>> collect_social_reels(Statement& st);
Result<std::vector<model::SocialReelListItem>> collect_social_reel_list_items(Statement& st);

inline constexpr std::string_view kSocialPostColumns =
    "SELECT id, reel_id, platform, platform_post_id, platform_url, title, description, hashtags_json, visibility, "
    "status, error, progress, published_at, created_at, scheduled_at, scheduled_status, thumbnail_time";
inline constexpr std::string_view kSocialAccountColumns =
    "SELECT id, platform, username, platform_user_id, access_token_enc, access_token_nonce, refresh_token_enc, "
    "refresh_token_nonce, token_expires_at, scopes, created_at, updated_at";
inline constexpr std::string_view kScheduledPostColumns =
    "SELECT sp.id, sp.reel_id, sr.title, sp.platform, sp.title, sp.scheduled_at, sp.status, sp.scheduled_status";

Result<model::SocialPost> social_post_from_row(const Row& row);
Result<model::SocialAccount> social_account_from_row(const Row& row);
Result<model::ScheduledPost> scheduled_post_from_row(const Row& row);
Result<std::vector<model::SocialPost>> collect_social_posts(Statement& st);
Result<std::vector<model::SocialAccount>> collect_social_accounts(Statement& st);
Result<std::vector<model::ScheduledPost>> collect_scheduled_posts(Statement& st);

}  // namespace vantorel::db
