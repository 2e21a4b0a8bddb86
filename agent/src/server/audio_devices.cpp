// Rules and settings: the audio sources of the sound server.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup audio_device_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/audio-devices"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
