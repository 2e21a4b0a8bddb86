/*
 * Builds the JSON form of the broadcaster status and finds the first listed item with a usable
 * excerpt, keeping no state between calls.
 */
#include "model/live.hpp"

namespace vantorel::model {

ojson to_json(const ObsStatus& s) {
  ojson j = ojson::object();
  j["connected"] = s.connected;
  j["is_recording"] = s.is_recording;
  j["is_streaming"] = s.is_streaming;
  // An unknown scene still gets its key, as null, unlike the canvas sizes below.
  j["current_scene"] = detail::optional_value(s.current_scene);
  if (s.canvas_width) j["canvas_width"] = *s.canvas_width;
  if (s.canvas_height) j["canvas_height"] = *s.canvas_height;
  return j;
}

std::optional<std::size_t> first_item_with_excerpt(const std::vector<nlohmann::json>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (!item.is_object()) continue;
    auto it = item.find("excerpt");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_item_with_excerpt(const nlohmann::json& items) {
  if (!items.is_array()) return std::nullopt;
  return first_item_with_excerpt(items.get_ref<const nlohmann::json::array_t&>());
}

}  // namespace vantorel::model
