#pragma once
// The packed pages (GResource) served to the windows from "vantorel://app/"
// with the content-security policy; the policy's script hashes are taken from
// the packed script files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace vantorel::shell {

// Resource path of the packed pages and of the icons.
inline constexpr const char* kPagesResourcePrefix = "/com/vantorel/desktop/web";
inline constexpr const char* kTrayIconResource = "/com/vantorel/desktop/icons/32x32.png";

// The packed file that answers `path` ("/setup" -> "/setup.html"): the path
// itself, then with ".html", then with "/index.html", then "/index.html".
std::optional<std::string> resolve_page_path(std::string_view path,
                                             const std::function<bool(const std::string&)>& packed);

// "'sha256-<base64 of the SHA-256 of bytes>'".
std::string script_hash_source(std::string_view bytes);

// The policy sent with every HTML page, the hash sources added to script-src.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// The MIME type for a packed file's name.
std::string content_type_for(std::string_view path);

// Makes the packed files known to GLib's resource lookup (once).
void register_packed_files();

// Serves the packed pages under the "vantorel" scheme of `context` (registered
// as secure, so the pages may use the clipboard).
void register_page_scheme(WebKitWebContext* context);

}  // namespace vantorel::shell
