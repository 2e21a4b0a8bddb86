#pragma once
// The live event carried by the event bus: its kind (the wire name, such as
// "stream-stats") and its data as compact JSON text, serialised once by the
// publisher and shared by every subscriber.
#include <string>

#include "infra/async.hpp"

namespace vantorel {

struct SseEvent {
  std::string kind;
  std::string data;  // compact JSON
};

using EventBus = Broadcast<SseEvent>;

}  // namespace vantorel
