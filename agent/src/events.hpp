#pragma once
// The live event carried by the event bus: its kind (the wire name, such as
// "stream-stats") and its data as compact JSON text, serialised once by the
// publisher and shared by every subscriber.
#include <cstddef>
#include <string>

#include "infra/async.hpp"

namespace vantorel {

struct SseEvent {
  std::string kind;
  std::string data;  // compact JSON

  // What the event holds in memory, for the bus's byte bound.
  std::size_t byte_size() const { return sizeof(SseEvent) + kind.size() + data.size(); }
};

using EventBus = Broadcast<SseEvent>;

// The event bus holds at most this many events, and at most this many bytes of them.
inline constexpr std::size_t kEventBusCapacity = 256;
inline constexpr std::size_t kEventBusBytes = 8 * 1024 * 1024;

}  // namespace vantorel
