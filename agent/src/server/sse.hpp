#pragma once
// The frame an event becomes on the event stream, and the stream's route.
// The kinds and their wire names are in core/events.hpp, the payload
// builders in core/event_builders.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace vantorel::server {

// The frame of one event: "event: <kind>\n" "data: <json>\n" "\n". Nothing
// when the event cannot be written (no data).
std::optional<std::string> to_sse_event(const SseEvent& event);
// Appends the frame to `out`; false when there is none.
bool append_sse_frame(std::string& out, const SseEvent& event);

}  // namespace vantorel::server
