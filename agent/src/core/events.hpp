#pragma once
// The live events carried by the event bus: the fixed list of their kinds
// with the wire names the event stream and the relay use, and the event
// itself, whose data is compact JSON text serialised once by the publisher
// and shared by every subscriber.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"

namespace vantorel {

// Every kind of event the bus carries, in their fixed order.
enum class SseKind : std::uint8_t {
  ChatBatch,
  Event,
  Status,
  StreamStats,
  Obs,
  Transcription,
  CloudSubtitleChunk,
  AudioAnalysis,
  ChatAnalysis,
  FeaturedChat,
  OverlayConfig,
  NewClip,
  ClipVerdictUpdate,
  NewNote,
  StreamSummary,
  ShoutoutDetected,
  CloudAudioEvent,
  PrivacyAlert,
  VocalSpikeDetected,
  ToxicChatDetected,
  ChatSentiment,
  ChatVelocity,
  AiSuggestions,
  Channels,
  ReelRenderComplete,
  SocialPostProgress,
  SocialAccountConnected,
  ScheduleMissed,
};

inline constexpr std::size_t kSseKindCount = 28;

// The wire name of a kind ("chat-batch", "stream-stats", ...).
std::string_view sse_wire_name(SseKind kind);
// The kind a wire name names; none for any other text.
std::optional<SseKind> sse_kind_from_wire(std::string_view name);

struct SseEvent {
  SseKind kind;
  std::string data;  // compact JSON

  // What the event holds in memory, for the bus's byte bound.
  std::size_t byte_size() const { return sizeof(SseEvent) + data.size(); }
};

using EventBus = Broadcast<SseEvent>;

// An event as both of its consumers write it, the event stream (an "event:"
// and a "data:" line) and the relay link (one message): its wire name and
// its data text. None when it cannot be written (no name or no data).
struct EventWire {
  std::string_view name;
  std::string_view data;
};
std::optional<EventWire> event_wire(const SseEvent& event);

// Appends an event's data text to `out` as both consumers write it. Compact
// JSON never holds a raw line break; one between tokens of a publisher's
// text is white space and becomes a blank, keeping the data on one line.
void append_event_data(std::string& out, std::string_view data);

// The event bus holds at most this many events, and at most this many bytes of them.
inline constexpr std::size_t kEventBusCapacity = 256;
inline constexpr std::size_t kEventBusBytes = 8 * 1024 * 1024;

}  // namespace vantorel
