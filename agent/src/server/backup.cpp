// Backup.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/backup
//   POST   /api/backup
//   GET    /api/backup/download/{filename}
//   POST   /api/backup/restore
//   POST   /api/backup/cloud-restore
#include "server/routes.hpp"

namespace vantorel::server {

void register_backup_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
