#pragma once
// The chat overlay page: one self-contained HTML document (styles and script
// inline) built into the agent and served unchanged.
#include <cstddef>
#include <string_view>

namespace vantorel::server {

std::string_view overlay_page_html();

// The largest featured message (its compact JSON) POST /api/overlay/feature
// puts on the event bus. The overlay shows one chat line in its featured
// box; a chat line with its badges and emotes is a few KiB at most.
inline constexpr std::size_t kFeaturedMessageLimit = 16 * 1024;

}  // namespace vantorel::server
