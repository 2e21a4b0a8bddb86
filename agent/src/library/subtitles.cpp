/*
 * Turns transcription chunks into one SRT text in clip time and adds such a file to a clip through
 * ffmpeg. merge_subtitle_chunks splits the chunks into blocks, parses their times, shifts them and
 * prints them again, in 64-bit milliseconds that are refused or clamped on overflow. Embedding
 * runs from spawn_embed_subtitles through embed_subtitles, which takes the clip's lock, to
 * embed_once, which writes a temporary file and swaps it in. The table of locks, one for the whole
 * process, is the state these passes share.
 */
#include "library/subtitles.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "audio/transcript_segment.hpp"
#include "clip/extract.hpp"
#include "common/text.hpp"
#include "core/task_spawner.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Adds value * scale to sum. After a failed addition sum holds a wrapped number, so a caller that
// gets none must drop it, as parse_srt_timestamp does.
std::optional<std::int64_t> checked_term(std::int64_t value, std::int64_t scale, std::int64_t& sum) {
  std::int64_t term = 0;
  if (__builtin_mul_overflow(value, scale, &term)) return std::nullopt;
  if (__builtin_add_overflow(sum, term, &sum)) return std::nullopt;
  return sum;
}

// The lines of a block, a carriage return that ends a line dropped.
std::vector<std::string_view> block_lines(std::string_view block) {
  // The result has at least one entry: an empty block gives one empty line, and "a\n" gives "a"
  // and "". The entries are views into the block and are valid no longer than its text.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    auto nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool is_blank_line(std::string_view line) { return text::trim_unicode(line).empty(); }

// The (start, end) of a timing line, none unless it is exactly "A --> B".
std::optional<std::pair<std::int64_t, std::int64_t>> read_timing(std::string_view line) {
  auto arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  // A second arrow makes the line ambiguous, so it is refused. Spaces around the arrow are
  // optional, since both sides are trimmed before parsing.
  if (line.find("-->", arrow + 3) != std::string_view::npos) return std::nullopt;
  auto a = parse_srt_timestamp(text::trim_unicode(line.substr(0, arrow)));
  auto b = parse_srt_timestamp(text::trim_unicode(line.substr(arrow + 3)));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// An addition can overflow just when both operands have the same sign, so the sign of b alone
// tells which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Looks at the file name alone, so a dot in a directory ("a.b/clip") does not count, and ".mp4"
// has no extension. Letter case is kept.
std::string extension_of(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// One async mutex per clip file while any pass for it runs or waits.
struct PathLocks {
  std::mutex m;
  // The number counts the passes that hold or wait for the lock; m guards it together with the
  // map.
  std::map<std::string, std::pair<std::shared_ptr<AsyncMutex>, int>> held;
};
PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

// Lookup and count change under one lock, so a release running at the same moment cannot erase the
// entry in between. Each call must be matched by one release_path_lock.
std::shared_ptr<AsyncMutex> acquire_path_lock(const std::string& path, asio::any_io_executor ex) {
  auto& l = path_locks();
  std::lock_guard lk(l.m);
  auto& slot = l.held[path];
  if (!slot.first) slot.first = std::make_shared<AsyncMutex>(ex);
  ++slot.second;
  return slot.first;
}

// The last pass to leave erases the entry, so the map does not grow with every clip ever embedded.
// With two passes the count goes 2, 1, 0, and the waiting one finds the same mutex.
void release_path_lock(const std::string& path) {
  auto& l = path_locks();
  std::lock_guard lk(l.m);
  auto it = l.held.find(path);
  if (it != l.held.end() && --it->second.second == 0) l.held.erase(it);
}

// The caller must hold the clip's path lock. The clip itself is touched by the final commit_file
// alone, so an earlier return leaves it as it was.
awaitable<void> embed_once(const MediaTools& tools, const std::string& clip_path, const std::string& srt_path) {
  const auto codec = subtitle_codec_for(clip_path);
  if (!codec) {
    log::info("subtitle embed skipped: the container holds no text subtitles", {{"path", clip_path}});
    co_return;
  }
  // A fresh partial name beside the clip, created here: ffmpeg never writes
  // through a link planted at a name it could guess.
  auto reserved = reserve_partial_output(clip_path);
  if (!reserved) {
    log::warn("subtitle embed skipped: " + reserved.error(), {{"path", clip_path}});
    co_return;
  }
  const std::string tmp = *reserved;
  // The "?" lets a clip without video or without audio pass, while the subtitle stream 1:0 is
  // required. "-c copy" avoids re-encoding and "-c:s" overrides it for the subtitles. Subtitle
  // tracks already in the clip are not mapped, so a repeated pass replaces the old track instead
  // of adding a second. "-y" is needed because the reserved output file already exists.
  std::vector<std::string> argv = {tools.ffmpeg,   "-hide_banner",
                                   "-y",           "-i",
                                   clip_path,      "-i",
                                   srt_path,       "-map",
                                   "0:v?",         "-map",
                                   "0:a?",         "-map",
                                   "1:0",          "-c",
                                   "copy",         "-c:s",
                                   *codec,         "-metadata:s:s:0",
                                   "language=eng", tmp};
  auto run = co_await run_media_tool(std::move(argv), false, true, tools.transcode_limit);
  std::error_code ec;
  if (!run) {
    log::warn("failed to run ffmpeg for subtitle embed: " + run.error().message);
    fs::remove(tmp, ec);
    co_return;
  }
  if (run->status != 0) {
    log::warn("ffmpeg subtitle embed failed: " + program_failure_reason(*run));
    fs::remove(tmp, ec);
    co_return;
  }
  if (auto replaced = commit_file(tmp, clip_path); !replaced) {
    log::warn("failed to replace clip with subtitled version: " + replaced.error().message);
    co_return;
  }
  log::info("embedded subtitles into " + clip_path);
}

}  // namespace

// "00:01:02,500" gives 0 + 60000 + 2000 + 500 = 62500. Fields have no upper limit of their own:
// "0:90:0,0" is read as 5400000. The loop runs one step past the text so that the last part is
// taken too.
std::optional<std::int64_t> parse_srt_timestamp(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 4) return std::nullopt;
  static constexpr std::int64_t kScale[] = {3600000, 60000, 1000, 1};
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = text::parse_decimal<std::int64_t>(parts[i]);
    if (!v) return std::nullopt;
    if (!checked_term(*v, kScale[i], sum)) return std::nullopt;
  }
  return sum;
}

