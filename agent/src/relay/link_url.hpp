#pragma once
// Where the relay link connects: the WebSocket address made from the relay
// URL as pairing or the configuration gives it, the pairing code and the
// relay port.
//
//   "https://h"            wss://h:443/ws/relay/<code>
//   "https://h:8443/x/"    wss://h:8443/x/ws/relay/<code>
//   "http://h"             ws://h:<relay port>/ws/relay/<code>   (h on this machine only)
//   "h" or "h:P"           wss when the relay port is 443, else ws; the port
//                          given, else the relay port
//
// The URL is parsed (scheme, host, port, path), not pasted: a port or a path
// in it works, the scheme is matched without regard to case, the path loses
// its trailing slashes and the code is one percent-encoded path segment.
// The relay token travels in the handshake, so a plain (ws) address is
// refused unless its host is a loopback address (localhost, 127.0.0.0/8, ::1).
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/result.hpp"

namespace vantorel::relay {

struct LinkAddress {
  std::string url;  // ws:// or wss:// address for ws::Connection
  bool tls = false;
  std::string host;  // as written in the URL ("[::1]" for IPv6)
  std::uint16_t port = 0;
};

Result<LinkAddress> link_address(std::string_view relay_url, std::string_view code, std::uint16_t relay_port);

}  // namespace vantorel::relay
