// Relay and cloud: pairing.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup pairing_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/pair"},
      {"GET", "/api/pair/status"},
      {"POST", "/api/pair/unlink"},
  };
  return {RouteOwner::relay_cloud, rows};
}

}  // namespace vantorel::server
