/*
 * Turns a trigger or an explicit range into a cut of the active recording. trigger_clip takes one
 * moment as its reference, checks the live state and cooldown, converts that moment into an offset
 * in the recording, chooses the window, waits for the post-roll and then cuts; trigger_clip_range
 * starts from given seconds and skips the cooldown and that wait. Both name the file through
 * clip_output_path and cut through cut_live_range, which repeats a short cut while the recorder
 * catches up. The engine is shared: live_mutex guards the cooldown time and clip counter,
 * recording_mutex the active recording and its start.
 */
#include "clip/trigger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <shared_mutex>

#include "common/text.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/log.hpp"
#include "model/records.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// These triggers pass during a cooldown but still record their time, so they hold back the
// triggers that do obey it.
bool cooldown_exempt(TriggerType t) {
  return t == TriggerType::CatchPhrase || t == TriggerType::VocalSpike || t == TriggerType::CloudAudioEvent ||
         t == TriggerType::AiDecision;
}

// Not tested against the cooldown and not recorded when the request arrives; trigger_clip records
// the time once the cut has succeeded.
bool outside_cooldown(TriggerType t) { return t == TriggerType::Manual || t == TriggerType::Api; }

// The config-key prefix of a trigger's window, when it has one.
std::optional<std::string_view> window_prefix(TriggerType t) {
  switch (t) {
    case TriggerType::Keyword:
    case TriggerType::VoiceKeyword: return "keyword";
    case TriggerType::CatchPhrase: return "catchphrase";
    case TriggerType::VocalSpike: return "vocalspike";
    case TriggerType::VoiceCommand: return "voicecommand";
    case TriggerType::CloudAudioEvent: return "cloud_audio_event";
    case TriggerType::AiDecision: return "ai";
    default: return std::nullopt;
  }
}

// A failed read and a missing row both end in a default ClipWindow, so a trigger is not refused
// for want of a stored window. For AudioSpike the first listed rule's window serves whichever rule
// fired.
model::ClipWindow stored_window(db::Db& conn, TriggerType t) {
  auto pick = [](const auto& row) {
    if (!row || !*row) return model::ClipWindow{};
    return model::ClipWindow{(*row)->clip_pre_s, (*row)->clip_post_s};
  };
  switch (t) {
    case TriggerType::ChatSpike: return pick(db::get_chat_spike_config(conn));
    case TriggerType::ChatHype: return pick(db::get_chat_analysis_config(conn));
    case TriggerType::Highlight: return pick(db::get_highlight_rule(conn));
    case TriggerType::AudioSpike: {
      auto rules = db::list_audio_rules(conn);
      if (!rules || rules->empty()) return model::ClipWindow{};
      return model::ClipWindow{rules->front().clip_pre_s, rules->front().clip_post_s};
    }
    default:
      if (auto prefix = window_prefix(t)) return db::get_clip_window(conn, *prefix);
      return model::ClipWindow{};
  }
}

