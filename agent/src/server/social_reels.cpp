// Reel production: social reels.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/social-reels
//   POST   /api/social-reels
//   GET    /api/social-reels/counts
//   GET    /api/social-reels/{id}
//   PUT    /api/social-reels/{id}
//   DELETE /api/social-reels/{id}
//   POST   /api/social-reels/{id}/auto-align
//   POST   /api/social-reels/{id}/filter-speakers
//   POST   /api/social-reels/{id}/render
//   DELETE /api/social-reels/{id}/render
//   POST   /api/social-reels/{id}/duplicate
//   GET    /api/social-reels/{id}/download
//   GET    /api/social-reels/{id}/file
//   GET    /api/social-reels/{id}/thumbnails
//   GET    /api/clips/{id}/reels
#include "server/routes.hpp"

namespace vantorel::server {

void register_social_reel_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
