#pragma once
// The social accounts routes: the list, removal, the start of a connection
// and the OAuth callback page a platform sends the browser back to. Their
// rows are in social_publish.cpp.
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace vantorel::server {

awaitable<Reply> list_social_accounts(RequestContext& ctx);    // GET /api/social-accounts
awaitable<Reply> delete_social_account(RequestContext& ctx);   // DELETE /api/social-accounts/{id}
awaitable<Reply> connect_social_account(RequestContext& ctx);  // POST /api/social-accounts/connect/{platform}
// GET /api/social-accounts/callback/{platform}, outside the token check.
awaitable<Reply> social_oauth_callback_page(RequestContext& ctx);

// The two pages of the callback. Each posts its message to the window that
// opened it (when there is one) and closes itself.
std::string oauth_success_page(std::string_view platform, std::string_view username);
std::string oauth_error_page(std::string_view platform, std::string_view message);

// `text` as a JavaScript string literal that is safe anywhere in a <script>
// element: JSON escapes, and "<", ">", "&", U+2028 and U+2029 as \u escapes.
std::string script_string_literal(std::string_view text);

// `text` HTML-escaped for element content or a quoted attribute.
std::string html_escape(std::string_view text);

}  // namespace vantorel::server
