// Clip library: merge suggestions and merges.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   POST   /api/streams/{id}/suggest-merges
//   GET    /api/streams/{id}/merge-suggestions
//   PUT    /api/merge-suggestions/{id}
#include "server/routes.hpp"

namespace vantorel::server {

void register_merge_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
