// Relay and cloud: pairing.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   POST   /api/pair
//   GET    /api/pair/status
//   POST   /api/pair/unlink
#include "server/routes.hpp"

namespace vantorel::server {

void register_pairing_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
