#include "server/routes.hpp"

namespace vantorel::server {

namespace {
using Register = void (*)(RouteRegistry&);

constexpr Register kGroups[] = {
    register_status_routes,         register_event_stream_routes, register_overlay_routes,
    register_event_history_routes,  register_dashboard_routes,    register_clip_routes,
    register_merge_routes,          register_social_reel_routes,  register_highlight_reel_routes,
    register_social_publish_routes, register_rules_routes,        register_settings_routes,
    register_stream_routes,         register_analytics_routes,    register_moderation_routes,
    register_pairing_routes,        register_backup_routes,       register_housekeeping_routes,
};
}  // namespace

void register_all_routes(RouteRegistry& r) {
  for (auto reg : kGroups) reg(r);
}

}  // namespace vantorel::server
