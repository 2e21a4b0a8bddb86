/*
 * Defines the plain structs that JSON bodies, query strings and peer replies are read into, with
 * each struct naming its members for the shared readers through VANTOREL_RECORD or a written-out
 * json_fields. The member types carry the contract: an empty optional means missing or null, and a
 * plain member means the sender had to supply it. Reading settles shape and type, so the meaning
 * of a value, such as a status word or a time text, is left to the code that uses the struct. The
 * type list near the end drives both the extern declarations here and the definitions in
 * request_bodies.cpp, so a new body type must be added there.
 */
#pragma once
// Typed request bodies, query strings and peer replies, read strictly (see
// model/json_read.hpp for the rules and the error texts):
//
//   auto body = model::read_json<model::UpdateClipBody>(text);      // request body
//   auto q = model::read_query<model::ChatHistoryQuery>(raw_query);  // URL query
//   if (!body) -> body.error().kind (Syntax: 400, Data: 422), body.error().message
//
// std::optional members may be missing or null; the others are required
// unless declared `defaulted`. Keys not declared are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/json_read.hpp"
#include "model/style.hpp"

namespace vantorel::model {

using OptText = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;
using OptF64 = std::optional<double>;

// ---------------------------------------------------------------------------
// Texts of the records layer

// AI-written texts of a reel for one platform.
struct PlatformGeneratedContent {
  OptText title;
  OptText description;
  OptText text;
  // Declared with VD, so content without this key still reads and leaves the list empty.
  std::vector<std::string> hashtags;
  VANTOREL_RECORD(PlatformGeneratedContent, VF(title), VF(description), VF(text), VD(hashtags))
};

// One entity of a cloud speech-to-text reply.
struct Entity {
  // All four members are required. The zeros below are only initial values and do not stand in for
  // a missing offset.
  std::string text;
  std::string entity_type;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  VANTOREL_RECORD(Entity, VF(text), VF(entity_type), VF(start_char), VF(end_char))
};

// A reel's censor_words_json: a JSON array of entries (objects or 3-element arrays).
ReadResult<std::vector<CensorEntry>> deserialize_censor_entry(std::string_view text);
// A JSON object mapping a platform key to its content (a later duplicate wins).
ReadResult<JsonMap<PlatformGeneratedContent>> deserialize_platform_generated_content(std::string_view text);
// One already parsed entity value.
ReadResult<Entity> deserialize_stt_entity(const nlohmann::json& value);

// The stored / answered form: {"<platform>":{"title":..,"description":..,"text":..,"hashtags":[..]},...}
ojson to_json(const PlatformGeneratedContent& c);
// Writes the same shape that deserialize_platform_generated_content reads, so a key renamed on one
// side must be renamed on the other.
ojson to_json(const JsonMap<PlatformGeneratedContent>& m);

// ---------------------------------------------------------------------------
// Query strings

struct ClipSearchQuery {
  // Every filter is optional, so a query that names none of them still reads and leaves all
  // members empty.
  OptText q;
  OptText date_from;
  OptText date_to;
  OptF64 min_duration;
  OptF64 max_duration;
  OptText cloud_status;
  OptText encoding;
  OptText trigger_type;
  OptText status;
  OptBool starred;
  OptI64 stream_id;
  OptText sort_order;
  // Unsigned 32-bit, so page and per_page can hold 0 to 4294967295 and have no form for a negative
  // number. Zero does fit, and code that computes an offset from page must allow for it.
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  VANTOREL_RECORD(ClipSearchQuery, VF(q), VF(date_from), VF(date_to), VF(min_duration), VF(max_duration),
                  VF(cloud_status), VF(encoding), VF(trigger_type), VF(status), VF(starred), VF(stream_id),
                  VF(sort_order), VF(page), VF(per_page))
};

struct ChatHistoryQuery {
  // limit and offset are signed, unlike page and per_page above, so a negative number fits the
  // type and the code using them has to bound it.
  OptI64 limit;
  OptI64 offset;
  OptText platform;
  OptText username;
  OptText search;
  // Kept as text, where ClipSearchQuery uses an integer, because the word "current" must fit as
  // well as a number.
  OptText stream_id;  // "current" or a decimal stream id
  VANTOREL_RECORD(ChatHistoryQuery, VF(limit), VF(offset), VF(platform), VF(username), VF(search), VF(stream_id))
};

// One struct serves both OAuth callback styles: code and state belong to OAuth 2.0, oauth_token
// and oauth_verifier to OAuth 1.0a. A given callback carries only some of these, so all are
// optional and the handler must check for the ones its flow needs.
struct OAuthCallbackQuery {
  OptText code;
  OptText state;
  OptText error;
  OptText oauth_token;
  OptText oauth_verifier;
  OptText denied;
  VANTOREL_RECORD(OAuthCallbackQuery, VF(code), VF(state), VF(error), VF(oauth_token), VF(oauth_verifier), VF(denied))
};

// ---------------------------------------------------------------------------
// Request bodies of the HTTP API

struct TriggerClipBody {
  OptText label;
  // Empty when not sent, which stays distinct from an explicit 0.
  std::optional<std::uint32_t> seconds_back;
  VANTOREL_RECORD(TriggerClipBody, VF(label), VF(seconds_back))
};

struct TriggerClipRangeBody {
  // Both ends are required, while AcceptTrimBody accepts either one alone. The type does not order
  // them, so start may be greater than end after a successful read.
  double start = 0;
  double end = 0;
  OptText label;
  VANTOREL_RECORD(TriggerClipRangeBody, VF(start), VF(end), VF(label))
};

struct ReviewBatchBody {
  // The key is required but the list may be empty: {"ids":[]} reads as no ids, while {} is a Data
  // error.
  std::vector<std::int64_t> ids;
  VANTOREL_RECORD(ReviewBatchBody, VF(ids))
};

// A partial update: {"starred":true} sets one member and leaves the other two empty. Null reads
// the same as a missing key, so a client cannot use null to ask for a label to be cleared.
struct UpdateClipBody {
  OptText status;
  OptBool starred;
  OptText label;
  VANTOREL_RECORD(UpdateClipBody, VF(status), VF(starred), VF(label))
};

struct AcceptTrimBody {
  // Each end is optional by itself, so the handler has to deal with four cases: both, only start,
  // only end, or neither.
  OptF64 start;
  OptF64 end;
  VANTOREL_RECORD(AcceptTrimBody, VF(start), VF(end))
};

struct UpdateSuggestionBody {
  // Any string passes the read, so the permitted status words have to be checked by the code that
  // uses them.
  std::string status;
  VANTOREL_RECORD(UpdateSuggestionBody, VF(status))
};

struct CreateReelRequest {
  // A body without clip_id is refused, so the 0 here never reaches a handler as a substitute for a
  // missing id.
  std::int64_t clip_id = 0;
  VANTOREL_RECORD(CreateReelRequest, VF(clip_id))
};

struct AutoAlignRequest {
  // An empty member means the client stated no choice, which differs from sending an empty string.
  OptText backend;
  OptText model;
  OptText language;
  VANTOREL_RECORD(AutoAlignRequest, VF(backend), VF(model), VF(language))
};

struct FilterSpeakersRequest {
  // Required, so a client that wants no speakers must send [] explicitly.
  std::vector<std::string> speakers;
  VANTOREL_RECORD(FilterSpeakersRequest, VF(speakers))
};

struct GenerateContentRequest {
  std::vector<std::string> platforms;
  // Declared with VD, so {"platforms":["a"]} reads with force false. The platforms key itself has
  // no such fallback.
  bool force = false;
  VANTOREL_RECORD(GenerateContentRequest, VF(platforms), VD(force))
};

// The content of one post on one platform.
struct PlatformContent {
  OptText title;
  OptText description;
  OptText text;
  // Required here, unlike in PlatformGeneratedContent: a post without hashtags must send
  // "hashtags":[]. Generated content that lacks the key therefore cannot be passed on unchanged as
  // a post.
  std::vector<std::string> hashtags;
  OptText visibility;
  VANTOREL_RECORD(PlatformContent, VF(title), VF(description), VF(text), VF(hashtags), VF(visibility))
};

struct PublishReelRequest {
  // The map's keys are data and not declared members, so an unfamiliar platform key is kept, not
  // skipped, and the handler must decide what to do with it.
  JsonMap<PlatformContent> platforms;
  OptF64 thumbnail_time;
  VANTOREL_RECORD(PublishReelRequest, VF(platforms), VF(thumbnail_time))
};

struct ScheduleReelRequest {
  JsonMap<PlatformContent> platforms;
  // Held as text. A successful read does not show that it is a valid time, so parsing and its
  // errors belong to the code that uses it.
  std::string scheduled_at;
  OptF64 thumbnail_time;
  VANTOREL_RECORD(ScheduleReelRequest, VF(platforms), VF(scheduled_at), VF(thumbnail_time))
};

struct RescheduleRequest {
  std::string scheduled_at;
  VANTOREL_RECORD(RescheduleRequest, VF(scheduled_at))
};

// The values noted beside the members are not filled in by reading. For {"pattern":"gg"} only
// pattern is set, and the code using the body must supply false, 5, 10 and "both" for the empty
// members.
struct CreateKeywordRuleBody {
  std::string pattern;
  OptBool case_sensitive;  // absent: false
  OptI64 min_count;        // absent: 5
  OptI64 window_seconds;   // absent: 10
  OptText source;          // absent: "both"
  VANTOREL_RECORD(CreateKeywordRuleBody, VF(pattern), VF(case_sensitive), VF(min_count), VF(window_seconds), VF(source))
};

// Here even pattern is optional, unlike in CreateKeywordRuleBody: an empty member means no new
// value was sent, so the defaults used at creation must not be applied to it.
struct UpdateKeywordRuleBody {
  OptText pattern;
  OptBool case_sensitive;
  OptI64 min_count;
  OptI64 window_seconds;
  OptText source;
  OptBool enabled;
  VANTOREL_RECORD(UpdateKeywordRuleBody, VF(pattern), VF(case_sensitive), VF(min_count), VF(window_seconds), VF(source),
                  VF(enabled))
};

// A partial update in which {"enabled":false} is complete and leaves the three numbers empty.
struct UpdateEventRuleBody {
  OptI64 min_amount;
  OptBool enabled;
  OptI64 clip_pre_s;
  OptI64 clip_post_s;
  VANTOREL_RECORD(UpdateEventRuleBody, VF(min_amount), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

// A full replacement: every member is required, so a client changing one threshold must send the
// whole rule. The initial zeros are never used for missing keys. Making a member optional would
// change the contract from replacing to patching.
struct UpdateAudioRuleBody {
  std::string input_name;
  double spike_threshold = 0;
  double min_energy = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(UpdateAudioRuleBody, VF(input_name), VF(spike_threshold), VF(min_energy), VF(baseline_window_s),
                  VF(cooldown_s), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

// Takes a partial update, unlike UpdateAudioRuleBody above, so the stored value has to be kept for
// each empty member.
struct UpdateHighlightRuleBody {
  OptI64 window_seconds;
  OptI64 cooldown_seconds;
  OptBool enabled;
  OptI64 clip_pre_s;
  OptI64 clip_post_s;
  VANTOREL_RECORD(UpdateHighlightRuleBody, VF(window_seconds), VF(cooldown_seconds), VF(enabled), VF(clip_pre_s),
                  VF(clip_post_s))
};

// A full replacement like UpdateAudioRuleBody: {"enabled":false} alone is a Data error because the
// seven other members are missing.
struct UpdateChatAnalysisConfigBody {
  std::int64_t window_seconds = 0;
  std::int64_t emote_threshold = 0;
  double hype_trigger_threshold = 0;
  std::int64_t cooldown_s = 0;
  double spam_similarity_threshold = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(UpdateChatAnalysisConfigBody, VF(window_seconds), VF(emote_threshold), VF(hype_trigger_threshold),
                  VF(cooldown_s), VF(spam_similarity_threshold), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

struct UpdateChatSpikeConfigBody {
  // All seven members are required here too. A threshold of 0 can therefore only come from the
  // client having sent 0.
  double spike_threshold = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  std::int64_t min_baseline_messages = 0;
  bool enabled = false;
  std::int64_t clip_pre_s = 0;
  std::int64_t clip_post_s = 0;
  VANTOREL_RECORD(UpdateChatSpikeConfigBody, VF(spike_threshold), VF(baseline_window_s), VF(cooldown_s),
                  VF(min_baseline_messages), VF(enabled), VF(clip_pre_s), VF(clip_post_s))
};

// A partial update of many independent settings. A client can send just {"language":"en"}, and the
// other members stay empty.
struct UpdateTranscriberConfigBody {
  OptBool enabled;
  OptI64 chunk_seconds;
  OptF64 silence_threshold;
  OptText audio_source;
  OptText stt_backend;
  OptText language;
  OptText whisper_model;
  OptText compute_device;
  OptBool cloud_audio_events;
  OptBool cloud_diarize;
  OptI64 cloud_num_speakers;
  // One text value and not a list, so a JSON array sent under this key does not match the type.
  OptText cloud_keyterms;
  OptText cloud_entity_detection;
  OptBool cloud_word_timestamps;
  OptText cloud_subtitle_format;
  OptBool cloud_trigger_applause;
  OptBool cloud_trigger_laughter;
  OptBool cloud_trigger_cheering;
  OptBool cloud_trigger_music;
  // A member must appear both as a field above and in this list. If it is left out here, its key
  // counts as undeclared and is skipped without an error, so the setting would seem to be accepted
  // while staying empty.
  VANTOREL_RECORD(UpdateTranscriberConfigBody, VF(enabled), VF(chunk_seconds), VF(silence_threshold), VF(audio_source),
                  VF(stt_backend), VF(language), VF(whisper_model), VF(compute_device), VF(cloud_audio_events),
                  VF(cloud_diarize), VF(cloud_num_speakers), VF(cloud_keyterms), VF(cloud_entity_detection),
                  VF(cloud_word_timestamps), VF(cloud_subtitle_format), VF(cloud_trigger_applause),
                  VF(cloud_trigger_laughter), VF(cloud_trigger_cheering), VF(cloud_trigger_music))
};

// Every switch is an optional bool, giving three states: on, off and not mentioned. Testing only
// whether the optional holds a value would treat an explicit false as on.
struct UpdateAnalyzerConfigBody {
  OptBool enabled;
  OptI64 check_interval_s;
  OptI64 lookback_window_s;
  OptBool auto_notes_enabled;
  OptBool catch_phrases_enabled;
  OptBool shoutout_enabled;
  OptBool toxic_detection_enabled;
  OptBool suggestions_enabled;
  VANTOREL_RECORD(UpdateAnalyzerConfigBody, VF(enabled), VF(check_interval_s), VF(lookback_window_s),
                  VF(auto_notes_enabled), VF(catch_phrases_enabled), VF(shoutout_enabled), VF(toxic_detection_enabled),
                  VF(suggestions_enabled))
};

// All three members are required, while UpdateCatchPhraseConfigBody below accepts any subset of
// its similar settings.
struct UpdateShoutoutDetectionBody {
  bool enabled = false;
  std::int64_t batch_interval_s = 0;
  std::int64_t lookback_window_s = 0;
  VANTOREL_RECORD(UpdateShoutoutDetectionBody, VF(enabled), VF(batch_interval_s), VF(lookback_window_s))
};

struct UpdateCatchPhraseConfigBody {
  OptBool enabled;
  OptI64 check_interval_s;
  OptI64 lookback_window_s;
  VANTOREL_RECORD(UpdateCatchPhraseConfigBody, VF(enabled), VF(check_interval_s), VF(lookback_window_s))
};

struct CreateCatchPhraseBody {
  // Required, but an empty string satisfies the read, so a minimum length has to be enforced
  // elsewhere.
  std::string phrase;
  VANTOREL_RECORD(CreateCatchPhraseBody, VF(phrase))
};

// With {"enabled":false} the phrase is left empty, meaning not sent, and must not overwrite the
// stored phrase.
struct UpdateCatchPhraseBody {
  OptText phrase;
  OptBool enabled;
  VANTOREL_RECORD(UpdateCatchPhraseBody, VF(phrase), VF(enabled))
};

// The body of PUT /api/voice-command-config/{id}.
struct UpdateConfigBody {
  // Required, so {} is refused and is not taken as a request to switch off.
  bool enabled = false;
  VANTOREL_RECORD(UpdateConfigBody, VF(enabled))
};

struct CreateCommandBody {
  std::string phrase;
  // Stays empty after reading when absent, so the "clip" fallback belongs to the code using the
  // body.
  OptText action;  // absent: "clip"
  VANTOREL_RECORD(CreateCommandBody, VF(phrase), VF(action))
};

struct UpdateCommandBody {
  OptText phrase;
  OptText action;
  OptBool enabled;
  VANTOREL_RECORD(UpdateCommandBody, VF(phrase), VF(action), VF(enabled))
};

struct PrefetchModelBody {
  OptText model;
  VANTOREL_RECORD(PrefetchModelBody, VF(model))
};

struct AddNoteBody {
  std::string label;
  VANTOREL_RECORD(AddNoteBody, VF(label))
};

struct UpdateNoteBody {
  std::string label;
  VANTOREL_RECORD(UpdateNoteBody, VF(label))
};

struct UpdateShoutoutBody {
  // The client must state true or false. A missing key is an error and not a false.
  bool shouted_out = false;
  VANTOREL_RECORD(UpdateShoutoutBody, VF(shouted_out))
};

// The body of POST /api/streams/{id}/summary; the body may also be null
// (read it as std::optional<GenerateParams>).
struct GenerateParams {
  // Read as an optional, null gives no GenerateParams at all, while {} gives one whose model is
  // empty. Both mean that no model was named, so a caller must test both levels.
  OptText model;
  VANTOREL_RECORD(GenerateParams, VF(model))
};

struct SendChatBody {
  std::string message;
  OptText platform;  // absent: "twitch"
  VANTOREL_RECORD(SendChatBody, VF(message), VF(platform))
};

struct BanUserBody {
  std::string username;
  OptText platform;  // absent: "twitch", the only one moderation acts on
  VANTOREL_RECORD(BanUserBody, VF(username), VF(platform))
};

struct TimeoutUserBody {
  std::string username;
  // Unsigned, so a negative duration has no representation. An explicit 0 is kept as 0 and must
  // not be confused with the absent case.
  std::optional<std::uint32_t> duration;  // absent: 600
  OptText platform;                       // absent: "twitch", the only one moderation acts on
  VANTOREL_RECORD(TimeoutUserBody, VF(username), VF(duration), VF(platform))
};

struct DeleteMessageBody {
  std::string message_id;
  OptText platform;  // absent: "twitch", the only one moderation acts on
  // Written out by hand because the JSON key messageId differs from the member name message_id,
  // and VF takes only a member name. A body that sends message_id instead has that key skipped and
  // then fails for lack of messageId.
  static constexpr std::string_view json_name = "DeleteMessageBody";
  static constexpr auto json_fields() {
    return FieldList{field("messageId", &DeleteMessageBody::message_id),
                     field("platform", &DeleteMessageBody::platform)};
  }
};

struct StartPairingRequest {
  std::string relay_url;
  VANTOREL_RECORD(StartPairingRequest, VF(relay_url))
};

struct RestoreRecoveryBody {
  std::string recovery_code;
  VANTOREL_RECORD(RestoreRecoveryBody, VF(recovery_code))
};

struct RestoreBody {
  std::string filename;
  VANTOREL_RECORD(RestoreBody, VF(filename))
};

struct PurgeBody {
  std::string table;
  // Required, so a body naming only a table is refused and is not read as a purge with days 0.
  std::int64_t days = 0;
  VANTOREL_RECORD(PurgeBody, VF(table), VF(days))
};

// ---------------------------------------------------------------------------
// Replies of outside parties

struct PairInitResponse {
  std::string session_id;
  std::string display_code;
  // Kept as text, so the reader must parse it before comparing it with a clock.
  std::string expires_at;
  VANTOREL_RECORD(PairInitResponse, VF(session_id), VF(display_code), VF(expires_at))
};

struct PairPollResponse {
  // Only status is required. A reply such as {"status":"x"} reads well with both credentials
  // empty, so they must be checked before use whatever the status says.
  std::string status;
  OptText relay_code;
  OptText agent_token;
  VANTOREL_RECORD(PairPollResponse, VF(status), VF(relay_code), VF(agent_token))
};

// All three parts are required, so a successful read means the caller has each of them, though
// possibly as an empty string.
struct UploadUrlResponse {
  std::string presigned_url;
  std::string content_type;
  std::string r2_key;
  VANTOREL_RECORD(UploadUrlResponse, VF(presigned_url), VF(content_type), VF(r2_key))
};

struct ConfirmResponse {
  // Optional here although UploadUrlResponse requires the same key, so a confirmation without it
  // still reads.
  OptText r2_key;  // absent or null: empty
  VANTOREL_RECORD(ConfirmResponse, VF(r2_key))
};

struct RelayUsage {
  OptI64 prompt_tokens;
  OptI64 completion_tokens;
  VANTOREL_RECORD(RelayUsage, VF(prompt_tokens), VF(completion_tokens))
};

// Every member is optional, so even {} reads without error. A successful read thus says nothing
// about whether the call worked, and the caller has to look at error and content.
struct RelayAiResponse {
  OptText content;
  OptText model;
  // Nested optionals: a missing usage leaves this empty, while "usage":{} gives a RelayUsage with
  // both counts empty.
  std::optional<RelayUsage> usage;
  OptText error;
  VANTOREL_RECORD(RelayAiResponse, VF(content), VF(model), VF(usage), VF(error))
};

struct SignResponse {
  OptText ws_url;
  // Declared with VD and a plain string, so a reply carrying only an error still reads and the
  // caller sees empty text with no optional to unwrap.
  std::string cookies;  // absent: empty
  OptText error;
  VANTOREL_RECORD(SignResponse, VF(ws_url), VD(cookies), VF(error))
};

struct ClipVerdict {
  // All five members are required even when clip is false: a verdict that omits reason or the
  // times is refused as a whole. The numbers are not limited by their type, so a confidence
  // outside 0 to 1 would still be held.
  bool clip = false;
  double confidence = 0;
  std::string reason;
  double start_seconds_ago = 0;
  double duration_seconds = 0;
  VANTOREL_RECORD(ClipVerdict, VF(clip), VF(confidence), VF(reason), VF(start_seconds_ago), VF(duration_seconds))
};

// The readers are compiled once, in request_bodies.cpp.
// clang-format off
#define VANTOREL_REQUEST_TYPES(X) \
  X(CensorEntry) \
  X(PlatformGeneratedContent) \
  X(Entity) \
  X(TriggerClipBody) \
  X(TriggerClipRangeBody) \
  X(ReviewBatchBody) \
  X(UpdateClipBody) \
  X(AcceptTrimBody) \
  X(UpdateSuggestionBody) \
  X(CreateReelRequest) \
  X(AutoAlignRequest) \
  X(FilterSpeakersRequest) \
  X(GenerateContentRequest) \
  X(PlatformContent) \
  X(PublishReelRequest) \
  X(ScheduleReelRequest) \
  X(RescheduleRequest) \
  X(CreateKeywordRuleBody) \
  X(UpdateKeywordRuleBody) \
  X(UpdateEventRuleBody) \
  X(UpdateAudioRuleBody) \
  X(UpdateHighlightRuleBody) \
  X(UpdateChatAnalysisConfigBody) \
  X(UpdateChatSpikeConfigBody) \
  X(UpdateTranscriberConfigBody) \
  X(UpdateAnalyzerConfigBody) \
  X(UpdateShoutoutDetectionBody) \
  X(UpdateCatchPhraseConfigBody) \
  X(CreateCatchPhraseBody) \
  X(UpdateCatchPhraseBody) \
  X(UpdateConfigBody) \
  X(CreateCommandBody) \
  X(UpdateCommandBody) \
  X(PrefetchModelBody) \
  X(AddNoteBody) \
  X(UpdateNoteBody) \
  X(UpdateShoutoutBody) \
  X(GenerateParams) \
  X(SendChatBody) \
  X(BanUserBody) \
  X(TimeoutUserBody) \
  X(DeleteMessageBody) \
  X(StartPairingRequest) \
  X(RestoreRecoveryBody) \
  X(RestoreBody) \
  X(PurgeBody) \
  X(PairInitResponse) \
  X(PairPollResponse) \
  X(UploadUrlResponse) \
  X(ConfirmResponse) \
  X(RelayUsage) \
  X(RelayAiResponse) \
  X(SignResponse) \
  X(ClipVerdict)
// clang-format on

#define VANTOREL_EXTERN_READERS(T)                              \
  extern template ReadResult<T> read_json<T>(std::string_view); \
  extern template ReadResult<T> read_json_value<T>(const nlohmann::json&);
// Stops each including file from instantiating these readers itself. Each declaration relies on
// the matching definition in request_bodies.cpp, and sharing one list keeps the two sides in step.
VANTOREL_REQUEST_TYPES(VANTOREL_EXTERN_READERS)
#undef VANTOREL_EXTERN_READERS

extern template ReadResult<std::optional<GenerateParams>> read_json<std::optional<GenerateParams>>(std::string_view);
// Query readers are outside the shared list, so a new query struct needs a line here and its
// counterpart in request_bodies.cpp.
extern template ReadResult<ClipSearchQuery> read_query<ClipSearchQuery>(std::string_view);
extern template ReadResult<ChatHistoryQuery> read_query<ChatHistoryQuery>(std::string_view);
extern template ReadResult<OAuthCallbackQuery> read_query<OAuthCallbackQuery>(std::string_view);

}  // namespace vantorel::model
