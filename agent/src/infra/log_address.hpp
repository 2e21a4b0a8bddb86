#pragma once
// An address as a log line or a message may show it: without the user
// information that an address can carry before its host
// ("https://user:password@host/path" is written "https://host/path").
// Every log line and error text that names a relay, AI or other endpoint
// address goes through here.
#include <string>
#include <string_view>

namespace vantorel {

// `url` without its user information; the rest as it was. A text that does
// not parse as an address loses everything between its "//" (or its start)
// and the last "@" before its query.
std::string address_for_log(std::string_view url);

}  // namespace vantorel
