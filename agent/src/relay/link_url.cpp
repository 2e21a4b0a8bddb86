/*
 * Builds the one address the link connects to, or a BadInput error that says why there is none.
 * The checks run in order: both inputs present, the text parses, the scheme fixes TLS and the
 * default port, then host and port are settled. Only after that can the loopback rule be judged,
 * since it needs the final TLS choice and the host.
 */
#include "relay/link_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include "common/text.hpp"
#include "infra/log_address.hpp"
#include "infra/loopback.hpp"

namespace vantorel::relay {

Result<LinkAddress> link_address(std::string_view relay_url, std::string_view code, std::uint16_t relay_port) {
  if (relay_url.empty()) return fail(ErrorKind::BadInput, "relay URL is empty");
  if (code.empty()) return fail(ErrorKind::BadInput, "relay code is empty");
  const bool has_scheme = relay_url.find("://") != std::string_view::npos;
  // Without the leading "//" a bare "h:8443" would parse as scheme "h" with path "8443".
  const std::string text = has_scheme ? std::string(relay_url) : "//" + std::string(relay_url);
  auto parsed = boost::urls::parse_uri_reference(text);
  // Boost.URL 1.81 also reads "http://127.0.0.1.example.com" as the host
  // 127.0.0.1 and the path ".example.com"; a path after a host begins with "/".
  if (!parsed ||
      (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with("/")))
    return fail(ErrorKind::BadInput, "invalid relay URL: " + address_for_log(relay_url));
  const auto& u = *parsed;

  LinkAddress a;
  std::uint16_t default_port = relay_port;
  if (has_scheme) {
    const std::string scheme(u.scheme());
    if (text::iequals_ascii(scheme, "https") || text::iequals_ascii(scheme, "wss")) {
      a.tls = true;
      default_port = 443;
    } else if (text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "ws")) {
      a.tls = false;
    } else {
      return fail(ErrorKind::BadInput, "unsupported relay URL scheme: " + scheme);
    }
  } else {
    // Only the relay port decides here, not one written in the text: "h:443" with relay port 8080
    // is still ws, and is refused unless h is loopback.
    a.tls = relay_port == 443;
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return fail(ErrorKind::BadInput, "relay URL without a host: " + address_for_log(relay_url));
  if (u.has_userinfo()) return fail(ErrorKind::BadInput, "relay URL must not hold user credentials");
  a.host = std::string(u.encoded_host());
  a.port = default_port;
  // "h:" has a port that is empty and keeps the default; a number too large for 16 bits, such as
  // 70000, reads as 0 and is refused.
  if (u.has_port() && !u.port().empty()) {
    const auto n = u.port_number();
    if (n == 0) return fail(ErrorKind::BadInput, "invalid port in relay URL: " + address_for_log(relay_url));
    a.port = n;
  }
  if (a.port == 0) return fail(ErrorKind::BadInput, "relay port is 0");
  if (!a.tls && !net::is_loopback_host(a.host))
    return fail(
        ErrorKind::BadInput,
        "refusing a relay URL without TLS: the relay token goes over plain TCP only to this machine (" + a.host + ")");

  // A path of "/" becomes empty, so the format below yields no double slash.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  a.url = fmt::format("{}://{}:{}{}/ws/relay/{}", a.tls ? "wss" : "ws", a.host, a.port, path,
                      boost::urls::encode(code, boost::urls::unreserved_chars));
  return a;
}

}  // namespace vantorel::relay
