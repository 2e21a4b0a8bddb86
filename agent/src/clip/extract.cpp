/*
 * Turns a time range of a recording into a clip file by running ffmpeg without re-encoding. A cut
 * checks its range, waits for a slot, reserves a hidden file beside the target and lets ffmpeg
 * fill it, with a second try if the first exits with an error. The result must be a regular,
 * non-empty file before its length is measured and it is renamed into place or left for the
 * caller. Until then nothing appears under the target name, so readers there do not meet a
 * half-written clip.
 */
#include "clip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "clip/container_duration.hpp"
#include "common/text.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Reads the one number ffprobe prints. The surrounding whitespace goes first, because from_chars
// does not skip a leading blank and the trailing newline would count as unread text.
std::optional<double> parse_duration(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number, so "N/A" or "12.5s" gives none. The finite check is needed
  // because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The seek stands before the input, so ffmpeg jumps there instead of reading up to it, and the
// length counts from that point. With stream copy the video can only begin at a keyframe, so a
// clip may start a little early. The "?" in the maps lets a recording without audio or video
// tracks pass, and "-y" is required because the reserved output file already exists.
std::vector<std::string> cut_args(const MediaTools& tools, const std::string& s, const std::string& d,
                                  const std::string& recording, const std::string& output, bool faststart) {
  // Every video and audio track of the recording goes into the clip (a
  // recording with separate microphone and desktop tracks keeps both).
  std::vector<std::string> a = {tools.ffmpeg,
                                "-hide_banner",
                                "-y",
                                "-ss",
                                s,
                                "-i",
                                recording,
                                "-t",
                                d,
                                "-map",
                                "0:v?",
                                "-map",
                                "0:a?",
                                "-c",
                                "copy",
                                "-avoid_negative_ts",
                                "make_zero"};
  if (faststart) {
    a.emplace_back("-movflags");
    a.emplace_back("+faststart");
  }
  // The output comes last, since ffmpeg applies options to the file named after them.
  a.push_back(output);
  return a;
}

}  // namespace

std::optional<std::string> clip_range_problem(double start, double end) {
  // Tested first, because a comparison with NaN is false and a NaN start would slip past the
  // negative check.
  if (!std::isfinite(start) || !std::isfinite(end)) return std::string("start and end must be finite numbers");
  if (start < 0) return fmt::format("start must not be negative (start {})", start);
  if (!(start < end)) return fmt::format("start must be before end (start {}, end {})", start, end);
  return std::nullopt;
}

std::expected<std::string, std::string> reserve_partial_output(const std::string& target) {
  int err = 0;
  // The name is fresh; one that exists anyway (planted, or left by a process
  // with the same id) is passed over, never opened.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string partial = partial_output_path(target);
    // O_EXCL makes the test for an existing name and the creation one step, so two cuts cannot
    // reserve the same file.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      // The descriptor is closed but the empty file stays as the reservation; from here the caller
      // has to fill, move or remove it.
      return partial;
    }
    err = errno;
    // Only a taken name is worth another try. A missing directory or a refused permission would
    // fail the same way each time.
    if (err != EEXIST) break;
  }
  return std::unexpected(std::error_code(err, std::generic_category()).message());
}

