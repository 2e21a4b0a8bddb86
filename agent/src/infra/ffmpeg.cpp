/*
 * Finds the ffmpeg and ffprobe programs and works out which encoders ffmpeg can use here.
 * EncoderCheck::start spawns recall_or_probe at most once; that sends a stored answer when one is
 * readable for the program's stamp, and otherwise lists the encoders, tries the hardware ones and
 * sends the result. The answer travels through a shared Watch that is empty until then: support()
 * waits on it and drop_hardware() edits it. Unless an answer was given at construction, support()
 * keeps waiting until start() has been called.
 */
#include "infra/ffmpeg.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "infra/encoder_store.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/program_failure.hpp"
#include "infra/race_check.hpp"
#include "infra/spawn.hpp"

namespace vantorel {

namespace fs = std::filesystem;

// Reads the link Linux keeps to the running binary, so the result does not depend on the working
// directory. An empty result makes locate_tool skip both places near the executable.
std::string executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path().string();
}

std::string locate_tool(const std::string& program, const std::string& env_var) {
  std::error_code ec;
  if (auto v = env::get(env_var)) {
    // symlink_status looks at the link itself, so a link counts as present whatever it points to.
    // The test of ec must come after the call that sets it.
    if (!v->empty() && fs::symlink_status(*v, ec).type() != fs::file_type::not_found && !ec) {
      log::info(program + " resolved from " + env_var + ": " + *v);
      return *v;
    }
    log::warn(env_var + "=" + *v + " does not exist, trying other locations");
  }
  auto dir = executable_dir();
  if (!dir.empty()) {
    auto beside = fs::path(dir) / program;
    if (fs::exists(fs::symlink_status(beside, ec))) {
      log::info(program + " resolved next to exe: " + beside.string());
      return beside.string();
    }
    auto res = fs::path(dir) / "resources" / program;
    if (fs::exists(fs::symlink_status(res, ec))) {
      log::info(program + " resolved in resources dir: " + res.string());
      return res.string();
    }
  }
  log::debug(program + " not found next to exe, falling back to PATH");
  return program;
}

const std::string& ffmpeg_path() {
  // Resolved at the first call and then fixed, so a dotenv file that sets VANTOREL_FFMPEG has to
  // be merged before anything asks for this path.
  static const std::string path = locate_tool("ffmpeg", "VANTOREL_FFMPEG");
  return path;
}

const std::string& ffprobe_path() {
  static const std::string path = locate_tool("ffprobe", "VANTOREL_FFPROBE");
  return path;
}

namespace {

constexpr std::array<std::string_view, 9> kGpu = {"h264_nvenc", "hevc_nvenc", "av1_nvenc",  "h264_amf", "hevc_amf",
                                                  "av1_amf",    "h264_vaapi", "hevc_vaapi", "av1_vaapi"};

}  // namespace

bool is_hardware_encoder_name(std::string_view name) { return std::find(kGpu.begin(), kGpu.end(), name) != kGpu.end(); }

// Matches names as substrings of each line. The end is marked by pos = size + 1, so a last line
// without a line break is still scanned: for "a\nb" (size 3), pos goes 0, 2, 4. A hardware name
// found on two lines is added twice.
EncoderSupport parse_encoder_list(std::string_view output) {
  EncoderSupport s;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    auto line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    for (auto name : kGpu)
      if (line.find(name) != std::string_view::npos) s.gpu.emplace_back(name);
    if (line.find("libx265") != std::string_view::npos) s.libx265 = true;
    if (line.find("libsvtav1") != std::string_view::npos) s.libsvtav1 = true;
    if (line.find("libopus") != std::string_view::npos) s.libopus = true;
  }
  return s;
}

namespace {

std::string encoder_list_text(const EncoderSupport& s) {
  std::string gpu = "[";
  for (std::size_t i = 0; i < s.gpu.size(); ++i) {
    if (i) gpu += ", ";
    gpu += "\"" + s.gpu[i] + "\"";
  }
  return gpu + "]";
}

// The reference points into `o` or into the static in ffmpeg_path(), so `o` must outlive its use.
const std::string& probe_program(const EncoderProbeOptions& o) { return o.ffmpeg.empty() ? ffmpeg_path() : o.ffmpeg; }

}  // namespace

