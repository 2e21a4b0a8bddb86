// Rules and settings: voice commands and their setting.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup voice_command_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/voice-command-config"}, {"PUT", "/api/voice-command-config/{id}"},
      {"GET", "/api/voice-commands"},       {"POST", "/api/voice-commands"},
      {"PUT", "/api/voice-commands/{id}"},  {"DELETE", "/api/voice-commands/{id}"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
