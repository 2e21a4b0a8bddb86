#include "relay/url_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>

#include <cstring>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "core/config.hpp"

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

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::iequals_ascii(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Status check_relay_url(std::string_view url) {
  if (url.empty()) return {};
  auto u = parse_absolute(url);
  if (!u) return fail(ErrorKind::BadInput, "relay_url must be an absolute address such as https://relay.example.com");
  const Transport transport = transport_of(u->scheme());
  if (transport == Transport::other) return fail(ErrorKind::BadInput, "relay_url must be an https address");
  const std::string host(u->host_address());
  if (!u->has_authority() || host.empty()) return fail(ErrorKind::BadInput, "relay_url has no host");
  if (u->has_port()) {
    auto port = parse_u16(u->port());
    if (!port || *port == 0) return fail(ErrorKind::BadInput, "relay_url has an invalid port");
  }
  if (transport == Transport::plain && !is_loopback_host(host))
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
