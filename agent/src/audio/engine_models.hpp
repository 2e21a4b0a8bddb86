#pragma once
// The models of the local speech-to-text engines: the ones on disk, the
// engine's fetch of a model ahead of its first use, and the download of a
// whisper.cpp model file into the data directory.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

class AppState;

// The model names the prefetch and the download accept, in order.
std::span<const std::string_view> supported_stt_models();
// Whether `name` is one of them, ASCII letters compared without case (the
// same length in bytes, no other folding).
bool is_supported_stt_model(std::string_view name);

struct SttModelList {
  std::vector<std::string> downloaded;       // the engine's, from "_models"
  std::vector<std::string> ggml_downloaded;  // the whisper.cpp files in the data directory
};
// Both lists sorted in byte order; a folder that cannot be listed adds nothing. Blocking.
SttModelList list_stt_models(const std::string& data_dir);

struct PrefetchLimits {
  std::chrono::milliseconds test_sound{std::chrono::minutes(1)};  // ffmpeg's run
  std::chrono::milliseconds engine{std::chrono::minutes(10)};     // the engine's run
};

// Runs the engine once on a second of silence (made by ffmpeg in a private
// scratch folder, removed afterwards) so that it fetches `model`. The
// caller has checked the engine and the name. Errors: kind Outside with the
// message the dashboard shows.
awaitable<Status> prefetch_stt_model(AppState& state, const std::string& engine, const std::string& model,
                                     PrefetchLimits limits = {});

struct GgmlDownload {
  bool already_downloaded = false;
};

// Downloads "ggml-<model>.bin" from the model folder into the data
// directory: streamed to a private folder beside it and moved into place
// only once complete, so a broken download leaves nothing that could pass
// for the model. A second download of the same file while one runs is
// refused (kind Conflict). The caller has checked the name.
awaitable<Result<GgmlDownload>> download_ggml_model(AppState& state, const std::string& model);

}  // namespace vantorel
