#pragma once
// Recordings like a streamer's: 1920x1080 H.264 (yuv420p, a keyframe every
// two seconds) with 48 kHz stereo AAC, at the frame rates and in the
// containers recording programs write. Each is made once per build tree with
// the real ffmpeg and shared by every test that asks for it.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vantorel::test {

struct StreamerMedia {
  int fps = 30;
  std::string container = "mkv";  // "mkv" or "mp4"
  double seconds = 6;

  // "30fps_mkv": usable as a test-parameter name.
  std::string name() const;
};

inline void PrintTo(const StreamerMedia& m, std::ostream* os) { *os << m.name(); }

// 30 and 60 fps in mkv and mp4, and 25 fps in mp4.
std::vector<StreamerMedia> streamer_media_table(double seconds = 6);

// The recording of `m`, made on first use (safe when several test processes
// ask at once); throws when ffmpeg cannot make it.
std::filesystem::path streamer_recording(const StreamerMedia& m);

// For INSTANTIATE_TEST_SUITE_P's name generator.
struct StreamerMediaName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name();
  }
};

}  // namespace vantorel::test
