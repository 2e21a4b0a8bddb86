#pragma once
// The render of one reel from the start request to its outcome: the checks,
// the claim in the registry of running renders (one render per reel), the
// output file, the font, the ffmpeg process, and the job that waits for it,
// writes the outcome into the reel and announces it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/async.hpp"
#include "infra/process.hpp"
#include "infra/result.hpp"
#include "infra/scratch_dir.hpp"
#include "reels/render_command.hpp"

namespace vantorel {

class AppState;

// One reel's entry in AppState::render_jobs, from the claim of a render start
// until its job has seen the process end. `m` guards the rest: the process
// is only killed, polled or reaped under it, so a cancel reaches it at any
// moment and never a reaped one. It is awaited on the event loop; the reap
// after a kill, which blocks for a moment, runs on the blocking pool.
struct RenderJob {
  explicit RenderJob(asio::any_io_executor ex) : m(ex) {}
  AsyncMutex m;
  std::shared_ptr<ChildProcess> process;  // none until ffmpeg runs
  bool cancelled = false;
};

namespace reels {

// POST /api/social-reels/{id}/render: {"ok":true,"render_status":"rendering","pid":...}.
awaitable<Result<nlohmann::json>> start_reel_render(std::shared_ptr<AppState> state, std::int64_t reel_id);

// DELETE /api/social-reels/{id}/render: takes the reel's entry out of the
// registry, kills and reaps its process, and marks the reel "cancelled".
awaitable<Status> cancel_reel_render(std::shared_ptr<AppState> state, std::int64_t reel_id);

// "reel_{id}_{%Y%m%d_%H%M%S}.mp4" of a UTC time.
std::string reel_output_name(std::int64_t reel_id, std::chrono::system_clock::time_point t);

// The reels directory: the setting "reels_dir" when set and not empty, else "reels" in the data directory.
std::string reels_directory(const std::string& data_dir, const std::optional<std::string>& reels_dir_setting);

// Whether a file name is one of the reel's render outputs,
// "reel_{id}_{%Y%m%d_%H%M%S}.mp4" (or the subtitle script once kept beside it).
bool is_reel_output_name(std::string_view file_name, std::int64_t reel_id);

// Removes every render output of the reel lying directly in one of `roots`
// (regular files only); how many. Blocking.
std::size_t remove_reel_files(const std::vector<std::string>& roots, std::int64_t reel_id);

// The directories a reel's files may lie in: the configured reels directory
// and the default one. Reads the settings.
awaitable<std::vector<std::string>> reel_file_roots(AppState& state);

// What is wrong with a reel's rendered file: missing, not a regular file,
// or not a complete MP4; none when it is whole. Blocking.
std::optional<std::string> reel_output_fault(const std::string& path);

// Run once at start-up: every live reel whose rendered file is not whole (a
// render cut short by a crash, a file gone) stops naming it; a "done" reel
// becomes "error" with the reason; a half-written file in the reels
// directories is removed.
awaitable<void> check_reel_outputs(std::shared_ptr<AppState> state);

// A fresh directory only the agent's user can enter (mkdtemp, 0700) in the
// system temporary directory, named `prefix` and six random characters;
// removed with its contents when the returned object goes.
Result<ScratchDir> make_private_scratch_dir(std::string_view prefix);

// The hardware encoders that failed a render in this run of the agent (no longer chosen).
std::set<std::string> failed_hardware_encoders();

}  // namespace reels
}  // namespace vantorel
