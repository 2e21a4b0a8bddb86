/*
 * Produces the file to upload for a clip and its size in bytes. An H264 request returns the clip
 * untouched; otherwise choose_encoder picks a table row, transcode_args turns it into an ffmpeg
 * command, and the loop in transcode_for_upload runs it. A hardware encoder that exits with an
 * error is put in a process-wide set, which choose_encoder consults, so later clips skip it.
 */
#include "clip/transcode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// The quality flag differs between encoders, so flag, value and preset are kept together in one
// row.
struct EncoderRow {
  const char* encoder;
  const char* quality_flag;
  const char* quality_value;
  const char* preset;
};

// The order is the preference: choose_encoder takes the first row that is listed and has not
// failed.
constexpr EncoderRow kH265[] = {
    {"hevc_nvenc", "-cq", "26", "p4"}, {"hevc_amf", "-qp", "28", "balanced"}, {"hevc_vaapi", "-qp", "28", "medium"}};
constexpr EncoderRow kH265Software = {"libx265", "-crf", "28", "medium"};
constexpr EncoderRow kAv1[] = {
    {"av1_nvenc", "-cq", "26", "p4"}, {"av1_amf", "-qp", "28", "balanced"}, {"av1_vaapi", "-qp", "28", "medium"}};
constexpr EncoderRow kAv1Software = {"libsvtav1", "-crf", "30", "6"};

std::mutex g_failed_mutex;
// Shared by concurrent transcodes; read and changed under g_failed_mutex.
std::set<std::string> g_failed;  // hardware encoders that failed in this process

bool has_failed(const std::string& name) {
  std::lock_guard lk(g_failed_mutex);
  return g_failed.contains(name);
}

// Audio follows the codec and not the encoder, so a software retry keeps the same audio settings
// as the hardware attempt.
EncoderChoice from_row(const EncoderRow& r, VideoCodec codec, bool hardware) {
  EncoderChoice c;
  c.encoder = r.encoder;
  c.quality_flag = r.quality_flag;
  c.quality_value = r.quality_value;
  c.preset = r.preset;
  c.audio_codec = codec == VideoCodec::Av1 ? "libopus" : "aac";
  c.audio_bitrate = codec == VideoCodec::Av1 ? "96k" : "128k";
  c.hardware = hardware;
  return c;
}

EncoderChoice software_choice(VideoCodec codec) {
  return from_row(codec == VideoCodec::Av1 ? kAv1Software : kH265Software, codec, false);
}

}  // namespace

VideoCodec parse_video_codec(std::string_view text) {
  if (text == "h265") return VideoCodec::H265;
  if (text == "av1") return VideoCodec::Av1;
  return VideoCodec::H264;
}

EncoderChoice choose_encoder(VideoCodec codec, const std::vector<std::string>& hardware) {
  const auto& rows = codec == VideoCodec::Av1 ? kAv1 : kH265;
  for (const auto& r : rows)
    if (std::find(hardware.begin(), hardware.end(), r.encoder) != hardware.end() && !has_failed(r.encoder))
      return from_row(r, codec, true);
  return software_choice(codec);
}

// "-y" lets a retry overwrite what a failed attempt left at the same output path; without it
// ffmpeg would not replace an existing file.
std::vector<std::string> transcode_args(const std::string& clip, const EncoderChoice& e, const std::string& output) {
  return {"-y",     "-i",   clip,          "-c:v", e.encoder,       e.quality_flag, e.quality_value, "-preset",
          e.preset, "-c:a", e.audio_codec, "-b:a", e.audio_bitrate, "-movflags",    "+faststart",    output};
}

void reset_failed_encoders() {
  std::lock_guard lk(g_failed_mutex);
  g_failed.clear();
}

awaitable<std::expected<std::pair<std::string, std::uint64_t>, std::string>> transcode_for_upload(
    const MediaTools& tools, std::string clip, VideoCodec codec, std::vector<std::string> hardware) {
  using Out = std::expected<std::pair<std::string, std::uint64_t>, std::string>;
  std::error_code ec;
  if (codec == VideoCodec::H264) {
    auto size = fs::file_size(clip, ec);
    if (ec) co_return Out(std::unexpect, fmt::format("cannot stat {}: {}", clip, ec.message()));
    co_return Out(std::in_place, clip, static_cast<std::uint64_t>(size));
  }
  const fs::path clip_path(clip);
  // The stem goes into the output name and the log line as valid UTF-8. For "/c/a.mkv" the output
  // is "/c/a_cloud.mp4".
  const std::string stem = text::utf8_lossy(clip_path.stem().string());
  const std::string output = (clip_path.parent_path() / fmt::format("{}_cloud.mp4", stem)).string();

  EncoderChoice choice = choose_encoder(codec, hardware);
  for (;;) {
    auto args = transcode_args(clip, choice, output);
    log::info(fmt::format("transcoding clip for upload: ffmpeg {}", fmt::join(args, " ")));
    // Added after the log line, which therefore shows the arguments without the program's path.
    args.insert(args.begin(), {tools.ffmpeg, std::string("-hide_banner")});
    auto run = co_await run_media_tool(std::move(args), false, true, tools.transcode_limit);
    // A time-out or a start failure ends the job here: it says nothing about the encoder, which is
    // neither marked nor replaced.
    if (!run) {
      if (run.error().kind == ToolError::Kind::timeout)
        co_return Out(std::unexpect, "ffmpeg transcode timed out: " + run.error().message);
      co_return Out(std::unexpect, "failed to run ffmpeg transcode: " + run.error().message);
    }
    if (run->status == 0) break;
    // The software choice has hardware = false, so a second failure falls through to the error
    // below and the loop runs ffmpeg at most twice.
    if (choice.hardware) {
      bool first_failure = false;
      {
        std::lock_guard lk(g_failed_mutex);
        // insert().second is true for the first failure alone, so two transcodes failing on the
        // same encoder at once log one warning. The lock is released before logging.
        first_failure = g_failed.insert(choice.encoder).second;
      }
      if (first_failure)
        log::warn(fmt::format("hardware encoder {} failed, using {} from now on", choice.encoder,
                              software_choice(codec).encoder));
      choice = software_choice(codec);
      continue;
    }
    co_return Out(std::unexpect, "ffmpeg transcode failed: " + program_failure_reason(*run));
  }
  auto size = fs::file_size(output, ec);
  if (ec) co_return Out(std::unexpect, "cannot stat transcoded file: " + ec.message());
  co_return Out(std::in_place, output, static_cast<std::uint64_t>(size));
}

}  // namespace vantorel
