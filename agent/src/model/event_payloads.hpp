/*
 * Plain records that hold the data of live events until it becomes JSON. A producer fills the
 * members, and to_json turns the record into an ojson value. VANTOREL_RECORD makes each listed
 * member's name its key, so renaming a member renames the key, and a member left off the list is
 * not among the declared fields. VF tells required from optional by the member's type alone.
 */
#pragma once
// The payloads of the live events that are objects of their own fields (the
// builders are in server/sse.hpp). Each payload's keys are written in
// ascending order, so the fields are declared in that order; an empty
// optional text is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/fields.hpp"
#include "model/json.hpp"

namespace vantorel::model {

// "transcription"
struct TranscriptionPayload {
  // No audio events means an empty list: the member has no null state.
  std::vector<std::string> audio_events;
  std::int64_t end_ms = 0;
  // No speaker (nullopt) is kept apart from an empty id, which counts as a set value.
  std::optional<std::string> speaker_id;
  std::int64_t start_ms = 0;
  std::string text;
  // for_each_field walks this list, so the list, not the member declarations, decides the order of
  // the keys.
  VANTOREL_RECORD(TranscriptionPayload, VF(audio_events), VF(end_ms), VF(speaker_id), VF(start_ms), VF(text))
};

// "cloud-subtitle-chunk"
struct CloudSubtitleChunkPayload {
  std::string content;
  std::int64_t end_ms = 0;
  std::string format;
  std::int64_t start_ms = 0;
  VANTOREL_RECORD(CloudSubtitleChunkPayload, VF(content), VF(end_ms), VF(format), VF(start_ms))
};

// "stream-summary": the summary's own fields and, as JSON values in the
// reply's own key order, the members of the language model's reply (null
// where the reply has none).
struct StreamSummaryEventPayload {
  // An ojson member starts as null, so a part that is never assigned stays null without needing
  // std::optional.
  ojson chapters;
  // Optional, so that an unknown token count differs from a count of zero.
  std::optional<std::int64_t> completion_tokens;
  std::string generated_at;
  ojson hashtags;
  std::string model;
  ojson mood;
  std::optional<std::int64_t> prompt_tokens;
  std::string provider;
  ojson raid_suggestions;
  ojson social_posts;
  ojson stats_highlight;
  std::int64_t stream_id = 0;
  ojson summary;
  ojson title_suggestion;
  ojson top_moments;
  // model sorts before mood because they first differ at the third letter, d before o; a new
  // member takes its place by the same byte order.
  VANTOREL_RECORD(StreamSummaryEventPayload, VF(chapters), VF(completion_tokens), VF(generated_at), VF(hashtags),
                  VF(model), VF(mood), VF(prompt_tokens), VF(provider), VF(raid_suggestions), VF(social_posts),
                  VF(stats_highlight), VF(stream_id), VF(summary), VF(title_suggestion), VF(top_moments))
};

// "shoutout-detected"
struct ShoutoutDetectedPayload {
  // One payload can name several events at once.
  std::vector<std::int64_t> event_ids;
  VANTOREL_RECORD(ShoutoutDetectedPayload, VF(event_ids))
};

// "cloud-audio-event"
struct CloudAudioEventPayload {
  std::int64_t end_ms = 0;
  std::string event_type;
  std::int64_t start_ms = 0;
  VANTOREL_RECORD(CloudAudioEventPayload, VF(end_ms), VF(event_type), VF(start_ms))
};

// "privacy-alert"
struct PrivacyAlertPayload {
  std::string entity_type;
  std::string text;
  std::int64_t timestamp = 0;
  VANTOREL_RECORD(PrivacyAlertPayload, VF(entity_type), VF(text), VF(timestamp))
};

// "vocal-spike-detected"
struct VocalSpikeDetectedPayload {
  std::string excerpt;
  std::string intensity;
  VANTOREL_RECORD(VocalSpikeDetectedPayload, VF(excerpt), VF(intensity))
};

// "toxic-chat-detected"
struct ToxicChatDetectedPayload {
  std::string message;
  std::string reason;
  std::string severity;
  std::int64_t timestamp = 0;
  std::string username;
  VANTOREL_RECORD(ToxicChatDetectedPayload, VF(message), VF(reason), VF(severity), VF(timestamp), VF(username))
};

// "chat-sentiment"
struct ChatSentimentPayload {
  // Only the mood can be absent here; the other members are plain values and keep zero or an empty
  // text when not set.
  std::optional<std::string> mood;
  std::int64_t sample_size = 0;
  double score = 0;
  std::string source;
  std::int64_t stream_id = 0;
  std::int64_t timestamp = 0;
  VANTOREL_RECORD(ChatSentimentPayload, VF(mood), VF(sample_size), VF(score), VF(source), VF(stream_id), VF(timestamp))
};

// "chat-velocity"
struct ChatVelocityPayload {
  // A rate, so a double: one message in two seconds is 0.5, which an integer would lose.
  double messages_per_sec = 0;
  std::int64_t stream_id = 0;
  std::int64_t timestamp = 0;
  std::int64_t unique_chatters = 0;
  VANTOREL_RECORD(ChatVelocityPayload, VF(messages_per_sec), VF(stream_id), VF(timestamp), VF(unique_chatters))
};

// "ai-suggestions"
struct AiSuggestionsPayload {
  std::vector<std::string> engagement_prompts;
  std::string reason;
  std::vector<std::string> talking_points;
  std::int64_t timestamp = 0;
  // Free text rather than a TriggerType, so the compiler does not check the word given.
  std::string trigger;
  VANTOREL_RECORD(AiSuggestionsPayload, VF(engagement_prompts), VF(reason), VF(talking_points), VF(timestamp),
                  VF(trigger))
};

// "channels": the channel names, an empty text where none is set.
struct ChannelsPayload {
  std::string kick;
  std::string tiktok;
  std::string twitch;
  // Follows twitch because a key sorts before a longer key that starts with it.
  std::string twitch_id;
  std::string youtube;
  VANTOREL_RECORD(ChannelsPayload, VF(kick), VF(tiktok), VF(twitch), VF(twitch_id), VF(youtube))
};

// "reel-render-complete"
struct ReelRenderCompletePayload {
  // The type does not tie error, output_path and status together; keeping them consistent is up to
  // the producer.
  std::optional<std::string> error;
  std::optional<std::string> output_path;
  std::int64_t reel_id = 0;
  std::string status;
  VANTOREL_RECORD(ReelRenderCompletePayload, VF(error), VF(output_path), VF(reel_id), VF(status))
};

// "social-post-progress"
struct SocialPostProgressPayload {
  std::optional<std::string> error;
  std::string platform;
  // Optional, so progress can be reported for a post that has no URL.
  std::optional<std::string> platform_url;
  std::int64_t post_id = 0;
  double progress = 0;
  std::string status;
  VANTOREL_RECORD(SocialPostProgressPayload, VF(error), VF(platform), VF(platform_url), VF(post_id), VF(progress),
                  VF(status))
};

// "social-account-connected"
struct SocialAccountConnectedPayload {
  std::string platform;
  std::string username;
  VANTOREL_RECORD(SocialAccountConnectedPayload, VF(platform), VF(username))
};

// "schedule-missed"
struct ScheduleMissedPayload {
  std::string platform;
  std::int64_t post_id = 0;
  // Title and time are both optional, so a missed post can be reported without either.
  std::optional<std::string> reel_title;
  std::optional<std::string> scheduled_at;
  VANTOREL_RECORD(ScheduleMissedPayload, VF(platform), VF(post_id), VF(reel_title), VF(scheduled_at))
};

// Overloads are picked by the record's type, and a new payload needs its own. The event names
// quoted above the structs are not held in the records: json_name is the struct's name.
ojson to_json(const TranscriptionPayload& p);
ojson to_json(const CloudSubtitleChunkPayload& p);
ojson to_json(const StreamSummaryEventPayload& p);
ojson to_json(const ShoutoutDetectedPayload& p);
ojson to_json(const CloudAudioEventPayload& p);
ojson to_json(const PrivacyAlertPayload& p);
ojson to_json(const VocalSpikeDetectedPayload& p);
ojson to_json(const ToxicChatDetectedPayload& p);
ojson to_json(const ChatSentimentPayload& p);
ojson to_json(const ChatVelocityPayload& p);
ojson to_json(const AiSuggestionsPayload& p);
ojson to_json(const ChannelsPayload& p);
ojson to_json(const ReelRenderCompletePayload& p);
ojson to_json(const SocialPostProgressPayload& p);
ojson to_json(const SocialAccountConnectedPayload& p);
ojson to_json(const ScheduleMissedPayload& p);

}  // namespace vantorel::model
