#include "audio/transcriber.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/async_race.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/unicode.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxEngineJsonBytes = std::size_t{32} << 20;

std::string lossy_trimmed(std::string_view s) { return std::string(text::trim(text::utf8_lossy(s))); }

// One outside command with its output captured, on the blocking pool. A
// run past the time limit is killed, reaped, logged and reported as an error.
awaitable<Result<CapturedRun>> run_tool(asio::thread_pool& pool, std::vector<std::string> argv,
                                        std::optional<std::vector<std::string>> env, std::chrono::milliseconds limit) {
  ProcessOptions p;
  p.argv = std::move(argv);
  p.env = std::move(env);
  auto run = co_await blocking(pool, [&] { return run_capture(p, limit); });
  if (!run) co_return fail(run.error());
  if (run->timed_out) {
    const std::string what = fmt::format("{} timed out after {}s", p.argv[0], seconds_text(limit));
    log::warn("[transcriber] " + what + ", killed");
    co_return fail(what);
  }
  co_return std::move(*run);
}

// Splits at LF, dropping a CR before it.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<float> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Reads a regular file without following a link at its name; at most `limit` bytes.
Result<std::string> read_file_nofollow(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return fail(path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

std::map<std::string, std::string> engine_env_extra(const EngineTools& tools) {
  std::map<std::string, std::string> extra{{"GLIBC_TUNABLES", "glibc.rtld.execstack=2"}, {"CUDA_FORCE_PTX_JIT", "1"}};
  std::vector<std::string> existing;
  for (const auto& d : tools.cuda_library_dirs) {
    std::error_code ec;
    if (fs::exists(d, ec)) existing.push_back(d);
  }
  auto lib = engine_library_path(existing, env::get("LD_LIBRARY_PATH").value_or(""));
  if (!lib.empty()) extra["LD_LIBRARY_PATH"] = lib;
  return extra;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output readers

std::optional<float> parse_astats_value(std::string_view stderr_text, std::string_view key) {
  for (auto line : split_lines(stderr_text)) {
    auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + key.size());
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest = text::trim(rest);
    std::size_t end = 0;
    while (end < rest.size() && !text::is_blank(rest[end])) ++end;
    return parse_float(rest.substr(0, end));
  }
  return std::nullopt;
}

std::optional<float> parse_mean_volume(std::string_view stderr_text) {
  constexpr std::string_view marker = "mean_volume:";
  for (auto line : split_lines(stderr_text)) {
    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view v = text::trim(line.substr(at + marker.size()));
    while (v.ends_with(" dB")) v.remove_suffix(3);
    return parse_float(v);
  }
  return std::nullopt;
}

bool skip_progress_line(std::string_view line) {
  line = text::trim(line);
  return line.empty() || line.starts_with("Starting to process") || line.starts_with("Starting sequential") ||
         line.starts_with("Operation finished") || line.starts_with("Processing") ||
         line.find("audio seconds/s") != std::string_view::npos;
}

FasterWhisperResult parse_faster_whisper_json(const json& root) {
  FasterWhisperResult r;
  if (!root.is_object()) return r;
  auto segs = root.find("segments");
  if (segs == root.end() || !segs->is_array()) return r;
  auto number = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  for (const auto& seg : *segs) {
    if (!seg.is_object()) continue;
    if (auto t = seg.find("text"); t != seg.end() && t->is_string()) {
      if (!r.text.empty()) r.text += ' ';
      r.text += text::trim(t->get_ref<const std::string&>());
    }
    auto words = seg.find("words");
    if (words == seg.end() || !words->is_array()) continue;
    for (const auto& w : *words) {
      if (!w.is_object()) continue;
      auto word = w.find("word");
      if (word == w.end() || !word->is_string() || word->get_ref<const std::string&>().empty()) continue;
      r.words.push_back(SttWord{word->get<std::string>(), std::nullopt, number(w, "start"), number(w, "end")});
    }
  }
  r.text = std::string(text::trim(r.text));
  return r;
}

std::string engine_library_path(const std::vector<std::string>& existing_cuda_dirs, std::string_view inherited) {
  std::string dirs = fmt::format("{}", fmt::join(existing_cuda_dirs, ":"));
  if (dirs.empty()) return std::string(inherited);
  if (inherited.empty()) return dirs;
  return dirs + ":" + std::string(inherited);
}

// ---------------------------------------------------------------------------
// One chunk

namespace {

awaitable<ChunkOutcome> cloud_branch(asio::thread_pool& pool, const ChunkInputs& in, const EngineTools& tools,
                                     const std::string& ffmpeg) {
  std::vector<std::string> argv{ffmpeg, "-i", in.wav_path, "-c:a", "libopus", "-b:a", "32k", "-f", "ogg", "pipe:1"};
  auto enc = co_await run_tool(pool, std::move(argv), std::nullopt, tools.time_limit);
  if (!enc) co_return fail(enc.error());
  if (enc->status != 0) co_return fail("ffmpeg WAV→Opus encoding failed");
  auto res = co_await cloud_transcribe(pool, std::move(enc->out), in.relay_url, in.relay_code, in.relay_token,
                                       in.language, in.cloud, in.duration_seconds, tools.time_limit);
  if (!res) {
    if (res.error().kind == CloudSttError::Kind::Upstream) {
      log::warn("[transcriber] ElevenLabs upstream error — skipping chunk");
      co_return std::optional<ChunkTranscript>{};
    }
    co_return fail(res.error().text());
  }
  CloudTranscript& t = *res;
  for (const auto& e : t.audio_events)
    log::info(fmt::format("[cloud-stt] audio event: {} at {:.1f}s-{:.1f}s", e.text, e.start, e.end));
  if (!t.speakers.empty()) log::debug(fmt::format("[cloud-stt] speakers: {}", t.speakers));
  for (const auto& e : t.entities)
    log::warn(fmt::format("[cloud-stt] entity detected: {} ({})", e.entity_type, e.text));
  ChunkTranscript c;
  c.text = std::move(t.text);
  c.details = TranscriptDetails{std::move(t.audio_events), std::move(t.entities), std::move(t.speakers),
                                std::move(t.words), std::move(t.subtitle_content)};
  co_return std::optional<ChunkTranscript>(std::move(c));
}

awaitable<ChunkOutcome> whisper_cpp_branch(asio::thread_pool& pool, const ChunkInputs& in, const EngineTools& tools) {
  const std::string model = in.model.find_first_of("/\\") != std::string::npos
                                ? in.model
                                : (fs::path(in.data_dir) / fmt::format("ggml-{}.bin", in.model)).string();
  std::vector<std::string> argv{in.engine_path, "-m", model, "-l", in.language, "--no-timestamps", "-np", in.wav_path};
  auto run = co_await run_tool(pool, std::move(argv), std::nullopt, tools.time_limit);
  if (!run) co_return fail(run.error());
  if (run->status != 0) {
    co_return fail(fmt::format("whisper.cpp failed (exit {}): {} (model: {})", exit_status_text(run->status),
                               lossy_trimmed(run->err), model));
  }
  ChunkTranscript c;
  c.text = lossy_trimmed(run->out);
  co_return std::optional<ChunkTranscript>(std::move(c));
}

awaitable<ChunkOutcome> faster_whisper_branch(asio::thread_pool& pool, const ChunkInputs& in,
                                              const EngineTools& tools) {
  const std::string device = in.force_cpu ? std::string("cpu") : in.compute_device;
  const std::optional<std::string> compute =
      in.use_float16 && device != "cpu" ? std::optional<std::string>("float16") : std::nullopt;
  {
    std::error_code ec;
    fs::create_directories(in.stt_dir, ec);
    if (ec) co_return fail(in.stt_dir + ": " + ec.message());
  }
  const std::string json_path = (fs::path(in.stt_dir) / (fs::path(in.wav_path).stem().string() + ".json")).string();
  // A result left by an earlier chunk must not stand in for this one.
  ::unlink(json_path.c_str());
  const auto env = env::child_environment(engine_env_extra(tools));
  auto attempt = [&](const std::string& dev, const std::optional<std::string>& ct) {
    std::vector<std::string> a{in.engine_path, "--model",      in.model,          "--device", dev,
                               "--language",   in.language,    "--output_format", "json",     "--word_timestamps",
                               "true",         "--output_dir", in.stt_dir};
    if (ct) {
      a.push_back("--compute_type");
      a.push_back(*ct);
    }
    a.push_back("--");
    a.push_back(in.wav_path);
    return run_tool(pool, std::move(a), env, tools.time_limit);
  };
  auto failure = [](const CapturedRun& r) {
    return fail(fmt::format("local STT failed (exit {}): {} {}", exit_status_text(r.status), lossy_trimmed(r.err),
                            lossy_trimmed(r.out)));
  };
  bool used_float16 = compute.has_value();
  bool used_cpu = false;
  auto first = co_await attempt(device, compute);
  if (!first) co_return fail(first.error());
  CapturedRun run = std::move(*first);
  if (run.status != 0) {
    if (device == "cpu" || text::utf8_lossy(run.err).find("CUBLAS_STATUS") == std::string::npos) co_return failure(run);
    log::warn("[transcriber] GPU cuBLAS failed (likely INT8 unsupported), retrying with float16 compute type");
    const std::optional<std::string> float16("float16");
    auto second = co_await attempt(device, float16);
    if (!second) co_return fail(second.error());
    run = std::move(*second);
    used_float16 = true;
    if (run.status != 0) {
      log::warn("[transcriber] GPU float16 also failed, falling back to CPU");
      const std::string cpu("cpu");
      const std::optional<std::string> no_compute;
      auto third = co_await attempt(cpu, no_compute);
      if (!third) co_return fail(third.error());
      run = std::move(*third);
      if (run.status != 0) co_return failure(run);
      used_float16 = false;
      used_cpu = true;
    }
  }
  if (auto err = lossy_trimmed(run.err); !err.empty()) log::debug("[transcriber] faster-whisper stderr: " + err);

  ChunkTranscript c;
  c.used_cpu_fallback = used_cpu;
  c.used_float16 = used_float16;
  auto file = co_await blocking(pool, [&] { return read_file_nofollow(json_path, kMaxEngineJsonBytes); });
  if (!file || !text::is_valid_utf8(*file)) {
    std::string joined;
    bool first_line = true;
    const std::string out = text::utf8_lossy(run.out);
    for (auto line : split_lines(out)) {
      if (skip_progress_line(line)) continue;
      if (!first_line) joined += ' ';
      joined += line;
      first_line = false;
    }
    c.text = std::string(text::trim(joined));
    co_return std::optional<ChunkTranscript>(std::move(c));
  }
  auto parsed = model::parse_json(*file);
  if (!parsed) {
    log::warn("[transcriber] failed to parse JSON output: " + parsed.error().message + ", treating as plain text");
    c.text = std::string(text::trim(*file));
    co_return std::optional<ChunkTranscript>(std::move(c));
  }
  auto fw = parse_faster_whisper_json(*parsed);
  c.text = std::move(fw.text);
  if (!fw.words.empty()) {
    c.details = TranscriptDetails{};
    c.details->words = std::move(fw.words);
  }
  co_return std::optional<ChunkTranscript>(std::move(c));
}

}  // namespace

awaitable<ChunkOutcome> transcribe_chunk(asio::thread_pool& pool, ChunkInputs in, EngineTools tools) {
  const std::string ffmpeg = tools.ffmpeg.empty() ? ffmpeg_path() : tools.ffmpeg;
  // Loudness gate: a quiet chunk runs no engine.
  std::vector<std::string> gate_argv{ffmpeg, "-i", in.wav_path, "-af", "volumedetect", "-f", "null", "/dev/null"};
  auto gate = co_await run_tool(pool, std::move(gate_argv), std::nullopt, tools.time_limit);
  if (!gate) co_return fail(gate.error());
  if (auto mean = parse_mean_volume(text::utf8_lossy(gate->err)); mean && *mean < in.silence_threshold)
    co_return std::optional<ChunkTranscript>{};

  ChunkOutcome outcome;
  if (in.backend == "elevenlabs") {
    auto o = co_await cloud_branch(pool, in, tools, ffmpeg);
    outcome = std::move(o);
  } else if (in.backend == "local-whisper-cpp") {
    auto o = co_await whisper_cpp_branch(pool, in, tools);
    outcome = std::move(o);
  } else {
    auto o = co_await faster_whisper_branch(pool, in, tools);
    outcome = std::move(o);
  }
  if (!outcome || !*outcome) co_return outcome;
  ChunkTranscript& c = **outcome;
  if (c.text.empty()) co_return std::optional<ChunkTranscript>{};

  std::vector<std::string> levels_argv{ffmpeg, "-i",   in.wav_path, "-af", "astats=metadata=1:reset=0",
                                       "-f",   "null", "/dev/null"};
  auto levels = co_await run_tool(pool, std::move(levels_argv), std::nullopt, tools.time_limit);
  if (levels) {
    const std::string err = text::utf8_lossy(levels->err);
    c.rms_db = parse_astats_value(err, "RMS level dB").value_or(-100.0f);
    c.peak_db = parse_astats_value(err, "Peak level dB").value_or(-100.0f);
    c.crest_factor = parse_astats_value(err, "Crest factor").value_or(1.0f);
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------
// The pieces of a cycle

std::string tail_words(std::string_view text, std::size_t n) {
  auto words = text::split_blanks(text);
  const std::size_t from = words.size() > n ? words.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

std::string remove_overlap(const std::optional<std::string>& previous_tail, const std::string& text) {
  if (!previous_tail || previous_tail->empty()) return text;
  auto p = text::split_blanks(*previous_tail);
  auto n = text::split_blanks(text);
  for (std::size_t k = p.size(); k >= 2; --k) {
    if (n.size() < k) continue;
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i)
      same = unicode::to_lower(p[p.size() - k + i]) == unicode::to_lower(n[i]);
    if (!same) continue;
    std::string out;
    for (std::size_t i = k; i < n.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += n[i];
    }
    return out;
  }
  return text;
}

EngineChoice choose_engine(const std::string& backend, const std::string& data_dir,
                           const std::string& startup_engine_path) {
  std::error_code ec;
  if (backend == "local") {
    const std::string xxl = (fs::path(data_dir) / "faster-whisper-xxl").string();
    if (fs::exists(fs::symlink_status(xxl, ec))) return {xxl, true};
    return {startup_engine_path, true};
  }
  if (backend == "local-whisper-cpp") {
    for (const std::string& c : {startup_engine_path, std::string("whisper-cli")}) {
      if (c.find("faster-whisper") != std::string::npos && c.find("whisper-cli") == std::string::npos) continue;
      if (fs::exists(fs::symlink_status(c, ec)) || c.find('/') == std::string::npos) return {c, true};
    }
    return {"whisper-cli", true};
  }
  return {startup_engine_path, false};
}

Status write_chunk_wav(const std::string& path, std::span<const float> samples, std::uint32_t sample_rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string header;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    header += static_cast<char>(v & 0xFF);
    header += static_cast<char>(v >> 8);
  };
  header += "RIFF";
  u32(36 + data_bytes);
  header += "WAVEfmt ";
  u32(16);
  u16(3);
  u16(1);
  u32(sample_rate);
  u32(4 * sample_rate);
  u16(4);
  u16(32);
  header += "data";
  u32(data_bytes);
  auto write_all = [&](const char* p, std::size_t n) -> bool {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  const bool ok = write_all(header.data(), header.size()) &&
                  write_all(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  const int err = errno;
  if (::close(fd) != 0 && ok) return fail(std::strerror(errno));
  if (!ok) return fail(std::strerror(err));
  return {};
}

std::int64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

db::NewTranscription transcription_row(const TranscriptSegment& s) {
  db::NewTranscription row;
  row.start_time = s.start_ms;
  row.end_time = s.end_ms;
  row.text = s.text;
  row.rms_db = s.rms_db;
  row.peak_db = s.peak_db;
  row.crest_factor = s.crest_factor;
  if (!s.details) return row;
  const TranscriptDetails& d = *s.details;
  if (d.speakers.size() == 1) row.speaker_id = d.speakers.front();
  auto number = [](double v) { return model::ojson(v); };
  if (!d.audio_events.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& e : d.audio_events) {
      model::ojson o = model::ojson::object();
      o["text"] = e.text;
      o["start"] = number(e.start);
      o["end"] = number(e.end);
      list.push_back(std::move(o));
    }
    row.audio_events_json = model::dump(list);
  }
  if (!d.entities.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& e : d.entities) {
      model::ojson o = model::ojson::object();
      o["text"] = e.text;
      o["entity_type"] = e.entity_type;
      o["start_char"] = e.start_char;
      o["end_char"] = e.end_char;
      list.push_back(std::move(o));
    }
    row.entities_json = model::dump(list);
  }
  row.subtitle_content = d.subtitle_content;
  if (!d.words.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& w : d.words) {
      model::ojson o = model::ojson::object();
      o["text"] = w.text;
      o["start"] = number(w.start);
      o["end"] = number(w.end);
      o["speaker_id"] = model::opt_json(w.speaker_id);
      list.push_back(std::move(o));
    }
    row.words_json = model::dump(list);
  }
  return row;
}

std::string normalise_audio_event(std::string_view text) {
  while (!text.empty() && (text.front() == '(' || text.front() == ')')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '(' || text.back() == ')')) text.remove_suffix(1);
  return unicode::to_lower(text);
}

void publish_cloud_results(const AppState& state, std::int64_t start_ms, std::int64_t end_ms,
                           const TranscriptDetails& details, const std::string& subtitle_format,
                           const AudioEventSwitches& switches, const AudioEventClipStarter& start_clip) {
  if (details.subtitle_content)
    publish_event(state, cloud_subtitle_chunk_event(*details.subtitle_content, subtitle_format, start_ms, end_ms));
  for (const auto& e : details.audio_events)
    publish_event(state, cloud_audio_event(e.text, start_ms + seconds_to_ms(e.start), start_ms + seconds_to_ms(e.end)));
  for (const auto& e : details.entities) publish_event(state, privacy_alert_event(e.entity_type, e.text, start_ms));
  for (const auto& e : details.audio_events) {
    const std::string name = normalise_audio_event(e.text);
    const bool on = (name == "applause" && switches.applause) || (name == "laughter" && switches.laughter) ||
                    (name == "cheering" && switches.cheering) || (name == "music" && switches.music);
    if (!on) continue;
    json meta = json::object();  // sorted keys
    meta["event_type"] = name;
    meta["start"] = std::isfinite(e.start) ? json(e.start) : json(nullptr);
    meta["end"] = std::isfinite(e.end) ? json(e.end) : json(nullptr);
    meta["source"] = "elevenlabs";
    const std::string label = name + " detected";
    if (start_clip)
      start_clip(label, meta);
    else
      log::info("[transcriber] audio-event clip requested (clip jobs not available)", {{"label", label}});
  }
}

// ---------------------------------------------------------------------------
// The task

namespace {

// The private scratch directory of one transcriber run, removed at its end.
class ScratchDir {
public:
  explicit ScratchDir(const std::string& temp_dir) {
    std::string base = temp_dir;
    if (base.empty()) base = env::get_nonempty("TMPDIR").value_or("/tmp");
    std::string tmpl = (fs::path(base) / "vantorel-stt-XXXXXX").string();
    if (::mkdtemp(tmpl.data()))  // mode 0700
      path_ = tmpl;
    else
      error_ = std::strerror(errno);
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

private:
  std::string path_;
  std::string error_;
};

model::TranscriberConfig default_settings(const std::string& startup_model) {
  model::TranscriberConfig c;
  c.enabled = true;
  c.chunk_seconds = 10;
  c.silence_threshold = -55.0;
  c.audio_source = "default";
  c.stt_backend = "local";
  c.language = "en";
  c.whisper_model = startup_model;
  c.compute_device = "auto";
  return c;
}

awaitable<model::TranscriberConfig> read_settings(AppState& state, const std::string& startup_model) {
  auto row = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_transcriber_config(conn); });
  if (!row || !*row) co_return default_settings(startup_model);
  model::TranscriberConfig c = std::move(**row);
  // chunk_seconds is an unsigned 32-bit count of seconds.
  c.chunk_seconds = std::clamp<std::int64_t>(c.chunk_seconds, 0, std::numeric_limits<std::uint32_t>::max());
  co_return c;
}

awaitable<bool> cloud_key_present(AppState& state, const std::string& backend) {
  const std::string name = fmt::format("stt_{}_key", backend);
  auto row = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_secret_row(conn, name); });
  if (!row || !*row) co_return false;
  auto plain = decrypt_secret(*state.secret_key, (*row)->first, (*row)->second);
  co_return plain && !plain->empty();
}

