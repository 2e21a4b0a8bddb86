/*
 * Wraps an event's rendered data text in a JSON object built by hand.
 */
#include "relay/event_message.hpp"

#include "common/text.hpp"

namespace vantorel::relay {

std::optional<std::string> relay_event_message(const SseEvent& event) {
  auto wire = event_wire(event);
  if (!wire) return std::nullopt;
  std::string data;
  data.reserve(wire->data.size());
  append_event_data(data, wire->data);
  std::string out;
  // Room for some escaping: 800 bytes of data reserve 948; more just makes the string grow.
  out.reserve(data.size() + data.size() / 8 + 48);
  out += "{\"data\":";
  text::append_json_string(out, data);
  out += ",\"event\":";
  text::append_json_string(out, wire->name);
  out += ",\"type\":\"sse\"}";
  return out;
}

}  // namespace vantorel::relay
