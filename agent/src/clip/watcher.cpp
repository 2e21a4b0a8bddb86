#include "clip/watcher.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "common/text.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "obs/events.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::optional<int> field(std::string_view stem, std::size_t pos, std::size_t len) {
  // Both ends must lie on character boundaries.
  auto continuation = [&](std::size_t i) {
    return i < stem.size() && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80;
  };
  if (continuation(pos) || continuation(pos + len)) return std::nullopt;
  std::string_view f = stem.substr(pos, len);
  bool negative = false;
  if (!f.empty() && (f.front() == '+' || (pos == 0 && f.front() == '-'))) {
    negative = f.front() == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return std::nullopt;
  int v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The instant of a local time, none when the zone skips or repeats it.
std::optional<std::int64_t> local_instant(int y, int mo, int d, int h, int mi, int s) {
  auto attempt = [&](int isdst) -> std::optional<std::time_t> {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isdst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mday == 31)) return std::nullopt;
    // mktime normalises a skipped time: it must come back unchanged.
    if (tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi ||
        tm.tm_sec != s)
      return std::nullopt;
    if (tm.tm_isdst != isdst) return std::nullopt;
    return t;
  };
  auto standard = attempt(0), summer = attempt(1);
  if (standard && summer && *standard != *summer) return std::nullopt;  // repeated hour
  auto t = standard ? standard : summer;
  if (!t) return std::nullopt;  // skipped hour
  return static_cast<std::int64_t>(*t) * 1000;
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// The newest recording (by modification time, first listed on ties) of `dir`; none when unreadable or empty.
std::optional<std::string> newest_in(const std::string& dir) { return find_newest_recording(dir); }

}  // namespace

std::optional<std::int64_t> parse_recording_start(const std::string& path) {
  const fs::path p(path);
  const fs::path name = p.filename();
  const std::string n = name.string();
  if (n.empty() || n == "." || n == "..") return std::nullopt;
  auto dot = n.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? n : n.substr(0, dot);
  if (!text::is_valid_utf8(stem) || stem.size() < 19) return std::nullopt;
  auto y = field(stem, 0, 4), mo = field(stem, 5, 2), d = field(stem, 8, 2), h = field(stem, 11, 2),
       mi = field(stem, 14, 2), s = field(stem, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *s > 59)
    return std::nullopt;
  return local_instant(*y, *mo, *d, *h, *mi, *s);
}

void poll_recording_watcher(ClipEngine& engine) {
  std::unique_lock lk(engine.recording_mutex);
  RecordingState& r = engine.recording;
  if (r.obs_controlled) return;
  std::error_code ec;
  fs::directory_iterator probe(r.recording_dir, ec);
  if (ec) return;
  if (auto newest = newest_in(r.recording_dir); newest && newest != r.active_recording) {
    // A file becomes active only once it has been seen growing, so a
    // finished old recording is never taken for the running one.
    auto size = fs::file_size(*newest, ec);
    const std::uint64_t now_size = ec ? 0 : static_cast<std::uint64_t>(size);
    if (r.candidate != newest) {
      r.candidate = newest;
      r.candidate_size = now_size;
      r.candidate_seen_ms = engine.now();
    } else if (now_size > r.candidate_size) {
      log::info(fmt::format("recording watcher: active recording -> {}", *newest));
      r.active_recording = *newest;
      r.recording_start_ms = parse_recording_start(*newest).value_or(r.candidate_seen_ms);
      r.last_size = 0;
      r.stall_count = 0;
      r.candidate.reset();
      r.candidate_size = 0;
    } else {
      r.candidate_size = now_size;
    }
  }
  if (!r.active_recording) return;
  auto size = fs::file_size(*r.active_recording, ec);
  if (ec) return;
  const auto now_size = static_cast<std::uint64_t>(size);
  if (now_size == r.last_size && r.last_size != 0) {
    if (r.stall_count < 255) ++r.stall_count;
    if (r.stall_count >= 3) {
      log::info("recording watcher: file stopped growing, clearing active recording");
      r.active_recording.reset();
      r.recording_start_ms.reset();
      r.stall_count = 0;
      // The stalled file must grow again before it is taken once more.
      r.candidate.reset();
    }
    return;
  }
  r.last_size = now_size;
  r.stall_count = 0;
}

awaitable<void> discover_recording(std::shared_ptr<ClipEngine> engine, DiscoveryTiming timing) {
  // As the watcher does: the newest file is taken only once a later look
  // finds it larger, so a finished old recording is never taken for the one
  // just started; a name without a start time is anchored at first sight.
  std::optional<std::string> candidate;
  std::uint64_t candidate_size = 0;
  std::int64_t candidate_seen_ms = 0;
  for (std::uint32_t attempt = 1; attempt <= timing.attempts; ++attempt) {
    co_await sleep_for(timing.pause);
    std::unique_lock lk(engine->recording_mutex);
    RecordingState& r = engine->recording;
    if (r.active_recording) co_return;
    auto newest = newest_in(r.recording_dir);
    if (!newest) continue;
    std::error_code ec;
    const auto size = fs::file_size(*newest, ec);
    const std::uint64_t now_size = ec ? 0 : static_cast<std::uint64_t>(size);
    if (candidate != newest) {
      candidate = newest;
      candidate_size = now_size;
      candidate_seen_ms = engine->now();
      continue;
    }
    if (now_size <= candidate_size) {
      candidate_size = now_size;
      continue;
    }
    const std::string path = path_text(fs::path(*newest));
    log::info(fmt::format("recording watcher: discovered recording -> {}", path));
    r.active_recording = path;
    r.recording_start_ms = parse_recording_start(path).value_or(candidate_seen_ms);
    r.last_size = 0;
    r.stall_count = 0;
    log::info(fmt::format("recording path discovered on attempt {}", attempt));
    co_return;
  }
}

awaitable<void> run_recording_watcher_task(Watch<bool>::Receiver shutdown, std::shared_ptr<ClipEngine> engine,
                                           std::chrono::milliseconds period) {
  bool stop = false;
  while (!stop) {
    stop = co_await wait_or_shutdown(shutdown, period);
    if (!stop) poll_recording_watcher(*engine);
  }
}

}  // namespace vantorel
