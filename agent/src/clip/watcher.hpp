#pragma once
// Finding the active recording without the broadcaster: the watcher adopts
// the newest recording file of the recording directory once it has seen it
// grow and drops it when it stops growing; discovery looks for the file when
// the broadcaster reported a recording without its path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clip/engine.hpp"
#include "infra/async.hpp"

namespace vantorel {

// The start time in a recording file name "YYYY-MM-DD HH-MM-SS..." read as
// local time; none for another name, an impossible date or time, or a local
// time skipped or repeated by a daylight-saving change.
std::optional<std::int64_t> parse_recording_start(const std::string& path);

// One watcher check (blocking file-system calls under the recording lock).
void poll_recording_watcher(ClipEngine& engine);

struct DiscoveryTiming {
  std::uint32_t attempts = 20;
  std::chrono::milliseconds pause{500};
};

// Up to `attempts` looks, `pause` apart, for the newest recording file, made
// the active recording once a later look finds it grown (as the watcher
// adopts a file), unless one is set meanwhile. A name without a start time
// is anchored when the file was first seen.
awaitable<void> discover_recording(std::shared_ptr<ClipEngine> engine, DiscoveryTiming timing = {});

// One recording-watcher step every `period`.
awaitable<void> run_recording_watcher_task(Watch<bool>::Receiver shutdown, std::shared_ptr<ClipEngine> engine,
                                           std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace vantorel
