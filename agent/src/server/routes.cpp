/*
 * Flattens the listed route groups into one table, group after group, and keeps it for the life of
 * the program. A row's position in it is the index RouteRegistry uses.
 */
#include "server/routes.hpp"

#include <vector>

namespace vantorel::server {

namespace {

// The groups in table order; GET / comes last.
constexpr RouteGroup (*kGroups[])() = {
    status_routes,       event_stream_routes,  overlay_routes,        event_history_routes,  clip_routes,
    merge_routes,        social_reel_routes,   highlight_reel_routes, social_publish_routes, rules_routes,
    settings_routes,     voice_command_routes, audio_device_routes,   stt_engine_routes,     storage_routes,
    stream_routes,       analytics_routes,     moderation_routes,     pairing_routes,        backup_routes,
    housekeeping_routes, dashboard_routes,
};

std::vector<RouteDef> join_groups() {
  std::vector<RouteDef> table;
  for (auto group : kGroups) {
    RouteGroup g = group();
    // The row is copied but its views are not, so method and path must outlive the table.
    for (const RouteRow& row : g.rows) table.push_back(RouteDef{row, g.owner});
  }
  return table;
}

}  // namespace

std::span<const RouteDef> route_table() {
  // Initialized on the first call, which C++ makes thread-safe; nothing changes the vector later,
  // so returned spans stay valid.
  static const std::vector<RouteDef> table = join_groups();
  return table;
}

}  // namespace vantorel::server
