/*
 * Turns the closed enums into their stored texts and maps platform events to clip triggers. Each
 * text lookup indexes a table with the enum's numeric value, so the tables and the enum
 * declarations in the header must change together. The index is not range-checked: a value cast
 * from an integer outside the enum would read past the table.
 */
#include "model/enums.hpp"

namespace vantorel {

namespace {
// Entries follow the declaration order of TriggerType; two swapped entries would still compile and
// give wrong texts.
constexpr std::string_view kTriggerTexts[] = {
    "manual",      "chat_spike",    "audio_spike",   "chat_hype",
    "keyword",     "voice_keyword", "catch_phrase",  "api",
    "sub",         "bits",          "raid",          "gift_sub_bomb",
    "highlight",   "vocal_spike",   "voice_command", "cloud_audio_event",
    "ai_decision",
};
constexpr std::string_view kEventTexts[] = {
    "sub", "resub", "gift_sub", "gift_sub_bomb", "bits", "raid", "highlight", "first_message", "gift", "join", "follow",
};
constexpr std::string_view kPlatformTexts[] = {"twitch", "youtube", "kick", "tiktok"};
constexpr std::string_view kPlatformDisplay[] = {"Twitch", "YouTube", "Kick", "TikTok"};
constexpr std::string_view kSubPlanTexts[] = {"Prime", "Tier1", "Tier2", "Tier3", "Unknown"};

// Catches an added or dropped table entry at compile time, though not a changed order.
static_assert(std::size(kTriggerTexts) == 17);
static_assert(std::size(kEventTexts) == 11);
}  // namespace

std::string_view as_text(TriggerType t) { return kTriggerTexts[static_cast<std::size_t>(t)]; }
std::string_view as_text(EventType t) { return kEventTexts[static_cast<std::size_t>(t)]; }
std::string_view as_text(Platform p) { return kPlatformTexts[static_cast<std::size_t>(p)]; }
std::string_view as_text(SubPlan p) { return kSubPlanTexts[static_cast<std::size_t>(p)]; }
std::string_view display_text(Platform p) { return kPlatformDisplay[static_cast<std::size_t>(p)]; }

KeywordSource keyword_source_from_text(std::string_view text) {
  if (text == "chat") return KeywordSource::Chat;
  if (text == "voice") return KeywordSource::Voice;
  return KeywordSource::Both;
}

// Resubs share the trigger of subs, and a single gift sub shares that of a gift bomb.
std::optional<TriggerType> trigger_for_event(EventType t) {
  switch (t) {
    case EventType::Sub:
    case EventType::Resub: return TriggerType::Sub;
    case EventType::GiftSub:
    case EventType::GiftSubBomb: return TriggerType::GiftSubBomb;
    case EventType::Bits: return TriggerType::Bits;
    case EventType::Raid: return TriggerType::Raid;
    case EventType::Highlight: return TriggerType::Highlight;
    default: return std::nullopt;
  }
}

}  // namespace vantorel
