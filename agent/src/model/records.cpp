#include "model/records.hpp"

#include "model/json_write.hpp"

namespace vantorel::model {

// Records whose JSON form is their fields in order.
VANTOREL_FIELD_WRITER(Stream)
VANTOREL_FIELD_WRITER(ChatMessage)
VANTOREL_FIELD_WRITER(PlatformEvent)
VANTOREL_FIELD_WRITER(StreamNote)
VANTOREL_FIELD_WRITER(Clip)
VANTOREL_FIELD_WRITER(Transcription)
VANTOREL_FIELD_WRITER(ClipMergeSuggestion)
VANTOREL_FIELD_WRITER(KeywordRule)
VANTOREL_FIELD_WRITER(EventRule)
VANTOREL_FIELD_WRITER(AudioRule)
VANTOREL_FIELD_WRITER(CatchPhrase)
VANTOREL_FIELD_WRITER(VoiceCommand)
VANTOREL_FIELD_WRITER(ChatSpikeConfig)
VANTOREL_FIELD_WRITER(ChatAnalysisConfig)
VANTOREL_FIELD_WRITER(HighlightRule)
VANTOREL_FIELD_WRITER(AnalyzerConfig)
VANTOREL_FIELD_WRITER(CatchPhraseConfig)
VANTOREL_FIELD_WRITER(VoiceCommandConfig)
VANTOREL_FIELD_WRITER(TranscriberConfig)
VANTOREL_FIELD_WRITER(SocialReel)
VANTOREL_FIELD_WRITER(AlignedWord)
VANTOREL_FIELD_WRITER(SocialPost)
VANTOREL_FIELD_WRITER(ScheduledPost)
VANTOREL_FIELD_WRITER(ChatSentiment)
VANTOREL_FIELD_WRITER(ChatVelocity)
VANTOREL_FIELD_WRITER(StreamTopic)

std::string serialize_clip(const Clip& clip) { return dump(to_json(clip)); }

// Written straight from the fields: a page of clips is the library's most asked-for answer.
std::string serialize_clips(const std::vector<Clip>& clips) { return record_array_text(clips, 640); }

std::string serialize_transcriptions(const std::vector<Transcription>& rows) { return dump(to_json_array(rows)); }

std::string serialize_merge_suggestions(const std::vector<ClipMergeSuggestion>& rows) {
  return dump(to_json_array(rows));
}

std::string serialize_social_reel(const SocialReel& reel) { return dump(to_json(reel)); }
std::string serialize_reel_words(const SocialReelWithWords& reel) { return dump(to_json(reel)); }
std::string serialize_stream_note(const StreamNote& note) { return dump(to_json(note)); }

void serialize_social_reel_fields(ojson& j, const SocialReel& r) { write_fields_into(j, r); }

// A list item is the reel's own keys followed by its clip's title and length.
ojson to_json(const SocialReelListItem& r) {
  ojson j = write_record(r.reel);
  j["clip_title"] = opt_json(r.clip_title);
  j["clip_duration"] = opt_json(r.clip_duration);
  return j;
}

// The reel's own keys followed by its words.
ojson to_json(const SocialReelWithWords& r) {
  ojson j = write_record(r.reel);
  j["words"] = to_json_array(r.words);
  return j;
}

ojson to_json(const SocialAccount& r) {
  // No token column, encrypted or not, and no token expiry ever leaves the agent.
  ojson j = ojson::object();
  j["id"] = r.id;
  j["platform"] = r.platform;
  j["username"] = opt_json(r.username);
  j["platform_user_id"] = opt_json(r.platform_user_id);
  j["scopes"] = opt_json(r.scopes);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  return j;
}

void serialize_post_ids(ojson& reply, const std::vector<std::int64_t>& ids) {
  ojson arr = ojson::array();
  for (auto id : ids) arr.push_back(id);
  reply["post_ids"] = std::move(arr);
}

}  // namespace vantorel::model
