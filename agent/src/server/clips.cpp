// Clip library: clips and transcriptions.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/clips
//   GET    /api/clips/search
//   POST   /api/clip
//   POST   /api/clip/range
//   PUT    /api/clips/{id}
//   DELETE /api/clips/{id}
//   GET    /api/clips/{id}/file
//   POST   /api/clips/{id}/review
//   POST   /api/clips/review-batch
//   POST   /api/clips/{id}/accept-trim
//   GET    /api/clips/{id}/subtitle
//   POST   /api/clips/{id}/generate-subtitle
//   POST   /api/clip/poll
//   GET    /api/transcriptions
//   GET    /api/transcriptions/search
#include "server/routes.hpp"

namespace vantorel::server {

void register_clip_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