// The clip keeps the recording's container extension: "a.b.mp4" gives "mp4". Names without a
// usable one, such as "rec", ".hidden" or "rec.", fall back to "mkv".
std::string recording_extension(const std::string& recording_path) {
  const fs::path name = fs::path(recording_path).filename();
  const std::string n = name.string();
  if (n.empty() || n == "." || n == "..") return "mkv";
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return "mkv";
  std::string ext = n.substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return "mkv";
  return ext;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> read_clip_window_override(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto pre = metadata.find("clip_pre_s"), post = metadata.find("clip_post_s");
  if (pre == metadata.end() || post == metadata.end()) return std::nullopt;
  // Unsigned is tested first because the JSON library also counts unsigned values as integers, and
  // one above the int64 maximum would not fit. A float such as 5.0 is no integer here and voids
  // the whole override.
  auto as_int = [](const nlohmann::json& v) -> std::optional<std::int64_t> {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
  };
  auto p = as_int(*pre), q = as_int(*post);
  // One side may be 0 or negative as long as the other is above 0: {0, 10} is accepted, and
  // trigger_clip then uses the engine default for the pre side.
  if (!p || !q || (*p <= 0 && *q <= 0)) return std::nullopt;
  return std::pair{*p, *q};
}

std::pair<double, double> clip_window_for_trigger(const ClipEngine& engine, TriggerType trigger) {
  model::ClipWindow w{};
  auto stored = db::run_in_job_db(
      engine.db_path, [&](db::Db& conn) { return stored_window(conn, trigger); }, db::OpenMode::ReadOnly);
  if (stored) w = *stored;
  // Each side is decided alone: a stored (20, 0) gives 20 seconds before and the engine default
  // after. A failed database read leaves the default window and takes the same path.
  const double pre = w.pre >= 1 ? static_cast<double>(w.pre) : engine.default_pre_s.load();
  const double post = w.post >= 1 ? static_cast<double>(w.post) : engine.default_post_s.load();
  return {pre, post};
}

std::string safe_label(std::string_view label) {
  // Made valid UTF-8 first; the bytes replaced below are ASCII, so no multi-byte character is
  // broken. The unsigned cast matters where char is signed: bytes from 0x80 up would otherwise
  // compare below 0x20.
  std::string s = text::utf8_lossy(label);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  // Stops at the first other character: "..a.b" becomes "__a.b", so the name is neither hidden nor
  // a parent directory.
  for (char& c : s) {
    if (c != '.') break;
    c = '_';
  }
  return std::string(text::utf8_prefix(s, 64));
}

std::string clip_output_path(ClipEngine& engine, TriggerType trigger, const std::optional<std::string>& label,
                             const std::string& recording_path) {
  const std::string dir = current_clips_dir(engine);
  // The test is for presence, so an empty label stays empty and the file name then begins with
  // "_".
  const std::string name = label ? safe_label(*label) : std::string("clip");
  const std::int64_t unix_s = engine.now() / 1000;
  std::uint64_t n = 0;
  {
    // The number separates two clips with the same label and trigger in the same second. It is
    // drawn under the lock, and stays used up if the cut fails.
    std::lock_guard lk(engine.live_mutex);
    n = ++engine.live.clips_created;
  }
  return (fs::path(dir) /
          fmt::format("{}_{}_{}_{}.{}", name, as_text(trigger), unix_s, n, recording_extension(recording_path)))
      .string();
}

namespace {

// How long past a clip's end a cut waits for the recording to hold that end.
constexpr double kRecordingCatchUpS = 10.0;
constexpr auto kRecordingCatchUpPause = std::chrono::seconds(1);

// The recording's position now, in seconds, when its start is known.
std::optional<double> recording_position(const ClipEngine& engine, const std::string& recording) {
  // Also empty when the recording has stopped or another one has become active, which
  // cut_live_range takes as the sign that waiting longer brings nothing.
  std::shared_lock lk(engine.recording_mutex);
  if (engine.recording.active_recording != recording || !engine.recording.recording_start_ms) return std::nullopt;
  return static_cast<double>(engine.now() - *engine.recording.recording_start_ms) / 1000.0;
}

// Cuts [start, end] of a live recording. The recorder keeps its last seconds
// in its buffers, so a clip ending near the recording's present can come out
// short: such a cut is made again, once a second, until it holds its whole
// range or the recording is `kRecordingCatchUpS` past its end (or stopped).
// What was really cut is in the result's duration.
awaitable<std::expected<ExtractResult, std::string>> cut_live_range(ClipEngine& engine, const std::string& recording,
                                                                    const std::string& output, double start,
                                                                    double end) {
  const double wanted = end - start;
  const auto position = recording_position(engine, recording);
  // With end at 100 and the position at 95, the wait is 100 + 10 - 95 = 15 seconds; at 120 it is
  // clamped to 0 and a single cut is made. The upper bound keeps a range whose end lies far ahead
  // from waiting until the recording gets there: a 30-second range waits at most 40.
  const double wait_s = std::clamp(position ? end + kRecordingCatchUpS - *position : kRecordingCatchUpS, 0.0,
                                   kRecordingCatchUpS + wanted);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_s));
  for (;;) {
    auto cut = co_await extract_clip(engine.tools, recording, output, start, end, false);
    // An error is returned at once without another try. A quarter of a second of shortfall is
    // accepted: 29.8 of 30 seconds passes, 29.5 does not.
    if (!cut || cut->duration + 0.25 >= wanted) co_return cut;
    // The pause is added before comparing, so no wait begins that would end past the deadline. A
    // short cut is still a success and goes back with its real duration.
    if (std::chrono::steady_clock::now() + kRecordingCatchUpPause > deadline ||
        !recording_position(engine, recording)) {
      log::info(fmt::format("clip: the recording holds {:.1f}s of the {:.1f}s asked for", cut->duration, wanted));
      co_return cut;
    }
    log::info(fmt::format("clip: the recording holds {:.1f}s of {:.1f}s so far, cutting again", cut->duration, wanted));
    std::error_code ec;
    // The short attempt is removed before the next one writes for the same output; an error in
    // removing it is ignored.
    fs::remove(cut->partial_path.empty() ? cut->path : cut->partial_path, ec);
    co_await sleep_for(kRecordingCatchUpPause);
  }
}

}  // namespace

