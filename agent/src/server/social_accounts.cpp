// Social publishing: the connected accounts and their OAuth connection.
#include "server/social_accounts.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "db/accounts.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"
#include "social/oauth.hpp"

namespace vantorel::server {

namespace {

// The callback is opened by a browser window and not by an API client, so its two outcomes are
// sent as HTML with the given status.
Reply oauth_html_reply(unsigned status, std::string page) {
  Reply r(status);
  r.set_header("content-type", "text/html; charset=utf-8");
  r.set_body(std::move(page));
  return r;
}

// One small page: a title, one paragraph and a script that posts `message`
// (a JavaScript object literal) to the opener and closes the window.
std::string oauth_callback_html(std::string_view title, std::string_view paragraph_html, std::string_view message) {
  // The three arguments go into the page as they are. Callers must escape the paragraph for HTML
  // and build the message from script literals. Doubled braces are fmt's way to write a single
  // brace in the output.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head><meta charset=\"utf-8\"><title>{}</title></head>\n"
      "<body>\n"
      "<p>{}</p>\n"
      "<script>\n"
      "if (window.opener) {{\n"
      "  window.opener.postMessage({}, '*');\n"
      "}}\n"
      "window.close();\n"
      "</script>\n"
      "</body>\n"
      "</html>\n",
      title, paragraph_html, message);
}

}  // namespace

// Starts from the JSON form, which brings the surrounding quotes and the escapes for quotes and
// control characters. The loop then replaces just the characters that JSON allows but a script
// element does not take well.
std::string script_string_literal(std::string_view text) {
  const std::string quoted = json_quote(text);  // valid UTF-8, control characters escaped
  std::string out;
  out.reserve(quoted.size() + 16);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
               (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The last byte picks the escape, and
      // i moves past the two extra bytes, since the loop itself steps over the first.
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Other characters that begin with E2, such as the euro sign E2 82 AC, land here byte by
      // byte and stay unchanged.
      out.push_back(c);
    }
  }
  return out;
}

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again: a&<b becomes a&amp;&lt;b. Invalid UTF-8 is replaced first.
std::string html_escape(std::string_view text) {
  const std::string valid = text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The literals bring their own quotes, so the placeholders for platform and username stand without
// any. The opener can tell the two outcomes apart by the type field.
std::string oauth_success_page(std::string_view platform, std::string_view username) {
  return oauth_callback_html("Connected", "Connected successfully! You can close this window.",
                             fmt::format("{{ type: 'oauth_complete', platform: {}, username: {} }}",
                                         script_string_literal(platform), script_string_literal(username)));
}

// The message is used in two places and needs a different escape in each: HTML for the visible
// paragraph, a script literal for the posted object.
std::string oauth_error_page(std::string_view platform, std::string_view message) {
  return oauth_callback_html("Error", "Connection failed: " + html_escape(message),
                             fmt::format("{{ type: 'oauth_error', platform: {}, error: {} }}",
                                         script_string_literal(platform), script_string_literal(message)));
}

awaitable<Reply> list_social_accounts(RequestContext& ctx) {
  auto accounts = co_await with_shared_db(ctx.state(), [](db::Db& conn) { return db::list_social_accounts(conn); });
  if (!accounts) co_return ApiError::database(accounts.error());
  model::ojson out = model::ojson::array();
  for (const auto& a : *accounts) out.push_back(model::to_json(a));
  co_return json_reply(model::dump(out));
}

awaitable<Reply> delete_social_account(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  auto removed =
      co_await with_shared_db(ctx.state(), [id](db::Db& conn) { return db::delete_social_account(conn, id); });
  if (!removed) co_return ApiError::database(removed.error());
  // Zero removed rows means that the id was unknown, so deleting the same account twice answers
  // not found the second time.
  if (*removed == 0) co_return ApiError::not_found(fmt::format("social account {} not found", id));
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> connect_social_account(RequestContext& ctx) {
  // Starts the connection and hands the address back as auth_url. The account itself is dealt with
  // later, in social_oauth_callback_page.
  auto url = co_await social::start_social_oauth(ctx.state(), std::string(ctx.param("platform")));
  if (!url) co_return ApiError(url.error());
  model::ojson out = model::ojson::object();
  out["auth_url"] = std::move(*url);
  co_return json_reply(model::dump(out));
}

awaitable<Reply> social_oauth_callback_page(RequestContext& ctx) {
  // A query that does not read is answered with the ordinary error reply, not with the callback
  // page. The page is used once the platform's answer has been handled.
  auto query = ctx.query_as([](std::string_view raw) { return model::read_query<model::OAuthCallbackQuery>(raw); });
  if (!query) co_return std::move(query.error());
  const std::string platform(ctx.param("platform"));
  AppState& state = ctx.state();
  auto connected = co_await social::handle_social_oauth_callback(state, platform, std::move(*query));
  // A failed connection still gets a page, with status 400, so that the opener hears of it and the
  // window closes.
  if (!connected) {
    log::warn(fmt::format("[oauth_callback] {} error: {}", platform, connected.error().message));
    co_return oauth_html_reply(400, oauth_error_page(platform, connected.error().message));
  }
  // A platform without a user lookup reports the empty name.
  const std::string username = connected->value_or("");
  // Published only after the connection succeeded. The event goes out through the agent's own
  // event channel, apart from the message that the page posts to its opener.
  publish_event(state, social_account_connected_event(platform, username));
  co_return oauth_html_reply(200, oauth_success_page(platform, username));
}

}  // namespace vantorel::server
