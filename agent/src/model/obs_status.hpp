#pragma once
// The broadcaster's status as the agent keeps it: connection, scene, canvas, outputs.
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

struct ObsStatus {
  std::optional<std::string> current_scene;
  std::optional<std::uint32_t> canvas_width;
  std::optional<std::uint32_t> canvas_height;
  bool connected = false;
  bool is_recording = false;
  bool is_streaming = false;
};

}  // namespace vantorel