// 3723004 becomes "01:02:03,004"; a negative time prints as zero.
std::string format_srt_time(std::int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000);
}

// For a chunk starting at 60000 and a clip at 65000 the offset is -5000: a cue of 3000 to 7000
// becomes 0 to 2000, and one of 1000 to 4000 would end at -1000 and is dropped.
std::optional<std::string> merge_subtitle_chunks(const std::vector<model::SubtitleChunk>& chunks,
                                                 std::int64_t clip_start_ms) {
  std::string out;
  std::int32_t counter = 1;
  for (const auto& chunk : chunks) {
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(chunk.start_ms, clip_start_ms, &offset)) continue;
    std::string_view content = chunk.subtitle_content;
    std::size_t pos = 0;
    while (pos <= content.size()) {
      auto sep = content.find("\n\n", pos);
      std::string_view raw = content.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
      // Without a further separator pos goes one past the size, which ends the loop after this
      // block.
      pos = sep == std::string_view::npos ? content.size() + 1 : sep + 2;
      std::string_view block = text::trim_unicode(raw);
      if (block.empty()) continue;
      auto lines = block_lines(block);
      // lines.size() stands for "no timing line". Searching for the arrow accepts blocks with or
      // without a number line; the number itself is ignored, since the cues are counted anew
      // across the chunks.
      std::size_t timing = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("-->") != std::string_view::npos) {
          timing = i;
          break;
        }
      }
      if (timing == lines.size()) continue;
      auto times = read_timing(lines[timing]);
      if (!times) continue;
      const std::int64_t end = saturating_add(times->second, offset);
      if (end <= 0) continue;
      const std::int64_t begin = std::max<std::int64_t>(0, saturating_add(times->first, offset));
      std::string text;
      for (std::size_t i = timing + 1; i < lines.size(); ++i) {
        // A blank line inside the text has to go, because in SRT it would end the cue early.
        if (is_blank_line(lines[i])) continue;
        if (!text.empty()) text += '\n';
        text += lines[i];
      }
      if (text.empty()) continue;
      out += std::to_string(counter);
      out += '\n';
      out += format_srt_time(begin);
      out += " --> ";
      out += format_srt_time(end);
      out += '\n';
      out += text;
      out += "\n\n";
      if (counter < std::numeric_limits<std::int32_t>::max()) ++counter;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The offsets are seconds into the recording: with a recording start of 1000000, 12.5 s becomes
// 1012500.
ClipSpanMs clip_span_ms(std::int64_t rec_start_ms, double start_seconds, double end_seconds) {
  return ClipSpanMs{rec_start_ms, saturating_add(rec_start_ms, seconds_to_ms(start_seconds)),
                    saturating_add(rec_start_ms, seconds_to_ms(end_seconds))};
}

std::string subtitle_path_for(std::string_view clip_path) {
  const std::string path(clip_path);
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // A dot at or before the start of the name is no extension: "a.b/clip" becomes "a.b/clip.srt",
  // not "a.srt".
  if (dot == std::string::npos || dot <= name_start) return path + ".srt";
  return path.substr(0, dot) + ".srt";
}

std::optional<std::string> subtitle_codec_for(std::string_view clip_path) {
  const std::string ext = extension_of(clip_path);
  if (ext == "mp4" || ext == "mov" || ext == "m4v") return "mov_text";
  if (ext == "mkv") return "srt";
  if (ext == "webm") return "webvtt";
  return std::nullopt;
}

awaitable<void> embed_subtitles(MediaTools tools, std::string clip_path, std::string srt_path) {
  auto ex = co_await asio::this_coro::executor;
  auto lock = acquire_path_lock(clip_path, ex);
  struct Release {
    std::string path;
    ~Release() { release_path_lock(path); }
  } release{clip_path};
  // The guard is declared after release and so destroyed before it: the mutex is unlocked first,
  // then the count drops. The other way round the entry could vanish while the lock is held, and a
  // new pass would create a second mutex for the same file.
  auto guard = co_await lock->lock();
  co_await embed_once(tools, clip_path, srt_path);
}

void spawn_embed_subtitles(const AppState& state, MediaTools tools, std::string clip_path, std::string srt_path) {
  spawn_job(state, "subtitle embed", embed_subtitles(std::move(tools), std::move(clip_path), std::move(srt_path)));
}

}  // namespace vantorel::library
