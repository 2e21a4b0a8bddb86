// Rules and settings: detection rules and their configurations.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup rules_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/keyword-rules"},
      {"POST", "/api/keyword-rules"},
      {"PUT", "/api/keyword-rules/{id}"},
      {"DELETE", "/api/keyword-rules/{id}"},
      {"GET", "/api/event-rules"},
      {"PUT", "/api/event-rules/{id}"},
      {"GET", "/api/audio-rules"},
      {"PUT", "/api/audio-rules/{id}"},
      {"GET", "/api/chat-analysis-config"},
      {"PUT", "/api/chat-analysis-config/{id}"},
      {"GET", "/api/chat-spike-config"},
      {"PUT", "/api/chat-spike-config/{id}"},
      {"GET", "/api/transcriber-config"},
      {"PUT", "/api/transcriber-config/{id}"},
      {"GET", "/api/highlight-rules"},
      {"PUT", "/api/highlight-rules/{id}"},
      {"GET", "/api/shoutout-detection-config"},
      {"PUT", "/api/shoutout-detection-config/{id}"},
      {"GET", "/api/analyzer-config"},
      {"PUT", "/api/analyzer-config/{id}"},
      {"GET", "/api/catch-phrases"},
      {"POST", "/api/catch-phrases"},
      {"PUT", "/api/catch-phrases/{id}"},
      {"DELETE", "/api/catch-phrases/{id}"},
      {"GET", "/api/catch-phrase-config"},
      {"PUT", "/api/catch-phrase-config/{id}"},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
