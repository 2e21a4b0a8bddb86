/*
 * Maps event kinds to their wire names and back, and prepares an event's data for writing. The
 * enum value is the index into one name table, so both directions rest on the same order.
 */
#include "core/events.hpp"

namespace vantorel {

namespace {

// Entry i names the kind with value i. A new kind needs its name at the same position and a higher
// kSseKindCount.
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

std::optional<EventWire> event_wire(const SseEvent& event) {
  auto name = sse_wire_name(event.kind);
  if (name.empty() || event.data.empty()) return std::nullopt;
  return EventWire{name, event.data};
}

void append_event_data(std::string& out, std::string_view data) {
  // Remembering the old end limits the replacement to the appended part. Each break becomes one
  // blank, so "\r\n" turns into two and the length stays the same.
  const auto start = out.size();
  out.append(data);
  if (data.find_first_of("\r\n") == std::string_view::npos) return;
  for (auto i = start; i < out.size(); ++i)
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
}

}  // namespace vantorel
