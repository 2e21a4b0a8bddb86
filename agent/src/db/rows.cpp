/*
 * Builds the shared column lists from the record declarations, so a query's columns come in the
 * order in which read_record fills the fields. Statements add their own FROM, joins and
 * conditions, which must supply the table aliases a list uses.
 */
#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

// These constants are filled at program start, so no namespace-scope initialiser in another source
// file may use them: it could run first and find an empty string.
const std::string kChatMessageColumns = select_list<ChatMessage>();
const std::string kPlatformEventColumns = select_list<PlatformEvent>();
const std::string kStreamNoteColumns = select_list<StreamNote>();
// The subqueries refer to s.id, so the statement must alias streams as s. Soft-deleted clips are
// left out of clip_count.
const std::string kStreamColumns = select_list<Stream>(
    "s.",
    {{"clip_count", "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL) as clip_count"},
     {"note_count", "(SELECT COUNT(*) FROM stream_notes WHERE stream_id = s.id) as note_count"},
     {"transcription_count", "(SELECT COUNT(*) FROM transcriptions WHERE stream_id = s.id) as transcription_count"}});

const std::string kClipColumns = select_list<Clip>();
// The cast drops fractions: a stored 12.7 is read as 12.
const std::string kTranscriptionColumns = select_list<Transcription>("", {{"start_time", "CAST(start_time AS INTEGER)"},
                                                                          {"end_time", "CAST(end_time AS INTEGER)"}}) +
                                          " FROM transcriptions";

const std::string kSocialReelColumnList = column_list<SocialReel>();
const std::string kSocialReelColumnListAliased = column_list<SocialReel>("r.");

const std::string kSocialPostColumns = select_list<SocialPost>();
const std::string kSocialAccountColumns = select_list<SocialAccount>();
// reel_title comes from the joined table, which the statement must alias as sr.
const std::string kScheduledPostColumns = select_list<ScheduledPost>("sp.", {{"reel_title", "sr.title"}});

Result<std::vector<std::string>> collect_strings(Statement& st) {
  return st.collect([](const Row& row) { return row.get<std::string>(0); });
}

}  // namespace vantorel::db
