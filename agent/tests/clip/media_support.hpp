#pragma once
// Media for the clip tests: finished and growing recordings made with the
// real ffmpeg, ffprobe readings, small stand-in programs, and a runner for
// one coroutine.
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/async.hpp"
#include "infra/process.hpp"
#include "support.hpp"

namespace vantorel::test {

// Runs `body` on a fresh io_context with two threads until it returns.
template <class T>
T run_coro(awaitable<T> body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  std::thread t([&] { io.run(); });
  io.run();
  t.join();
  return fut.get();
}

inline CapturedRun run_program(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  auto r = run_capture(o, std::chrono::seconds(120));
  if (!r) return CapturedRun{-1, "", r.error().message, false};
  return *r;
}

// A made recording: a testsrc2 picture and one sine tone an audio track,
// coded with x264 (ultrafast) and AAC.
struct MediaShape {
  double seconds = 8;
  std::string size = "160x120";
  int frame_rate = 10;
  std::vector<int> tones = {440};  // Hz, one audio track each
  int sample_rate = 16000;
  std::optional<int> keyframe_interval = 5;
  std::optional<std::string> pixel_format{};
  std::optional<std::string> audio_bitrate = "32k";
  bool realtime = false;  // written out as it goes, at the speed of playback
};

inline std::vector<std::string> media_args(const MediaShape& m, const std::string& out) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  auto add = [&](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  if (m.realtime) add({"-re"});
  add({"-f", "lavfi", "-i", "testsrc2=size=" + m.size + ":rate=" + std::to_string(m.frame_rate)});
  for (int tone : m.tones)
    add({"-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(tone) + ":sample_rate=" + std::to_string(m.sample_rate)});
  add({"-t", std::to_string(m.seconds)});
  if (m.tones.size() > 1)
    for (std::size_t input = 0; input <= m.tones.size(); ++input) add({"-map", std::to_string(input)});
  add({"-c:v", "libx264", "-preset", "ultrafast"});
  if (m.keyframe_interval) add({"-g", std::to_string(*m.keyframe_interval)});
  if (m.pixel_format) add({"-pix_fmt", *m.pixel_format});
  add({"-c:a", "aac"});
  if (m.audio_bitrate) add({"-b:a", *m.audio_bitrate});
  // Written out as it goes, as a recording program does.
  if (m.realtime) add({"-flush_packets", "1", "-cluster_time_limit", "500"});
  a.push_back(out);
  return a;
}

inline std::vector<std::string> media_args(double seconds, bool realtime, const std::string& out) {
  MediaShape m;
  m.seconds = seconds;
  m.realtime = realtime;
  return media_args(m, out);
}

// A finished recording of `seconds`, made as fast as ffmpeg goes.
inline bool make_recording(const std::filesystem::path& out, const MediaShape& shape) {
  return run_program(media_args(shape, out.string())).status == 0;
}
inline bool make_recording(const std::filesystem::path& out, double seconds) {
  MediaShape m;
  m.seconds = seconds;
  return make_recording(out, m);
}

// A recording written in real time while it lives (killed at the end).
class GrowingRecording {
public:
  GrowingRecording(const std::filesystem::path& out, double seconds)
      : proc_(with_full_path(media_args(seconds, true, out.string())), {{"PATH", "/usr/bin:/bin"}}) {}

private:
  static std::vector<std::string> with_full_path(std::vector<std::string> a) {
    a[0] = "/usr/bin/ffmpeg";
    return a;
  }
  Process proc_;
};

// "YYYY-MM-DD HH-MM-SS" of `t` in local time.
inline std::string local_stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  return buf;
}

// ffprobe's duration of the file and the kinds of its streams ("video,audio").
struct Probed {
  double duration = -1;
  std::string streams;
};
inline Probed probe(const std::filesystem::path& file) {
  Probed p;
  auto d = run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "default=noprint_wrappers=1:nokey=1", file.string()});
  try {
    p.duration = std::stod(d.out);
  } catch (...) {}
  auto s =
      run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  for (char c : s.out) p.streams += c == '\n' ? ',' : c;
  if (!p.streams.empty() && p.streams.back() == ',') p.streams.pop_back();
  return p;
}

// An executable shell script at `path`.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Sets TZ for the life of the object.
class ScopedTz {
public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

// Rewrites `path` one byte longer every few milliseconds while it lives, as
// a recorder writing a file; for the tests of adopting a growing recording.
class AppendingFile {
public:
  explicit AppendingFile(std::filesystem::path path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      std::string body = "x";
      while (!done_) {
        body += "x";
        write_file(path_, body);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  ~AppendingFile() {
    done_ = true;
    thread_.join();
  }
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

private:
  std::filesystem::path path_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace vantorel::test
