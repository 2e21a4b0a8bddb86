// Stream insights: analytics.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/analytics/stream-trends
//   GET    /api/analytics/tips
//   POST   /api/analytics/tips
#include "server/routes.hpp"

namespace vantorel::server {

void register_analytics_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
