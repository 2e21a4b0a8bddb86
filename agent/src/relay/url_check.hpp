#pragma once
// Which relay addresses the agent may use. The relay token travels with
// every relay call (and the pairing answer brings it in), so a relay is
// reached over TLS (https, wss), or in the clear only on this machine: a
// plain http or ws address must name a loopback host (127.0.0.0/8, ::1,
// "localhost"). Anything that is not an absolute http(s) or ws(s) address
// is refused too: a bare host would go out as plain http. So is an address
// with user information ("https://user:password@host").
#include <cstdint>
#include <string_view>

#include "infra/result.hpp"

namespace vantorel::relay {

// The relay link's port for an http or ws address without one of its own.
inline constexpr std::uint16_t kPlainRelayPort = 9430;

// Success when the agent may use `url` as its relay address, else a
// BadInput error that says why ("relay_url must use https ..."). The empty
// text passes: it names no relay.
Status check_relay_url(std::string_view url);

// The port of the relay address: its explicit port, else 443 for https and
// wss, else kPlainRelayPort. A text that does not parse as an absolute
// address gives 443 when it begins with "https", else kPlainRelayPort.
std::uint16_t relay_port_of(std::string_view url);

}  // namespace vantorel::relay
