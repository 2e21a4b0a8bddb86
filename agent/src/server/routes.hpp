#pragma once
// The route groups, one per handler file: each returns its file's rows of
// the route table (see router.hpp). route_table() (routes.cpp) joins them.
#include "server/router.hpp"

namespace vantorel::server {

// HTTP API core
RouteGroup status_routes();         // status.cpp: health, clip/obs status, stream stats, suggestions
RouteGroup event_stream_routes();   // sse.cpp: GET /api/events
RouteGroup overlay_routes();        // overlay.cpp: overlay page, featured chat
RouteGroup event_history_routes();  // events.cpp: event history, shout-out marking
RouteGroup dashboard_routes();      // dashboard.cpp: GET /

// Route groups of the other subsystems
RouteGroup clip_routes();            // clips.cpp
RouteGroup merge_routes();           // merges.cpp
RouteGroup social_reel_routes();     // social_reels.cpp
RouteGroup highlight_reel_routes();  // highlight_reels.cpp
RouteGroup social_publish_routes();  // social_publish.cpp
RouteGroup rules_routes();           // rules.cpp
RouteGroup settings_routes();        // settings.cpp
RouteGroup voice_command_routes();   // voice_commands.cpp
RouteGroup audio_device_routes();    // audio_devices.cpp
RouteGroup stt_engine_routes();      // stt_engine.cpp
RouteGroup storage_routes();         // storage.cpp
RouteGroup stream_routes();          // streams.cpp
RouteGroup analytics_routes();       // analytics.cpp
RouteGroup moderation_routes();      // moderation.cpp
RouteGroup pairing_routes();         // pairing.cpp
RouteGroup backup_routes();          // backup.cpp
RouteGroup housekeeping_routes();    // housekeeping.cpp

}  // namespace vantorel::server