namespace {

// ffmpeg's list, or none when ffmpeg cannot run or does not answer in time.
awaitable<std::optional<EncoderSupport>> list_encoders(const EncoderProbeOptions& options) {
  ProcessOptions opts;
  opts.argv = {probe_program(options), "-encoders", "-hide_banner"};
  auto run = co_await run_program(std::move(opts), options.limit, std::size_t{1} << 20);
  if (!run) {
    log::warn("failed to probe ffmpeg encoders: " + run.error().message);
    co_return std::nullopt;
  }
  if (run->timed_out) {
    log::warn(fmt::format("failed to probe ffmpeg encoders: {} -encoders did not end within {}s, killed",
                          probe_program(options), seconds_text(options.limit)));
    co_return std::nullopt;
  }
  co_return parse_encoder_list(run->out);
}

}  // namespace

// Reports what ffmpeg lists, without trying any encoder. A failed run and an empty list look the
// same to the caller.
awaitable<EncoderSupport> probe_encoders(EncoderProbeOptions options) {
  auto listed = co_await list_encoders(options);
  co_return listed.value_or(EncoderSupport{});
}

awaitable<Status> try_encoder(const std::string& encoder, EncoderProbeOptions options) {
  ProcessOptions opts;
  // The generated source offers 25 frames (25 per second for 1 second), of which 5 are encoded,
  // and the null output discards them. No input or output file is needed.
  opts.argv = {probe_program(options),
               "-hide_banner",
               "-nostdin",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "color=c=black:s=256x256:r=25:d=1",
               "-frames:v",
               "5",
               "-c:v",
               encoder,
               "-f",
               "null",
               "-"};
  opts.pipe_stdout = false;
  auto run = co_await run_program(std::move(opts), options.limit, 64 * 1024);
  if (!run) co_return fail(ErrorKind::Unavailable, run.error().message);
  if (run->timed_out) co_return fail(ErrorKind::Unavailable, "no answer within " + seconds_text(options.limit) + "s");
  // Only a run that ended by itself gets kind Outside. find_usable_encoders treats that as a
  // verdict, while the Unavailable results above keep the answer from being stored.
  if (run->status != 0) co_return fail(ErrorKind::Outside, program_failure_reason(*run));
  co_return Status{};
}

namespace {

void log_detection(const EncoderSupport& s) {
  log::info(fmt::format("encoder detection: gpu={} libx265={} libsvtav1={} libopus={}", encoder_list_text(s), s.libx265,
                        s.libsvtav1, s.libopus));
}

// A default Found stands for a list that could not be read: no encoders, and nothing to store.
struct Found {
  EncoderSupport usable;
  bool settled = false;  // every run gave its verdict: worth keeping
};

// The listed encoders, the hardware ones tried side by side (each name once:
// at most the few names the scan knows).
awaitable<Found> find_usable_encoders(const EncoderProbeOptions& options) {
  auto listed = co_await list_encoders(options);
  if (!listed) co_return Found{};
  std::vector<std::string> names;
  for (const auto& name : listed->gpu)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // Starts from the whole list so that the software encoders pass through untried; the hardware
  // names are cleared and added back as they succeed.
  Found found{.usable = *listed, .settled = true};
  found.usable.gpu.clear();
  if (!names.empty()) {
    auto ex = co_await asio::this_coro::executor;
    check_race_executor(ex);
    using Try = decltype(asio::co_spawn(ex, try_encoder(names[0], options), asio::deferred));
    std::vector<Try> tries;
    tries.reserve(names.size());
    // Deferred, so nothing runs until the group is awaited. Each coroutine keeps a reference to
    // its string in `names`, which must stay unchanged until all have finished.
    for (const auto& name : names) tries.push_back(asio::co_spawn(ex, try_encoder(name, options), asio::deferred));
    auto [order, errors, verdicts] = co_await asio::experimental::make_parallel_group(std::move(tries))
                                         .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    // Errors and verdicts come in launch order, not completion order, so index i belongs to
    // names[i] and the listed order is kept.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (errors[i]) {
        log::warn(fmt::format("hardware encoder {} could not be tried: {}", names[i], exception_text(errors[i])));
        found.settled = false;
      } else if (verdicts[i]) {
        found.usable.gpu.push_back(names[i]);
      } else {
        log::info(fmt::format("hardware encoder {} is listed but cannot encode here: {}", names[i],
                              verdicts[i].error().message));
        // An encoder that fails its encode leaves the answer settled; one that times out does not,
        // since it might work at the next start.
        if (verdicts[i].error().kind != ErrorKind::Outside) found.settled = false;
      }
    }
  }
  log_detection(found.usable);
  co_return found;
}

