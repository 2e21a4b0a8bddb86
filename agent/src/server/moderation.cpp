// Moderation: chat send, delete, time-out, ban.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup moderation_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/chat/send"},
      {"POST", "/api/chat/delete"},
      {"POST", "/api/chat/timeout"},
      {"POST", "/api/chat/ban"},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
