// Rules and settings: cloud storage usage and deletion, the recovery code.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup storage_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/storage/usage"},     {"DELETE", "/api/storage/backups"}, {"DELETE", "/api/storage/clips"},
      {"DELETE", "/api/storage/reels"},  {"DELETE", "/api/storage/all"},     {"POST", "/api/recovery/regenerate"},
      {"POST", "/api/recovery/restore"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
