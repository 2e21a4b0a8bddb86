#pragma once
// The file to upload for a clip: the clip itself for H264, else a re-encode
// into "{stem}_cloud.mp4" beside it with the first usable hardware encoder
// or the software one.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clip/media.hpp"
#include "infra/async.hpp"

namespace vantorel {

enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

// Exactly "h265" and "av1" name those codecs; every other text is H264.
VideoCodec parse_video_codec(std::string_view text);

struct EncoderChoice {
  std::string encoder;
  std::string quality_flag, quality_value;
  std::string preset;
  std::string audio_codec, audio_bitrate;
  bool hardware = false;
};

// The first encoder of the preference order (NVIDIA, AMD, VA-API) that is
// in `hardware` and has not failed in this process, else the software one.
EncoderChoice choose_encoder(VideoCodec codec, const std::vector<std::string>& hardware);

// The 16 arguments after the program name.
std::vector<std::string> transcode_args(const std::string& clip, const EncoderChoice& e, const std::string& output);

// ffmpeg lists the hardware encoders it was built with, not those this
// machine can run: a hardware encode that fails is retried once with the
// software encoder and that encoder is not chosen again while the agent runs.
awaitable<std::expected<std::pair<std::string, std::uint64_t>, std::string>> transcode_for_upload(
    const MediaTools& tools, std::string clip, VideoCodec codec, std::vector<std::string> hardware);

// Forgets the hardware encoders marked as failing (for tests).
void reset_failed_encoders();

}  // namespace vantorel
