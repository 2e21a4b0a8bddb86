#include "relay/url_check.hpp"

#include <boost/url/parse.hpp>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "core/config.hpp"
#include "infra/loopback.hpp"

namespace vantorel::relay {

namespace {

enum class Transport { tls, plain, other };

Transport transport_of(std::string_view scheme) {
  const std::string s = text::lower_ascii(scheme);
  if (s == "https" || s == "wss") return Transport::tls;
  if (s == "http" || s == "ws") return Transport::plain;
  return Transport::other;
}

// The address as an absolute URI, or none. Boost.URL 1.81 reads
// "http://127.0.0.1.example.com" as the host 127.0.0.1 followed by the path
// ".example.com"; a path after an authority begins with "/", so such a
// reading is refused here.
std::optional<boost::urls::url_view> parse_absolute(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  if (u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with("/")) return std::nullopt;
  return *u;
}

}  // namespace

Status check_relay_url(std::string_view url) {
  if (url.empty()) return {};
  auto u = parse_absolute(url);
  if (!u) return fail(ErrorKind::BadInput, "relay_url must be an absolute address such as https://relay.example.com");
  const Transport transport = transport_of(u->scheme());
  if (transport == Transport::other) return fail(ErrorKind::BadInput, "relay_url must be an https address");
  const std::string host(u->host_address());
  if (!u->has_authority() || host.empty()) return fail(ErrorKind::BadInput, "relay_url has no host");
  // The relay authenticates with the relay token; an address with a user
  // name or password in it would only put that password into logs.
  if (u->has_userinfo()) return fail(ErrorKind::BadInput, "relay_url must not hold a user name or password");
  if (u->has_port()) {
    auto port = parse_u16(u->port());
    if (!port || *port == 0) return fail(ErrorKind::BadInput, "relay_url has an invalid port");
  }
  if (transport == Transport::plain && !net::is_loopback_host(host))
    return fail(
        ErrorKind::BadInput,
        "relay_url must use https: plain http or ws is allowed only to this machine (localhost, 127.0.0.1, ::1)");
  return {};
}

std::uint16_t relay_port_of(std::string_view url) {
  auto u = parse_absolute(url);
  if (!u) return url.starts_with("https") ? 443 : kPlainRelayPort;
  if (u->has_port())
    if (auto port = parse_u16(u->port()); port && *port != 0) return *port;
  return transport_of(u->scheme()) == Transport::tls ? 443 : kPlainRelayPort;
}

}  // namespace vantorel::relay
