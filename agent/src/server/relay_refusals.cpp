/*
 * Exact, case-sensitive lookups in the three refusal tables; a route is looked up by its pattern
 * as the route table writes it, not by the path a client sent.
 */
#include "server/relay_refusals.hpp"

#include <algorithm>
#include <ranges>

namespace vantorel::server {

namespace {
template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view name) {
  return std::ranges::find(table, name) != std::end(table);
}
}  // namespace

bool relay_refused_route(std::string_view route_path) { return listed(kRelayRefusedRoutes, route_path); }
bool relay_refused_setting(std::string_view key) { return listed(kRelayRefusedSettings, key); }
bool relay_refused_secret(std::string_view name) { return listed(kRelayRefusedSecrets, name); }

}  // namespace vantorel::server
