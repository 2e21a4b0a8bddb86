/*
 * Answers requests for the page scheme from GResource data. register_page_scheme makes the
 * resources known and then installs serve_page, which checks the address, lets resolve_page_path
 * pick a packed file and replies with its bytes and type. HTML replies also carry the
 * content-security policy, whose script hashes are computed at the first such reply and then kept
 * until the process ends.
 */
#include "pages.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <algorithm>

#include "commands.hpp"

#ifndef VANTOREL_FONT_STYLE_ORIGIN
// Both font origins can be set by the build. They are joined to the policy as adjacent string
// literals, so a replacement must be a quoted literal too.
#define VANTOREL_FONT_STYLE_ORIGIN "https://fonts.googleapis.com"
#endif
#ifndef VANTOREL_FONT_FILE_ORIGIN
#define VANTOREL_FONT_FILE_ORIGIN "https://fonts.gstatic.com"
#endif

extern "C" void vantorel_shell_register_resource(void);

namespace vantorel::shell {

namespace {

std::string resource_path(const std::string& page_path) { return std::string(kPagesResourcePrefix) + page_path; }

bool is_packed(const std::string& page_path) {
  return g_resources_get_info(resource_path(page_path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                              nullptr);
}

std::string packed_bytes(const std::string& page_path) {
  GBytes* bytes = g_resources_lookup_data(resource_path(page_path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing file and an empty one both give an empty string.
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

// The hashes of every packed script, in name order.
const std::vector<std::string>& packed_script_hashes() {
  // Built at the first call and never again, so the packed files must be registered by then;
  // otherwise an empty list would stay in use.
  static const std::vector<std::string> hashes = [] {
    std::vector<std::string> out;
    char** names = g_resources_enumerate_children(kPagesResourcePrefix, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    std::vector<std::string> scripts;
    // The listing is null when the prefix is not found, which both this loop and g_strfreev
    // accept.
    for (char** n = names; n && *n; ++n)
      if (std::string_view(*n).ends_with(".js")) scripts.emplace_back(*n);
    g_strfreev(names);
    std::sort(scripts.begin(), scripts.end());
    for (const auto& s : scripts) out.push_back(script_hash_source(packed_bytes("/" + s)));
    return out;
  }();
  return hashes;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_own_page(uri)) return finish_not_found(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty()) path = "/";
  const auto resolved = resolve_page_path(path, is_packed);
  if (!resolved) return finish_not_found(request);
  GBytes* bytes = g_resources_lookup_data(resource_path(*resolved).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return finish_not_found(request);
  // The stream holds its own reference to the bytes; the one from the lookup is still dropped at
  // the end.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type = content_type_for(*resolved);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The resolved name decides, not the requested one: "/setup" gets the policy because it is
  // answered by "/setup.html".
  if (std::string_view(*resolved).ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(packed_script_hashes()).c_str());
  }
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The first packed candidate wins. "/setup/" tries "/setup/", "/setup.html", "/setup/index.html"
// and last "/index.html", so an unknown path gets the start page as long as that is packed.
std::optional<std::string> resolve_page_path(std::string_view path,
                                             const std::function<bool(const std::string&)>& packed) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  std::string trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string candidates[] = {p, trimmed + ".html", (trimmed == "/" ? "" : trimmed) + "/index.html",
                                    "/index.html"};
  // For "/" the candidates are "/", "/.html" and twice "/index.html"; "/" itself is passed over
  // because it names the directory, not a file.
  for (const auto& c : candidates)
    if (c != "/" && packed(c)) return c;
  return std::nullopt;
}

std::string script_hash_source(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  // len goes in as the room in digest and comes back as the bytes written: 32, which become 44
  // base64 characters.
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  // Browsers that know hash sources ignore 'unsafe-inline' in script-src once a hash is listed;
  // with an empty list it takes effect.
  std::string script_src = "script-src 'self' 'unsafe-inline' http://localhost:* http://127.0.0.1:*";
  for (const auto& h : script_hashes) script_src += " " + h;
  return "default-src 'self' http://localhost:* http://127.0.0.1:*; " + script_src +
         "; style-src 'self' 'unsafe-inline' " VANTOREL_FONT_STYLE_ORIGIN "; font-src " VANTOREL_FONT_FILE_ORIGIN
         "; img-src 'self' https: data:; connect-src 'self' http://localhost:* http://127.0.0.1:* wss://localhost:* "
         "wss://127.0.0.1:*";
}

// Suffixes are compared with case, so "/a.PNG" gets the general binary type, as does a suffix not
// listed, such as ".svg".
std::string content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void register_packed_files() {
  static const bool registered = [] {
    vantorel_shell_register_resource();
    return true;
  }();
  (void)registered;
}

void register_page_scheme(WebKitWebContext* context) {
  register_packed_files();
  // A string_view promises no terminating zero, so a temporary string supplies it for the C call.
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
}

}  // namespace vantorel::shell
