#pragma once
// The chat overlay page: one self-contained HTML document (styles and script
// inline) built into the agent and served unchanged.
#include <string_view>

namespace vantorel::server {

std::string_view overlay_page_html();

}  // namespace vantorel::server
