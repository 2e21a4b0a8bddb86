#pragma once
// The local speech-to-text engine program: where it is, and its install from
// the engine's published Linux archive into the data directory, where the
// transcriber, the reel word timing and the model prefetch run it from.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

class AppState;

inline constexpr std::string_view kEngineProgram = "faster-whisper-xxl";
inline constexpr std::string_view kEngineArchive = "Faster-Whisper-XXL_r245.4_linux.7z";

// The path of a usable engine: "faster-whisper-xxl" in `data_dir` when a
// status query on it succeeds (links followed), else `whisper_cli_path` when
// it names "faster-whisper" somewhere and exists, else none.
std::optional<std::string> locate_stt_engine(const std::string& data_dir,
                                             const std::optional<std::string>& whisper_cli_path);
// The same for the agent's data directory and its start-up configuration.
std::optional<std::string> locate_stt_engine(const AppState& state);

// The download settings, each a row of the `config` table of the same name;
// a row that is missing or empty leaves the environment's value, else the
// built-in one (infra/endpoints.hpp; the digest has none).
enum class SttSetting { engine_release_url, engine_archive_sha256, ggml_model_base_url };
std::string_view stt_setting_name(SttSetting s);
// Read from the configuration in effect at each use.
std::string read_stt_setting(const AppState& state, SttSetting s);

// A claim on one piece of work in the data directory (the install, the
// download of one model file): while it lives, another claim of the same
// key is refused. Movable, never copied.
class WorkClaim {
public:
  static std::optional<WorkClaim> take(std::string key);
  WorkClaim(WorkClaim&& other) noexcept : key_(std::exchange(other.key_, std::string())) {}
  WorkClaim& operator=(WorkClaim&&) = delete;
  WorkClaim(const WorkClaim&) = delete;
  ~WorkClaim();

private:
  explicit WorkClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;  // empty once moved from
};

// The private work folders of the engine install and of a model download,
// made in the data directory with these prefixes.
inline constexpr std::string_view kInstallWorkPrefix = ".stt-install-";
inline constexpr std::string_view kModelWorkPrefix = ".ggml-download-";

// Removes the work folders an earlier run left in `data_dir` when it was
// killed in the middle of a download: at start, before any route runs.
// Blocking; a folder that cannot be removed is logged and left.
void remove_leftover_downloads(const std::string& data_dir);

// Sends a download request unless the agent shuts down first: then the
// transfer is cut off at once and the error (kind Outside) says so, so the
// caller removes its work folder while the process still runs.
awaitable<Result<http::Response>> download_unless_shutdown(AppState& state, http::Request request);

struct InstallLimits {
  // The 7z command's run, past which it is killed.
  std::chrono::milliseconds extraction{std::chrono::minutes(10)};
};

struct InstalledEngine {
  std::string message;  // "installed" or "already installed"
  std::string path;     // the program in the data directory
};

// Downloads the archive from the release folder (streamed to a private
// folder inside the data directory, its SHA-256 taken on the way and checked
// against the setting before anything is unpacked), unpacks it there (in
// process, else with the `7z` command), and moves the program, its
// "_xxl_data" folder and its shared libraries into the data directory; the
// program is moved last, so that it is there only once the rest is. Nothing
// of the download or the unpacking is left behind. A second install while
// one runs on the same data directory is refused (kind Conflict); every
// other failure has the kind Outside or Internal and the message the
// dashboard shows.
awaitable<Result<InstalledEngine>> install_faster_whisper_xxl(AppState& state, InstallLimits limits = {});

}  // namespace vantorel
