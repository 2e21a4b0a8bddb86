#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

namespace {
template <class T>
Result<std::vector<T>> collect_with(Statement& st, Result<T> (*reader)(const Row&)) {
  return st.collect(reader);
}

// Reads the row's columns into r's fields, one column per field in order.
template <JsonRecord T>
Status read_fields(const Row& row, T& r) {
  return T::json_fields().apply([&](const auto&... f) { return read_columns(row, (r.*(f.member))...); });
}

template <JsonRecord T>
Result<T> read_record(const Row& row) {
  T r;
  if (auto st = read_fields(row, r); !st) return fail(st.error());
  return r;
}
}  // namespace

// ---------------------------------------------------------------------------
// Streams, chat, events, notes

Result<Stream> stream_from_row(const Row& row) { return read_record<Stream>(row); }

Result<ChatMessage> chat_message_from_row(const Row& row) { return read_record<ChatMessage>(row); }

Result<PlatformEvent> platform_event_from_row(const Row& row) { return read_record<PlatformEvent>(row); }

Result<StreamNote> stream_note_from_row(const Row& row) {
  StreamNote r;
  if (auto st = read_columns(row, r.id, r.stream_id, r.timestamp, r.stream_seconds, r.label); !st)
    return fail(st.error());
  // The source never fails a read: a missing, NULL or unreadable column is "manual".
  std::string source;
  if (row.column_count() > 5 && read_column(row, 5, source))
    r.source = std::move(source);
  else
    r.source = "manual";
  return r;
}

Result<std::optional<ChatMessage>> next_chat_message_row(Statement& st) {
  auto more = st.step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<ChatMessage>{};
  auto m = chat_message_from_row(st.row());
  if (!m) return fail(m.error());
  return std::optional<ChatMessage>(std::move(*m));
}

Result<std::vector<ChatMessage>> collect_chat_rows(Statement& st) {
  std::vector<ChatMessage> out;
  for (;;) {
    auto m = next_chat_message_row(st);
    if (!m) return fail(m.error());
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

Result<std::vector<PlatformEvent>> collect_events(Statement& st) { return collect_with(st, platform_event_from_row); }
Result<std::vector<StreamNote>> collect_stream_notes(Statement& st) { return collect_with(st, stream_note_from_row); }
Result<std::vector<Stream>> collect_stream_list_rows(Statement& st) { return collect_with(st, stream_from_row); }

Result<std::vector<NoteMark>> collect_note_marks(Statement& st) { return collect_with(st, read_record<NoteMark>); }

Result<std::vector<IdText>> collect_id_text_pairs(Statement& st) { return collect_with(st, read_record<IdText>); }

Result<std::vector<std::string>> collect_strings(Statement& st) {
  return st.collect([](const Row& row) { return row.get<std::string>(0); });
}

Result<std::vector<ChatLine>> collect_chat_lines(Statement& st) { return collect_with(st, read_record<ChatLine>); }

// ---------------------------------------------------------------------------
// Clips, transcriptions, merge suggestions

Result<Clip> clip_from_row(const Row& row) { return read_record<Clip>(row); }

Result<Transcription> transcription_from_row(const Row& row) { return read_record<Transcription>(row); }

Result<ClipMergeSuggestion> merge_suggestion_from_row(const Row& row) { return read_record<ClipMergeSuggestion>(row); }

Result<SubtitleChunk> subtitle_chunk_from_row(const Row& row) { return read_record<SubtitleChunk>(row); }

Result<std::vector<Clip>> collect_clip_rows(Statement& st) { return collect_with(st, clip_from_row); }
Result<std::vector<Transcription>> collect_transcription_rows(Statement& st) {
  return collect_with(st, transcription_from_row);
}

// ---------------------------------------------------------------------------
// Rules and settings

Result<std::vector<VoiceCommand>> collect_voice_commands(Statement& st) {
  return collect_with(st, read_record<VoiceCommand>);
}

Result<std::vector<CatchPhrase>> collect_catch_phrases(Statement& st) {
  return collect_with(st, read_record<CatchPhrase>);
}

// ---------------------------------------------------------------------------
// Social reels

namespace {

// The reel's columns are its field names.
std::string join_reel_columns(const char* prefix) {
  std::string out;
  SocialReel r;
  model::for_each_field(r, [&](std::string_view key, const auto&) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += key;
  });
  return out;
}

Status read_reel(const Row& row, SocialReel& r) { return read_fields(row, r); }
}  // namespace

const std::string kSocialReelColumnList = join_reel_columns("");
const std::string kSocialReelColumnListAliased = join_reel_columns("r.");

Result<SocialReel> social_reel_from_row(const Row& row) {
  SocialReel r;
  if (auto st = read_reel(row, r); !st) return fail(st.error());
  return r;
}

Result<SocialReelListItem> social_reel_list_item_from_row(const Row& row) {
  SocialReelListItem r;
  if (auto st = read_reel(row, r.reel); !st) return fail(st.error());
  if (auto st = read_column(row, 38, r.clip_title); !st) return fail(st.error());
  if (auto st = read_column(row, 39, r.clip_duration); !st) return fail(st.error());
  return r;
}

Result<std::vector<SocialReel>> collect_social_reels(Statement& st) { return collect_with(st, social_reel_from_row); }
Result<std::vector<SocialReelListItem>> collect_social_reel_list_items(Statement& st) {
  return collect_with(st, social_reel_list_item_from_row);
}

// ---------------------------------------------------------------------------
// Social posts and accounts

Result<SocialPost> social_post_from_row(const Row& row) { return read_record<SocialPost>(row); }

Result<SocialAccount> social_account_from_row(const Row& row) { return read_record<SocialAccount>(row); }

Result<ScheduledPost> scheduled_post_from_row(const Row& row) { return read_record<ScheduledPost>(row); }

Result<std::vector<SocialPost>> collect_social_posts(Statement& st) { return collect_with(st, social_post_from_row); }
Result<std::vector<SocialAccount>> collect_social_accounts(Statement& st) {
  return collect_with(st, social_account_from_row);
}
Result<std::vector<ScheduledPost>> collect_scheduled_posts(Statement& st) {
  return collect_with(st, scheduled_post_from_row);
}

// ---------------------------------------------------------------------------
// Analytics

Result<HighlightReelPlan> highlight_reel_plan_from_row(const Row& row) { return read_record<HighlightReelPlan>(row); }

}  // namespace vantorel::db