awaitable<Result<ExtractedClip>> trigger_clip(asio::thread_pool& pool, std::shared_ptr<ClipEngine> engine,
                                              ClipRequest request) {
  if (!is_live(*engine)) co_return fail(ErrorKind::NotLive, std::string(kNotLive));
  // The cooldown and the offset both use this one moment, so the waits further down do not shift
  // the clip.
  const std::int64_t now = engine->now();
  if (!outside_cooldown(request.trigger)) {
    // Test and update share one lock, so two triggers arriving together cannot both pass. With a
    // cooldown of 30000 ms and a last clip at 100000, a trigger at 120000 is refused and one at
    // 130000 passes.
    std::lock_guard lk(engine->live_mutex);
    if (!cooldown_exempt(request.trigger) && now - engine->live.last_clip_ms < engine->clip_cooldown_ms)
      co_return fail(ErrorKind::Cooldown, "cooldown active");
    engine->live.last_clip_ms = now;
  }
  std::string recording;
  double offset = 0;
  {
    // The path is copied because the recording may change during the waits below, and the scope
    // releases the lock before the coroutine can suspend.
    std::shared_lock lk(engine->recording_mutex);
    if (!engine->recording.active_recording) co_return fail(ErrorKind::NoRecording, "no active recording");
    recording = *engine->recording.active_recording;
    const auto& anchor = engine->recording.recording_start_ms;
    // A start later than now would give a negative offset, so it is refused like an unknown one.
    if (!anchor || *anchor > now) co_return fail(ErrorKind::NoTimestampMapping, "no timestamp mapping");
    offset = static_cast<double>(now - *anchor) / 1000.0;
  }
  double pre = 0, post = 0;
  // The window comes from the first source present: seconds_back, then a usable metadata override,
  // then the trigger's stored window. seconds_back sets the pre side alone.
  if (request.seconds_back) {
    pre = *request.seconds_back;
    post = engine->default_post_s.load();
  } else if (auto o = request.metadata ? read_clip_window_override(*request.metadata) : std::nullopt) {
    pre = o->first > 0 ? static_cast<double>(o->first) : engine->default_pre_s.load();
    post = o->second > 0 ? static_cast<double>(o->second) : engine->default_post_s.load();
  } else {
    const TriggerType trigger = request.trigger;
    // The database read blocks, so it runs on the pool. Capturing by reference works because the
    // coroutine's frame, which holds these variables, stays alive across the await.
    auto window = co_await blocking(pool, [&] { return clip_window_for_trigger(*engine, trigger); });
    pre = window.first;
    post = window.second;
  }
  // Near the start of a recording the clip gets shorter instead of moving: offset 5, pre 20 and
  // post 10 give 0 to 15.
  const double start = std::max(offset - pre, 0.0);
  const double end = offset + post;
  // The post-roll has not been recorded yet at the trigger's moment. The margin gives the recorder
  // time to write it, which saves repeated cuts.
  if (post > 0) {
    const double wait = post + engine->post_roll_margin_s;
    log::info(fmt::format("clip: waiting {:.0f}s for post-trigger content", wait));
    co_await sleep_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
  }
  const std::string output = clip_output_path(*engine, request.trigger, request.label, recording);
  log::info(fmt::format("clip: extracting {:.1f}s - {:.1f}s from {}", start, end, recording));
  // The cut stays under its partial name until clip creation has written its row.
  auto cut = co_await cut_live_range(*engine, recording, output, start, end);
  if (!cut) co_return fail(ErrorKind::Outside, std::move(cut.error()));
  // For these triggers the cooldown of later ones counts from the finished cut; the others keep
  // the time of their trigger. A failed cut has returned before this.
  if (outside_cooldown(request.trigger) || cooldown_exempt(request.trigger)) {
    const std::int64_t done = engine->now();
    std::lock_guard lk(engine->live_mutex);
    engine->live.last_clip_ms = done;
  }
  ExtractedClip c;
  c.path = cut->path;
  c.partial_path = cut->partial_path;
  c.duration = cut->duration;
  c.size = cut->size;
  c.trigger = request.trigger;
  c.recording_path = recording;
  c.start_seconds = start;
  // Taken from the real duration, so a short cut is described truthfully: start 95 with 28 of 30
  // seconds cut ends at 123.
  c.end_seconds = start + cut->duration;
  c.metadata = std::move(request.metadata);
  co_return c;
}

// Needs no known recording start, as the range is already in recording seconds. Without one,
// though, cut_live_range returns its first cut even if short. An end slightly ahead of the
// recording is covered by its repeated cuts.
awaitable<Result<ExtractedClip>> trigger_clip_range(std::shared_ptr<ClipEngine> engine, TriggerType trigger,
                                                    std::optional<std::string> label, double start, double end,
                                                    std::optional<nlohmann::json> metadata) {
  if (auto problem = clip_range_problem(start, end)) co_return fail(ErrorKind::BadInput, std::move(*problem));
  if (!is_live(*engine)) co_return fail(ErrorKind::NotLive, std::string(kNotLive));
  std::string recording;
  {
    std::shared_lock lk(engine->recording_mutex);
    if (!engine->recording.active_recording) co_return fail(ErrorKind::NoRecording, "no active recording");
    recording = *engine->recording.active_recording;
  }
  const std::string output = clip_output_path(*engine, trigger, label, recording);
  log::info(fmt::format("clip: extracting {:.1f}s - {:.1f}s from {}", start, end, recording));
  auto cut = co_await cut_live_range(*engine, recording, output, start, end);
  if (!cut) co_return fail(ErrorKind::Outside, std::move(cut.error()));
  ExtractedClip c;
  c.path = cut->path;
  c.partial_path = cut->partial_path;
  c.duration = cut->duration;
  c.size = cut->size;
  c.trigger = trigger;
  c.recording_path = recording;
  c.start_seconds = start;
  // May lie before the requested end when the recording did not hold the whole range.
  c.end_seconds = start + cut->duration;
  c.metadata = std::move(metadata);
  co_return c;
}

}  // namespace vantorel
