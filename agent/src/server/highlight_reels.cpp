// Reel production: highlight reels.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/streams/{id}/highlight-reel
//   POST   /api/streams/{id}/highlight-reel
#include "server/routes.hpp"

namespace vantorel::server {

void register_highlight_reel_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
