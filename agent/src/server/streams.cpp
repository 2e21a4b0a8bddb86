// Stream insights: streams, notes, chat history.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/notes
//   POST   /api/note
//   PUT    /api/notes/{id}
//   DELETE /api/notes/{id}
//   GET    /api/chat
//   GET    /api/streams
//   GET    /api/streams/current
//   GET    /api/streams/{id}/sentiment
//   GET    /api/streams/{id}/velocity
//   GET    /api/streams/{id}/topics
//   GET    /api/streams/{id}/peak-viewers
//   GET    /api/streams/{id}/summary
//   POST   /api/streams/{id}/summary
//   GET    /api/streams/{id}/recommendations
//   POST   /api/streams/{id}/recommendations
#include "server/routes.hpp"

namespace vantorel::server {

void register_stream_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
