#pragma once
// The desktop's colour preference, asked of the desktop portal over D-Bus.
#include <chrono>
#include <optional>

namespace vantorel::shell {

enum class ColorScheme { NoPreference = 0, Dark = 1, Light = 2 };

// The portal's "color-scheme" setting; none when there is no session bus, no
// portal, or no answer within `timeout`.
std::optional<ColorScheme> portal_color_scheme(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Makes GTK prefer its dark variant when the desktop asks for dark.
void apply_desktop_color_scheme();

}  // namespace vantorel::shell