// Runs the engine's --help once; false when it cannot start or fails.
awaitable<bool> probe_engine(asio::thread_pool& pool, const std::string& engine, const EngineTools& tools) {
  ProcessOptions p;
  p.argv = {engine, "--help"};
  p.env = env::child_environment({{"GLIBC_TUNABLES", "glibc.rtld.execstack=2"}, {"CUDA_FORCE_PTX_JIT", "1"}});
  p.pipe_stdout = false;
  p.pipe_stderr = false;
  auto r = co_await blocking(pool, [&] { return run_capture(p, tools.time_limit); });
  co_return r && !r->timed_out && r->status == 0;
}

}  // namespace

awaitable<void> run_transcriber(std::string startup_model, std::string startup_engine_path,
                                std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                TranscriptSegmentHandler on_segment, TranscriberOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log::info(fmt::format("[transcriber] starting (model: {}, cli: {})", startup_model, startup_engine_path));
  {
    auto first = co_await read_settings(*state, startup_model);
    if (first.stt_backend == "local") {
      const bool ok = co_await probe_engine(state->pool, startup_engine_path, options.tools);
      if (!ok)
        log::warn("[transcriber] local STT binary not found at: " + startup_engine_path +
                  " — cloud backends still available");
    }
  }
  ScratchDir scratch(options.temp_dir);
  if (scratch.path().empty())
    log::warn("[transcriber] cannot create a private scratch directory: " + scratch.error() +
              "; chunks cannot be written");
  const std::string wav_path = scratch.path().empty() ? std::string() : scratch.path() + "/_whisper_chunk.wav";
  log::info("[transcriber] starting capture loop");

  bool active = false;
  std::optional<AudioCapture> capture;
  std::string capture_source;
  std::optional<std::string> previous_tail;
  std::string fingerprint;
  bool force_cpu = false;
  bool use_float16 = false;

  auto stop_capture = [&]() -> awaitable<void> {
    if (capture) {
      co_await stop_audio_capture(*capture);
      capture.reset();
    }
  };

  for (;;) {
    if (shutdown.borrow() || shutdown.is_closed()) break;
    // Settings, re-read every cycle.
    const model::TranscriberConfig cfg = co_await read_settings(*state, startup_model);
    const std::string model = cfg.whisper_model.empty() ? startup_model : cfg.whisper_model;
    const auto chunk_seconds = static_cast<std::uint32_t>(cfg.chunk_seconds);
    // The GPU fallbacks are tried again after any change of the engine settings.
    const std::string fp =
        fmt::format("{}|{}|{}|{}|{}", cfg.stt_backend, model, cfg.compute_device, cfg.language, chunk_seconds);
    if (fp != fingerprint) {
      if (force_cpu || use_float16) log::info("[transcriber] settings changed, re-enabling GPU attempts");
      force_cpu = use_float16 = false;
      fingerprint = fp;
    }
    // Engine choice.
    const EngineChoice engine = choose_engine(cfg.stt_backend, state->config->data_dir, startup_engine_path);
    // A keyed cloud backend needs its key.
    if (!engine.local && cfg.stt_backend != "elevenlabs") {
      const bool has_key = co_await cloud_key_present(*state, cfg.stt_backend);
      if (!has_key) {
        if (cfg.enabled)
          log::warn(
              fmt::format("[transcriber] cloud backend '{}' selected but no API key configured", cfg.stt_backend));
        const bool stop = co_await wait_or_shutdown(shutdown, options.blocked_pause);
        if (stop) break;
        continue;
      }
    }
    // The relay route needs the relay.
    const RelayCredentials relay = get_relay_credentials(*state);
    if (cfg.stt_backend == "elevenlabs" && (!relay.url || !relay.code || !relay.token)) {
      if (cfg.enabled) log::warn("[transcriber] elevenlabs backend requires relay connection — no relay configured");
      const bool stop = co_await wait_or_shutdown(shutdown, options.blocked_pause);
      if (stop) break;
      continue;
    }
    // Log each switch between enabled and disabled.
    if (cfg.enabled != active) {
      if (cfg.enabled)
        log::info(fmt::format("[transcriber] activated (backend={}, cli={}, model={})", cfg.stt_backend,
                              engine.engine_path, model));
      else
        log::info("[transcriber] deactivated");
      previous_tail.reset();
      active = cfg.enabled;
    }
    // Capture only while enabled and live.
    if (!cfg.enabled || !is_live(*state->clip_engine)) {
      if (capture) {
        log::info("[transcriber] stopping AudioCapture (not capturing)");
        co_await stop_capture();
        capture_source.clear();
      }
      const bool stop = co_await wait_or_shutdown(shutdown, options.idle_pause);
      if (stop) break;
      continue;
    }
    // One capture per source.
    if (capture && cfg.audio_source != capture_source) {
      log::info("[transcriber] audio source changed, restarting capture");
      co_await stop_capture();
    }
    if (!capture) {
      log::info("[transcriber] starting AudioCapture for source: " + cfg.audio_source);
      capture.emplace(start_audio_capture(ex, cfg.audio_source, options.capture));
      capture_source = cfg.audio_source;
    }
    // The pause between chunks.
    const std::uint32_t window_seconds = chunk_seconds + CHUNK_OVERLAP_SECONDS;
    {
      const bool stop = co_await wait_or_shutdown(shutdown, std::chrono::seconds(chunk_seconds));
      if (stop) break;
    }
    // The latest window of audio.
    const std::uint32_t rate = capture->sample_rate;
    const std::vector<float> samples = latest_samples(*capture, std::size_t{rate} * window_seconds);
    if (samples.empty()) continue;
    // The chunk file.
    if (wav_path.empty()) {
      log::warn("[transcriber] failed to write WAV: " + scratch.error());
      continue;
    }
    if (auto st = write_chunk_wav(wav_path, samples, rate); !st) {
      log::warn("[transcriber] failed to write WAV: " + st.error().message);
      continue;
    }
    // The chunk's times come from the audio it really holds.
    const double duration_s = static_cast<double>(samples.size()) / rate;
    const std::int64_t end = now_unix_ms();
    const std::int64_t start = end - static_cast<std::int64_t>(std::llround(duration_s * 1000.0));
    // Transcribe the chunk with the chosen backend.
    const std::string subtitle_format =
        cfg.stt_backend == "elevenlabs" && cfg.cloud_subtitle_format.empty() ? "srt" : cfg.cloud_subtitle_format;
    ChunkInputs in;
    in.wav_path = wav_path;
    in.engine_path = engine.engine_path;
    in.model = model;
    in.backend = cfg.stt_backend;
    in.language = cfg.language;
    in.compute_device = cfg.compute_device;
    in.data_dir = state->config->data_dir;
    in.relay_url = relay.url.value_or("");
    in.relay_code = relay.code.value_or("");
    in.relay_token = relay.token.value_or("");
    in.cloud = CloudSttOptions{cfg.cloud_keyterms,       cfg.cloud_entity_detection, subtitle_format,
                               cfg.cloud_num_speakers,   cfg.cloud_audio_events,     cfg.cloud_diarize,
                               cfg.cloud_word_timestamps};
    in.sample_rate = rate;
    in.silence_threshold = static_cast<float>(cfg.silence_threshold);
    in.duration_seconds = duration_s;
    in.force_cpu = force_cpu;
    in.use_float16 = use_float16;
    in.stt_dir = scratch.path();
    auto outcome = co_await transcribe_chunk(state->pool, std::move(in), options.tools);
    if (!outcome) {
      log::warn("[transcriber] chunk failed: " + outcome.error().message);
      continue;
    }
    if (!*outcome) continue;
    ChunkTranscript& chunk = **outcome;
    if (chunk.used_cpu_fallback) force_cpu = true;
    if (chunk.used_float16) use_float16 = true;
    // Overlap removal.
    std::string segment = remove_overlap(previous_tail, chunk.text);
    previous_tail = tail_words(segment, 6);
    if (segment.empty()) continue;
    log::debug(
        fmt::format("[transcriber] text: {} (rms={:.1f}dB crest={:.1f})", segment, chunk.rms_db, chunk.crest_factor));
    // Hand the segment to the clip triggers and the writer.
    TranscriptSegment seg{segment, start, end, chunk.rms_db, chunk.peak_db, chunk.crest_factor, chunk.details};
    if (on_segment) on_segment(seg);
    // Publish the segment on the event bus.
    if (!chunk.details) {
      publish_transcription(*state, segment, start, end, std::nullopt, {});
    } else {
      const TranscriptDetails& d = *chunk.details;
      std::vector<std::string> events;
      for (const auto& e : d.audio_events) events.push_back(e.text);
      publish_transcription(*state, segment, start, end,
                            d.speakers.empty() ? std::nullopt : std::optional<std::string>(d.speakers.front()), events);
      publish_cloud_results(*state, start, end, d, subtitle_format,
                            AudioEventSwitches{cfg.cloud_trigger_applause, cfg.cloud_trigger_laughter,
                                               cfg.cloud_trigger_cheering, cfg.cloud_trigger_music},
                            options.start_clip);
    }
  }
  co_await stop_capture();
}

}  // namespace vantorel
