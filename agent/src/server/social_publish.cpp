// Social publishing: accounts and posts.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/social-accounts
//   POST   /api/social-accounts/connect/{platform}
//   DELETE /api/social-accounts/{id}
//   POST   /api/social-reels/{id}/generate-content
//   POST   /api/social-reels/{id}/publish
//   GET    /api/social-reels/{id}/posts
//   POST   /api/social-posts/{id}/retry
//   GET    /api/social-posts/scheduled
//   POST   /api/social-reels/{id}/schedule
//   PUT    /api/social-posts/{id}/reschedule
//   DELETE /api/social-posts/{id}/cancel
//   POST   /api/social-posts/{id}/publish-now
//   GET    /api/social-accounts/callback/{platform}
#include "server/routes.hpp"

namespace vantorel::server {

void register_social_publish_routes(RouteRegistry& r) { (void)r; }

}  // namespace vantorel::server
