// Social publishing: accounts and posts.
// No row of this group has a handler yet: each answers 501 {"error":"not implemented"}.
#include "server/routes.hpp"
#include "server/social_accounts.hpp"

namespace vantorel::server {

RouteGroup social_publish_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/social-accounts", list_social_accounts},
      {"POST", "/api/social-accounts/connect/{platform}", connect_social_account},
      {"DELETE", "/api/social-accounts/{id}", delete_social_account},
      {"POST", "/api/social-reels/{id}/generate-content"},
      {"POST", "/api/social-reels/{id}/publish"},
      {"GET", "/api/social-reels/{id}/posts"},
      {"POST", "/api/social-posts/{id}/retry"},
      {"GET", "/api/social-posts/scheduled"},
      {"POST", "/api/social-reels/{id}/schedule"},
      {"PUT", "/api/social-posts/{id}/reschedule"},
      {"DELETE", "/api/social-posts/{id}/cancel"},
      {"POST", "/api/social-posts/{id}/publish-now"},
      {.method = "GET",
       .path = "/api/social-accounts/callback/{platform}",
       .handler = social_oauth_callback_page,
       .guard = Guard::cors_only},
  };
  return {RouteOwner::social_publishing, rows};
}

}  // namespace vantorel::server
