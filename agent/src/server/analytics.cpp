// Stream insights: summaries, recommendations, coaching tips, trends.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup analytics_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/streams/{id}/summary"},
      {"POST", "/api/streams/{id}/summary"},
      {"GET", "/api/streams/{id}/recommendations"},
      {"POST", "/api/streams/{id}/recommendations"},
      {"GET", "/api/analytics/stream-trends"},
      {"GET", "/api/analytics/tips"},
      {"POST", "/api/analytics/tips"},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