using AnswerWatch = Watch<std::optional<EncoderSupport>>;

// Announces the answer kept for this very binary, else a probe's answer,
// which is then kept for the next start when every run gave its verdict
// (the waiters have it before it is written).
awaitable<void> recall_or_probe(std::shared_ptr<AnswerWatch> answer, asio::thread_pool& pool,
                                EncoderProbeOptions options) {
  const std::string& file = options.answer_file;
  // Stays empty without an answer file or a stamp for the program, and then nothing is stored at
  // the end.
  std::optional<ProgramStamp> stamp;
  if (!file.empty()) {
    const std::string program = probe_program(options);
    // File access runs on the pool. The lambda may capture locals by reference because this
    // coroutine is suspended until it returns.
    auto [seen, stored] = co_await blocking(pool, [&] {
      auto s = program_stamp(program);
      Result<EncoderSupport> r =
          s ? read_stored_encoders(file, *s) : Result<EncoderSupport>(fail(ErrorKind::NotFound, "no such ffmpeg"));
      return std::pair{std::move(s), std::move(r)};
    });
    stamp = std::move(seen);
    if (stored) {
      log::info(fmt::format("encoder answer for {} read from {}", stamp->path, file));
      log_detection(*stored);
      answer->send(std::move(*stored));
      co_return;
    }
    if (stamp && stored.error().kind != ErrorKind::NotFound)
      log::info(fmt::format("stored encoder answer in {} not used ({}): probing again", file, stored.error().message));
  }
  Found found = co_await find_usable_encoders(options);
  // Sends a copy, because found.usable is still needed for the file.
  answer->send(found.usable);
  if (stamp && found.settled) {
    auto kept = co_await blocking(pool, [&] { return store_encoders(file, *stamp, found.usable); });
    if (!kept) log::warn(fmt::format("could not keep the encoder answer in {}: {}", file, kept.error().message));
  }
}

}  // namespace

EncoderCheck::EncoderCheck(asio::any_io_executor ex)
    : ex_(ex), answer_(std::make_shared<Watch<std::optional<EncoderSupport>>>(ex, std::nullopt)) {}

// Setting started_ here turns start() into a no-op, so a probe cannot replace the given answer.
EncoderCheck::EncoderCheck(asio::any_io_executor ex, EncoderSupport known)
    : ex_(ex), answer_(std::make_shared<Watch<std::optional<EncoderSupport>>>(ex, std::move(known))), started_(true) {}

void EncoderCheck::start(asio::thread_pool& pool, EncoderProbeOptions options) {
  {
    // Test and set happen under one lock, so of two simultaneous callers only one spawns the
    // probe.
    std::lock_guard lk(m_);
    if (started_) return;
    started_ = true;
  }
  // The probe shares ownership of the Watch and may outlive this object, but `pool` is held by
  // reference and must live until the probe ends.
  spawn_detached(ex_, recall_or_probe(answer_, pool, std::move(options)), [answer = answer_](const std::string& error) {
    log::warn("encoder probe failed: " + error);
    // Releases those waiting in support() with an empty answer. An answer already sent, as when
    // storing it threw, is left alone.
    if (!answer->get()) answer->send(EncoderSupport{});
  });
}

awaitable<EncoderSupport> EncoderCheck::support() const {
  auto rx = answer_->subscribe();
  for (;;) {
    // Looks before waiting, so an answer that is already there returns at once.
    if (auto known = rx.borrow_and_update()) co_return *known;
    if (!co_await rx.changed()) co_return EncoderSupport{};
  }
}

bool EncoderCheck::drop_hardware() {
  // Held across read, change and send, so when several renders fail together only one call returns
  // true. Before an answer exists the call changes nothing.
  std::lock_guard lk(m_);
  auto now = answer_->get();
  if (!now || now->gpu.empty()) return false;
  now->gpu.clear();
  answer_->send(std::move(now));
  return true;
}

}  // namespace vantorel
