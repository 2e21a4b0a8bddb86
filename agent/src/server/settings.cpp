// Rules and settings: configuration, secrets, setup status, relay credentials, capabilities.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup settings_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/system/capabilities"},
      {"GET", "/api/setup-status"},
      {"GET", "/api/config"},
      {"PUT", "/api/config"},
      {"GET", "/api/secrets"},
      {"PUT", "/api/secrets"},
      {"DELETE", "/api/secrets/{key}"},
      {"GET", "/api/relay-credentials"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
