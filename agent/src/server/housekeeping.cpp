// Housekeeping.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup housekeeping_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/housekeeping/stats"},
      {"POST", "/api/housekeeping/purge"},
  };
  return {RouteOwner::backup_housekeeping, rows};
}

}  // namespace vantorel::server
