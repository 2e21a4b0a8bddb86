#pragma once
// POST /api/social-reels/{id}/generate-content: the model writes each
// requested platform's texts for a reel (ai/social_content.hpp); the answer
// is stored on the reel and doubles as a cache that a request without
// "force" answers from.
#include "server/http.hpp"

namespace vantorel::server {

awaitable<Reply> generate_social_content(RequestContext& ctx);

}  // namespace vantorel::server