namespace {

// The error of a failed run whose output says the disk is full.
std::string cut_disk_full_error(const std::string& output, const std::string& tail) {
  std::string dir = fs::path(output).parent_path().string();
  // A bare file name has no parent path, and the message would otherwise name no directory.
  if (dir.empty()) dir = ".";
  return fmt::format("ffmpeg failed: the disk is full (no space left on device in {}): {}", dir, tail);
}

void remove_cut_quietly(const std::string& path) {
  // The result of unlink is ignored so that the error which led here stays the one reported.
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// The strings are taken by value because the coroutine suspends and the caller's copies may be
// gone when it resumes. The tools are only referenced, so they must outlive the whole cut.
awaitable<std::expected<ExtractResult, std::string>> extract_clip(const MediaTools& tools, std::string recording,
                                                                  std::string output, double start, double end,
                                                                  bool commit) {
  std::error_code ec;
  // A failure here is not reported at once: reserving the file in a missing directory fails later
  // with the system's reason.
  fs::create_directories(fs::path(output).parent_path(), ec);
  const double duration = end - start;
  log::info(fmt::format("ffmpeg: extracting clip from '{}'", recording));
  log::info(fmt::format("ffmpeg: start={:.3f}s duration={:.3f}s -> '{}'", start, duration, output));
  if (auto st = fs::status(recording, ec); ec || st.type() == fs::file_type::not_found)
    co_return std::unexpected(fmt::format("recording file not found: {}", recording));
  if (auto problem = clip_range_problem(start, end)) co_return std::unexpected("invalid clip range: " + *problem);
  // Both values are rounded to milliseconds, so a start of 12.3456 is passed as 12.346.
  const std::string s = fmt::format("{:.3f}", start), d = fmt::format("{:.3f}", duration);
  // Past the bound on cuts at once, this one waits for its turn.
  JobLimit::Slot slot;
  if (tools.cut_slots) {
    // This count serves only the log line; whether the cut really waits is settled by acquire.
    if (tools.cut_slots->running() >= tools.cut_slots->limit())
      log::info(
          fmt::format("ffmpeg: waiting for a free cut slot ({} running) -> '{}'", tools.cut_slots->running(), output));
    slot = co_await tools.cut_slots->acquire();
  }

  // Reserved only once the slot is held, so a waiting cut leaves no empty file in the clips
  // directory.
  auto reserved = reserve_partial_output(output);
  if (!reserved)
    co_return std::unexpected(fmt::format("cannot create the clip file beside {}: {}", output, reserved.error()));
  const std::string partial = *reserved;

  auto first_args = cut_args(tools, s, d, recording, partial, true);
  auto first = co_await run_media_tool(std::move(first_args), false, true, tools.cut_limit);
  // No result means the run itself broke down, for instance by timing out, and it is not repeated.
  // Only a run that finished with a non-zero status gets the second try below.
  if (!first) {
    remove_cut_quietly(partial);
    if (first.error().kind == ToolError::Kind::timeout)
      co_return std::unexpected("ffmpeg timed out: " + first.error().message);
    co_return std::unexpected("failed to run ffmpeg: " + first.error().message);
  }
  if (first->status != 0) {
    log::warn("ffmpeg attempt 1 failed, retrying without -movflags: " + text::utf8_lossy(first->err));
    // The same partial file is used again; ffmpeg overwrites whatever the first run left in it.
    auto second_args = cut_args(tools, s, d, recording, partial, false);
    auto second = co_await run_media_tool(std::move(second_args), false, true, tools.cut_limit);
    if (!second) {
      remove_cut_quietly(partial);
      if (second.error().kind == ToolError::Kind::timeout)
        co_return std::unexpected("ffmpeg timed out: " + second.error().message);
      co_return std::unexpected("ffmpeg retry failed: " + second.error().message);
    }
    if (second->status != 0) {
      remove_cut_quietly(partial);
      const std::string err = text::utf8_lossy(second->err);
      log::error("ffmpeg failed: " + err);
      // The full error output is searched for the disk-full text, while the message carries only
      // the shortened reason.
      if (reports_disk_full(err))
        co_return std::unexpected(cut_disk_full_error(output, program_failure_reason(*second)));
      co_return std::unexpected("ffmpeg failed: " + program_failure_reason(*second));
    }
  }
  struct stat st {};
  // lstat looks at the name itself, so a link put in its place is refused rather than followed.
  if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    remove_cut_quietly(partial);
    co_return std::unexpected(std::string("clip file not found after ffmpeg"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    remove_cut_quietly(partial);
    co_return std::unexpected(std::string("clip file is empty"));
  }

  // The length really cut: the figure the clip's own header declares, read
  // in place; ffprobe measures only a container whose header is not read here.
  double measured = duration;
  if (auto declared = container_duration(partial)) {
    measured = *declared;
  } else {
    std::vector<std::string> probe_args = {
        tools.ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
        partial};
    auto probe = co_await run_media_tool(std::move(probe_args), true, false, tools.probe_limit);
    if (probe) {
      if (auto v = parse_duration(probe->out)) measured = *v;
    } else {
      log::warn("ffprobe: " + probe.error().message);
    }
  }
  // The path is the final name even when the bytes still lie under the partial one, so a caller
  // that does not commit must look at the partial path.
  ExtractResult result{output, measured, size, partial};
  if (commit) {
    // Renamed over whatever lies at the name (a link there is replaced, not followed).
    if (auto done = commit_file(partial, output); !done) {
      const std::string& why = done.error().message;
      if (reports_disk_full(why)) co_return std::unexpected(cut_disk_full_error(output, "the clip could not be saved"));
      co_return std::unexpected(fmt::format("the clip could not be saved as {}: {}", output, why));
    }
    // Cleared only after the rename succeeded, as an empty value tells the caller that nothing is
    // left to move.
    result.partial_path.clear();
  }
  log::info(fmt::format("clip saved: {} ({} bytes, {:.1f}s requested {:.1f}s)", output, size, measured, duration));
  co_return result;
}

// The partial path is left out along with the metadata, so this text does not show whether the
// file has reached its path yet.
std::string extracted_clip_json(const ExtractedClip& c) {
  model::ojson j = model::ojson::object();
  j["path"] = c.path;
  j["duration"] = c.duration;
  j["size"] = c.size;
  j["trigger"] = as_text(c.trigger);
  j["recording_path"] = c.recording_path;
  j["start_seconds"] = c.start_seconds;
  j["end_seconds"] = c.end_seconds;
  return model::dump(j);
}

}  // namespace vantorel
