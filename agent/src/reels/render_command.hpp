#pragma once
// The ffmpeg render of one reel: the output size, the parts of the clip the
// reel keeps, the filter graph of its layout with the burnt-in subtitles, the
// censor bleeps, the encoder, and the start of the process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "infra/async.hpp"
#include "infra/process.hpp"
#include "infra/result.hpp"
#include "reels/reel_data.hpp"

namespace vantorel::reels {

// How long a probe of a reel's source or output may run.
inline constexpr std::chrono::milliseconds kProbeLimit{30000};

// What a render needs to know of its clip's picture, measured once by ffprobe.
struct ClipMedia {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string frame_rate;  // as ffprobe writes it: "60/1", "30000/1001"
  double duration = 0;     // seconds
};

// ClipMedia from ffprobe's JSON answer (the first video stream's width,
// height and average frame rate, falling back to its base rate, and the
// container's duration), or what is missing from it.
Result<ClipMedia> parse_clip_media(std::string_view ffprobe_json);

// Probes `clip_path`. A probe that cannot run, ends badly or tells too little
// fails with the reason (ffprobe's own words where it gave any).
awaitable<Result<ClipMedia>> probe_clip_media(const std::string& clip_path);

// Why a render's program failed (program_failure_reason), a full disk said
// so in front.
std::string render_failure_text(ExitStatus status, std::string_view err);

struct RenderInputs {
  model::SocialReel reel;
  std::string clip_path;
  std::vector<AlignedWord> words;               // clip-file time, hidden speakers left out
  std::vector<SpeakerConfig> speakers;          // hidden speakers left out
  std::string output_path;                      // where ffmpeg writes (a partial name beside the reel's file)
  std::vector<std::string> available_encoders;  // usable hardware encoders (none asked for with an override)
  std::optional<std::string> encoding_override;
  std::string fonts_dir;
  ClipMedia media;
  std::string scratch_dir;  // a private directory for the subtitle script
};

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// 9:16 portrait, 1:1 square, anything else 16:9, at 720/1080/1440 (else 1080).
OutputSize output_size(std::string_view aspect_ratio, std::string_view resolution);

// The parts of [trim_start, trim_end] that the cuts leave, each end held to the clip's duration.
std::vector<Span> kept_segments(std::optional<double> trim_start, std::optional<double> trim_end,
                                std::vector<Span> cuts, double clip_duration);

// Words moved from clip time to output time over the kept segments; a word
// whose start lies in no segment is dropped.
std::vector<AlignedWord> remap_words_to_segments(const std::vector<AlignedWord>& words,
                                                 const std::vector<Span>& segments);

// (codec, its arguments) of an encoder name; unknown names give libx264.
std::pair<std::string, std::vector<std::string>> reel_encoder_args(std::string_view name);

// Whether the codec is one of the hardware encoders.
bool is_hardware_encoder(std::string_view codec);

// The encoder name: the override unless absent or "auto", else the first
// listed hardware H.264 encoder, else libx264; a hardware encoder in
// `disabled` is passed over.
std::string choose_encoder(const std::vector<std::string>& available, const std::optional<std::string>& override,
                           const std::set<std::string>& disabled);

// `text` written so that the filter-graph parser hands it to a filter option unchanged.
std::string escape_filter_value(std::string_view text);

// The steps between the inputs and the process: built without side effects.
struct RenderPlan {
  std::vector<std::string> argv;  // argv[0] is ffmpeg
  std::string codec;
  double clip_duration = 0;
  double output_duration = 0;
  std::string ass_path;                // empty without subtitles
  std::string ass_text;                // the script to write at ass_path
  std::vector<Span> segments;          // kept parts of the clip
  std::vector<Span> bleeps;            // output-time spans replaced by the tone
  std::vector<AlignedWord> sub_words;  // subtitle words in output time
};

// Fails when the cuts leave nothing of the reel or the clip's frame rate is unknown.
Result<RenderPlan> build_render_plan(const RenderInputs& in, const std::string& encoder_name);

// A decimal number as ffprobe prints it (an optional "+"; nothing around it).
std::optional<double> parse_seconds(std::string_view text);

// The time an ffmpeg render of `output_seconds` may take.
std::chrono::milliseconds render_time_limit(double output_seconds);

struct StartedRender {
  std::unique_ptr<ChildProcess> process;  // standard output and error piped
  RenderPlan plan;
};

// Writes the subtitle script into the scratch directory and starts ffmpeg
// with `encoder_name` (see choose_encoder).
awaitable<Result<StartedRender>> render_reel(const RenderInputs& in, std::string encoder_name);

}  // namespace vantorel::reels
