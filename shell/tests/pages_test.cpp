/*
 * Checks the web pages packed into the program as GResources: how a requested path is mapped to a
 * packed file, how the content security policy is put together, and that the expected pages and
 * tray icon are present. The first two need no resources, as the lookup takes a predicate; the
 * last registers the real ones.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <set>

#include "pages.hpp"

namespace vantorel::shell {
namespace {

TEST(PackedPages, FallbackLookup) {
  const std::set<std::string> packed = {"/index.html", "/setup.html", "/main.js", "/setup.js"};
  auto is_packed = [&](const std::string& p) { return packed.contains(p); };
  // An exact name wins, then the name with ".html", and anything else falls back to the index. A
  // trailing slash is ignored, so "/setup/" finds "/setup.html".
  const std::pair<const char*, const char*> cases[] = {
      {"/setup.html", "/setup.html"}, {"/setup", "/setup.html"}, {"/", "/index.html"},       {"", "/index.html"},
      {"/nope.js", "/index.html"},    {"/main.js", "/main.js"},  {"/setup/", "/setup.html"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(resolve_page_path(path, is_packed), expected) << path;
  // Without even an index to fall back on there is no page.
  EXPECT_EQ(resolve_page_path("/x", [](const std::string&) { return false; }), std::nullopt);
}

TEST(PackedPages, ScriptHashesAndPolicy) {
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 44 base64 characters for 32 bytes, 7 for "sha256-" and 2 quotes make 53.
  EXPECT_EQ(script_hash_source("abc").size(), 53u);
  const std::string csp = content_security_policy({"'sha256-A'", "'sha256-B'"});
  EXPECT_EQ(
      csp.rfind(
          "default-src 'self' http://localhost:* http://127.0.0.1:*; script-src 'self' 'unsafe-inline' "
          "http://localhost:* http://127.0.0.1:* 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline' https://",
          0),
      0u)
      << csp;
  EXPECT_NE(csp.find("; img-src 'self' https: data:; connect-src 'self' http://localhost:* http://127.0.0.1:* "
                     "wss://localhost:* wss://127.0.0.1:*"),
            std::string::npos);
}

TEST(PackedPages, TheSevenFilesAndTheIconArePacked) {
  // Must come first: the lookups below find nothing until the resources are registered.
  register_packed_files();
  for (const char* f :
       {"/index.html", "/main.js", "/style.css", "/setup.html", "/setup.js", "/setup.css", "/icon.png"}) {
    const std::string path = std::string(kPagesResourcePrefix) + f;
    EXPECT_TRUE(g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) << f;
  }
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kTrayIconResource, nullptr);
  ASSERT_TRUE(icon);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // 32 rows of 32 pixels at 4 bytes each, alpha included, with no row padding.
  EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
  g_object_unref(icon);
  // The pages hold no inline script: the policy's hashes would block it.
  for (const char* page : {"/index.html", "/setup.html"}) {
    // The lookup returns a reference that the caller owns, hence the unref once the text is
    // copied.
    GBytes* b = g_resources_lookup_data((std::string(kPagesResourcePrefix) + page).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_TRUE(b);
    gsize n = 0;
    const std::string html(static_cast<const char*>(g_bytes_get_data(b, &n)), n);
    g_bytes_unref(b);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(html.find("onclick"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace vantorel::shell
