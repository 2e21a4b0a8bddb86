/*
 * Makes test recordings by running ffmpeg on a generated picture and tone, and keeps them in a
 * shared directory under a name built from their settings. streamer_recording locks that name,
 * returns the file if it exists, and otherwise encodes to a temporary name and renames it.
 */
#include "streamer_media.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "infra/process.hpp"

namespace vantorel::test {

namespace fs = std::filesystem;

std::string StreamerMedia::name() const {
  std::string n = std::to_string(fps) + "fps_" + container;
  // The usual 6 seconds are left out; other lengths appear in tenths of a second, so 2.5 gives
  // "30fps_mkv_25ds". The name is also the cache key, so lengths are told apart only to a tenth.
  if (seconds != 6) n += "_" + std::to_string(static_cast<int>(std::lround(seconds * 10))) + "ds";
  return n;
}

std::vector<StreamerMedia> streamer_media_table(double seconds) {
  return {{30, "mkv", seconds}, {30, "mp4", seconds}, {60, "mkv", seconds}, {60, "mp4", seconds}, {25, "mp4", seconds}};
}

namespace {

fs::path streamer_media_dir() {
#ifdef VANTOREL_TEST_MEDIA_DIR
  fs::path dir = VANTOREL_TEST_MEDIA_DIR;
#else
  fs::path dir = fs::temp_directory_path() / ("vantorel-test-media-" + std::to_string(::getuid()));
#endif
  fs::create_directories(dir);
  return dir;
}

// Holds an exclusive lock on a file for its life.
class MediaDirLock {
public:
  // The lock belongs to this open file, so it excludes threads of the same process as well as
  // other processes. O_CLOEXEC keeps ffmpeg from inheriting it.
  explicit MediaDirLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  }
  ~MediaDirLock() { ::close(fd_); }
  MediaDirLock(const MediaDirLock&) = delete;
  MediaDirLock& operator=(const MediaDirLock&) = delete;

private:
  int fd_;
};

}  // namespace

fs::path streamer_recording(const StreamerMedia& m) {
  if (m.container != "mkv" && m.container != "mp4") throw std::invalid_argument("container " + m.container);
  fs::path dir = streamer_media_dir();
  fs::path out = dir / (m.name() + "." + m.container);
  MediaDirLock lock(dir / (m.name() + ".lock"));
  // Checked under the lock: whoever waited for another maker finds the finished file here.
  if (fs::exists(out)) return out;

  // The container stays the last extension because ffmpeg picks the output format from it.
  fs::path part = dir / (m.name() + ".part." + m.container);
  std::string rate = std::to_string(m.fps);
  std::string secs = std::to_string(m.seconds);
  ProcessOptions o;
  // Both generated sources are endless; -t sets the length.
  o.argv = {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=1920x1080:rate=" + rate,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=48000",
            "-t",
            secs,
            "-map",
            "0:v",
            "-map",
            "1:a",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-profile:v",
            "high",
            "-pix_fmt",
            "yuv420p",
            "-g",
            std::to_string(m.fps * 2),
            "-r",
            rate,
            "-c:a",
            "aac",
            "-b:a",
            "128k",
            "-ac",
            "2",
            "-ar",
            "48000",
            part.string()};
  auto run = run_capture(o, std::chrono::minutes(5));
  if (!run || run->status != 0 || run->timed_out) {
    std::error_code ec;
    fs::remove(part, ec);
    throw std::runtime_error("ffmpeg could not make " + m.name() + ": " + (run ? run->err : run.error().message));
  }
  // A rename within one directory is atomic, so a broken-off encode never appears under the final
  // name.
  fs::rename(part, out);
  return out;
}

}  // namespace vantorel::test
