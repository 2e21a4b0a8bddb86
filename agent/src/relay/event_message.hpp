#pragma once
// A live event as the relay link forwards it: one Text message
// {"data":"<the event's data text>","event":"<kind>","type":"sse"}, with the
// same name and data text the event stream writes (core/events.hpp,
// event_wire), the data carried as a JSON string.
#include <optional>
#include <string>

#include "core/events.hpp"

namespace vantorel::relay {

// None when the event cannot be written.
std::optional<std::string> relay_event_message(const SseEvent& event);

}  // namespace vantorel::relay
