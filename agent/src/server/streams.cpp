// Stream insights: streams, notes, chat history.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"

namespace vantorel::server {

RouteGroup stream_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/notes"},
      {"POST", "/api/note"},
      {"PUT", "/api/notes/{id}"},
      {"DELETE", "/api/notes/{id}"},
      {"GET", "/api/chat"},
      {"GET", "/api/streams"},
      {"GET", "/api/streams/current"},
      {"GET", "/api/streams/{id}/sentiment"},
      {"GET", "/api/streams/{id}/velocity"},
      {"GET", "/api/streams/{id}/topics"},
      {"GET", "/api/streams/{id}/peak-viewers"},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
