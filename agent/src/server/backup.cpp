// Backup.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup backup_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/backup"},
      {"POST", "/api/backup"},
      {"GET", "/api/backup/download/{filename}"},
      {"POST", "/api/backup/restore"},
      {"POST", "/api/backup/cloud-restore"},
  };
  return {RouteOwner::backup_housekeeping, rows};
}

}  // namespace vantorel::server
