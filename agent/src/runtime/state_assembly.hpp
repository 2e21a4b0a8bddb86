#pragma once
// The assembly of the one shared application state at start-up.
#include <memory>

#include "core/app_state.hpp"

namespace vantorel {

// The whole state: the parts as given, and every other member made here (the
// chat hub, the OBS status, the shutdown flag, the event bus, the watched
// settings from the configuration, the review queue, the render jobs, the
// pairing state, the suggestions trigger). Reads the newest `streams` id
// through the connection. Throws std::invalid_argument when a required part
// is missing.
std::shared_ptr<AppState> make_app_state(asio::any_io_executor ex, asio::thread_pool& pool, AppStateParts parts);

// A clip engine for `config` (database path, recording and clips
// directories, clip lengths) with every other setting at its default.
std::shared_ptr<ClipEngine> make_clip_engine(const Config& config);

}  // namespace vantorel
