// Stream insights: analytics.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup analytics_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/analytics/stream-trends"},
      {"GET", "/api/analytics/tips"},
      {"POST", "/api/analytics/tips"},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
