// Housekeeping.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/housekeeping/stats
//   POST   /api/housekeeping/purge
#include "server/routes.hpp"

namespace vantorel::server {

void register_housekeeping_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
