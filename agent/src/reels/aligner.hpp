#pragma once
// Word timing refinement: the CTC acoustic model in the data directory
// (downloaded once, kept only when it is whole and loads), and one run of the
// forced aligner `vantorel-align` over a WAV file and its recognised words.
// Nothing here fails its caller: every failure is a log line and an empty
// result, and the caller keeps the words it had.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/async.hpp"

namespace vantorel::reels {

// The model's file name under "_models" in the data directory.
inline constexpr const char* kAlignmentModelFile = "wav2vec2-base-960h-int8.onnx";
// Its path on the model host (the int8 export of the base 960 h model).
inline constexpr const char* kAlignmentModelSource =
    "/Xenova/wav2vec2-base-960h/resolve/main/onnx/model_quantized.onnx";

// Where the aligner and the model are looked for, and how long a run may take.
struct AlignerSetup {
  std::string data_dir;
  std::string exe_dir;  // the running agent's directory; empty when unknown
  std::chrono::milliseconds limit{60000};
};

// The setup of the running agent: its data directory and executable directory, 60 s.
AlignerSetup aligner_setup(const std::string& data_dir);

// data_dir/_models/wav2vec2-base-960h-int8.onnx
std::string alignment_model_path(const std::string& data_dir);

// The model's download address: the model host (VANTOREL_ENDPOINT_MODEL_HOST) and its path there.
std::string alignment_model_url();

// "vantorel-align" beside the agent, else in the data directory; none when neither exists.
std::optional<std::string> find_aligner(const AlignerSetup& setup);

// The longest --words text one argument may carry (the kernel's limit per
// argument, its terminating zero included).
inline constexpr std::size_t kMaxArgumentBytes = 128 * 1024;

// Downloads the model when its file is missing. The data goes to a ".part"
// file beside it; it becomes the model only when its length is the length
// the host announced and the aligner loads and runs it. One download runs at
// a time in the process; a failed one leaves no file behind.
awaitable<void> ensure_alignment_model(asio::thread_pool& pool, const AlignerSetup& setup);

// The aligner's words for `words` (a JSON array of {"text","start","end"}
// objects) over the 16 kHz mono WAV file: the array it printed, element by
// element as printed, when it has as many elements as were sent; none after a
// log line otherwise. A run past the limit is killed and reaped.
awaitable<std::optional<nlohmann::ordered_json>> refine_with_aligner(const AlignerSetup& setup, const std::string& wav,
                                                                     const nlohmann::ordered_json& words,
                                                                     const std::string& language);

}  // namespace vantorel::reels
