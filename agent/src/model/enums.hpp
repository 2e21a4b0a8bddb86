#pragma once
// The closed sets of values that leave memory only as their texts: in the
// database, in JSON, in log fields and in clip file names. There is no
// conversion back: rows keep the stored text as plain text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel {

enum class TriggerType : std::uint8_t {
  Manual,
  ChatSpike,
  AudioSpike,
  ChatHype,
  Keyword,
  VoiceKeyword,
  CatchPhrase,
  Api,
  Sub,
  Bits,
  Raid,
  GiftSubBomb,
  Highlight,
  VocalSpike,
  VoiceCommand,
  CloudAudioEvent,
  AiDecision,
};

enum class EventType : std::uint8_t {
  Sub,
  Resub,
  GiftSub,
  GiftSubBomb,
  Bits,
  Raid,
  Highlight,
  FirstMessage,
  Gift,
  Join,
  Follow,
};

enum class Platform : std::uint8_t { Twitch, YouTube, Kick, TikTok };

enum class SubPlan : std::uint8_t { Prime, Tier1, Tier2, Tier3, Unknown };

// Where a keyword rule listens.
enum class KeywordSource : std::uint8_t { Chat, Voice, Both };

// "manual", "chat_spike", ...
std::string_view as_text(TriggerType t);
// "sub", "resub", "gift_sub", ...
std::string_view as_text(EventType t);
// "twitch", "youtube", "kick", "tiktok"
std::string_view as_text(Platform p);
// "Prime", "Tier1", "Tier2", "Tier3", "Unknown"
std::string_view as_text(SubPlan p);
// "Twitch", "YouTube", "Kick", "TikTok"
std::string_view display_text(Platform p);

// "chat" -> Chat, "voice" -> Voice, every other text -> Both.
KeywordSource keyword_source_from_text(std::string_view text);

// The trigger of a clip cut for a platform event; none for "first_message",
// "gift", "join" and "follow".
std::optional<TriggerType> trigger_for_event(EventType t);

// The four platforms in their fixed order (twitch, youtube, kick, tiktok).
inline constexpr Platform kAllPlatforms[] = {Platform::Twitch, Platform::YouTube, Platform::Kick, Platform::TikTok};

// Status and source words of the tables.
namespace words {
// clips.status
inline constexpr std::string_view kClipPending = "pending";
inline constexpr std::string_view kClipApproved = "approved";
inline constexpr std::string_view kClipRejected = "rejected";
inline constexpr std::string_view kClipMerged = "merged";
// clips.trigger_type of a merged clip (no TriggerType variant)
inline constexpr std::string_view kMergeTrigger = "merge";
// clip_merge_suggestions.status
inline constexpr std::string_view kSuggestionPending = "pending";
inline constexpr std::string_view kSuggestionAccepted = "accepted";
// streams.mode
inline constexpr std::string_view kModeRecording = "recording";
inline constexpr std::string_view kModeStreaming = "streaming";
// stream_notes.source
inline constexpr std::string_view kNoteManual = "manual";
inline constexpr std::string_view kNoteAi = "ai";
inline constexpr std::string_view kNoteVoiceCommand = "voice_command";
inline constexpr std::string_view kNoteSystem = "system";
// events.shouted_out_by
inline constexpr std::string_view kShoutoutManual = "manual";
inline constexpr std::string_view kShoutoutAi = "ai";
// voice_commands.action
inline constexpr std::string_view kActionClip = "clip";
inline constexpr std::string_view kActionNote = "note";
// chat_sentiment.source
inline constexpr std::string_view kSentimentEmote = "emote";
inline constexpr std::string_view kSentimentLlm = "llm";
}  // namespace words

// social_reels.render_status
namespace render_status {
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kRendering = "rendering";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace render_status

// social_posts.status
namespace post_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace post_status

// social_posts.scheduled_status
namespace scheduled_status {
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kMissed = "missed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace scheduled_status

// social_accounts.platform and social_posts.platform
namespace social_platform {
inline constexpr std::string_view kYouTube = "youtube";
inline constexpr std::string_view kTikTok = "tiktok";
inline constexpr std::string_view kTwitter = "twitter";
inline constexpr std::string_view kFacebook = "facebook";
inline constexpr std::string_view kInstagram = "instagram";
}  // namespace social_platform

}  // namespace vantorel
