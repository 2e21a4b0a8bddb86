#include "core/events.hpp"

namespace vantorel {

namespace {

constexpr std::string_view kWireNames[kSseKindCount] = {
    "chat-batch",
    "event",
    "status",
    "stream-stats",
    "obs",
    "transcription",
    "cloud-subtitle-chunk",
    "audio-analysis",
    "chat-analysis",
    "featured-chat",
    "overlay-config",
    "new-clip",
    "clip-verdict-update",
    "new-note",
    "stream-summary",
    "shoutout-detected",
    "cloud-audio-event",
    "privacy-alert",
    "vocal-spike-detected",
    "toxic-chat-detected",
    "chat-sentiment",
    "chat-velocity",
    "ai-suggestions",
    "channels",
    "reel-render-complete",
    "social-post-progress",
    "social-account-connected",
    "schedule-missed",
};

}  // namespace

std::string_view sse_wire_name(SseKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kSseKindCount ? kWireNames[i] : std::string_view();
}

std::optional<SseKind> sse_kind_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kSseKindCount; ++i)
    if (kWireNames[i] == name) return static_cast<SseKind>(i);
  return std::nullopt;
}

}  // namespace vantorel
