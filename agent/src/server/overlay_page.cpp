#include "server/overlay.hpp"

namespace vantorel::server {

// The page lives in overlay_page.html.inc: the HTML document between the two
// delimiter lines of a raw string literal.
std::string_view overlay_page_html() {
  static constexpr std::string_view page =
#include "server/overlay_page.html.inc"
      ;
  return page.substr(1);  // the line feed after the opening delimiter
}

}  // namespace vantorel::server
