#pragma once
// Whether a host names this machine: the one place where plain-text
// traffic (a relay token, an OAuth verifier) may go without TLS.
#include <string_view>

namespace vantorel::net {

// "localhost" in any case, an IPv4 address in 127.0.0.0/8, or ::1 (IPv6
// with or without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace vantorel::net
