// Rules and settings: the local speech-to-text engine and its models.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup stt_engine_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/stt-engine/status"},         {"POST", "/api/stt-engine/download"},
      {"GET", "/api/stt-engine/models"},         {"POST", "/api/stt-engine/prefetch"},
      {"POST", "/api/stt-engine/download-ggml"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
