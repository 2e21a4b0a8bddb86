// Rules and settings: configuration, secrets, setup, storage, speech-to-text engine, recovery.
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
      {"GET", "/api/stt-engine/status"},
      {"POST", "/api/stt-engine/download"},
      {"GET", "/api/stt-engine/models"},
      {"POST", "/api/stt-engine/prefetch"},
      {"POST", "/api/stt-engine/download-ggml"},
      {"GET", "/api/relay-credentials"},
      {"GET", "/api/storage/usage"},
      {"DELETE", "/api/storage/backups"},
      {"DELETE", "/api/storage/clips"},
      {"DELETE", "/api/storage/reels"},
      {"DELETE", "/api/storage/all"},
      {"POST", "/api/recovery/regenerate"},
      {"POST", "/api/recovery/restore"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
