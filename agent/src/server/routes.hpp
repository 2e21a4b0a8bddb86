#pragma once
// One registration function per route group; each lives in the group's own
// file and installs the handlers of its rows of the route table (see
// router.hpp). register_all_routes calls them all.
#include "server/router.hpp"

namespace vantorel::server {

// HTTP API core
void register_status_routes(RouteRegistry& r);         // status.cpp: health, clip/obs status, stream stats, suggestions
void register_event_stream_routes(RouteRegistry& r);   // sse.cpp: GET /api/events
void register_overlay_routes(RouteRegistry& r);        // overlay.cpp: overlay page, featured chat
void register_event_history_routes(RouteRegistry& r);  // events.cpp: event history, shout-out marking
void register_dashboard_routes(RouteRegistry& r);      // dashboard.cpp: GET /

// Route groups of the other subsystems
void register_clip_routes(RouteRegistry& r);            // clips.cpp
void register_merge_routes(RouteRegistry& r);           // merges.cpp
void register_social_reel_routes(RouteRegistry& r);     // social_reels.cpp
void register_highlight_reel_routes(RouteRegistry& r);  // highlight_reels.cpp
void register_social_publish_routes(RouteRegistry& r);  // social_publish.cpp
void register_rules_routes(RouteRegistry& r);           // rules.cpp
void register_settings_routes(RouteRegistry& r);        // settings.cpp
void register_stream_routes(RouteRegistry& r);          // streams.cpp
void register_analytics_routes(RouteRegistry& r);       // analytics.cpp
void register_moderation_routes(RouteRegistry& r);      // moderation.cpp
void register_pairing_routes(RouteRegistry& r);         // pairing.cpp
void register_backup_routes(RouteRegistry& r);          // backup.cpp
void register_housekeeping_routes(RouteRegistry& r);    // housekeeping.cpp

void register_all_routes(RouteRegistry& r);

}  // namespace vantorel::server
