// Moderation: chat send, delete, time-out, ban.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   POST   /api/chat/send
//   POST   /api/chat/delete
//   POST   /api/chat/timeout
//   POST   /api/chat/ban
#include "server/routes.hpp"

namespace vantorel::server {

void register_moderation_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
