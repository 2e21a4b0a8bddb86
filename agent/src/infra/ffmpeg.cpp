#include "infra/ffmpeg.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/program_failure.hpp"
#include "infra/spawn.hpp"

namespace vantorel {

namespace fs = std::filesystem;

std::string executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path().string();
}

std::string locate_tool(const std::string& program, const std::string& env_var) {
  std::error_code ec;
  if (auto v = env::get(env_var)) {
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
  static const std::string path = locate_tool("ffmpeg", "VANTOREL_FFMPEG");
  return path;
}

const std::string& ffprobe_path() {
  static const std::string path = locate_tool("ffprobe", "VANTOREL_FFPROBE");
  return path;
}

EncoderSupport parse_encoder_list(std::string_view output) {
  static constexpr std::array<std::string_view, 9> kGpu = {"h264_nvenc", "hevc_nvenc", "av1_nvenc",
                                                           "h264_amf",   "hevc_amf",   "av1_amf",
                                                           "h264_vaapi", "hevc_vaapi", "av1_vaapi"};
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

const std::string& probe_program(const EncoderProbeOptions& o) { return o.ffmpeg.empty() ? ffmpeg_path() : o.ffmpeg; }

}  // namespace

awaitable<EncoderSupport> probe_encoders(EncoderProbeOptions options) {
  ProcessOptions opts;
  opts.argv = {probe_program(options), "-encoders", "-hide_banner"};
  auto run = co_await run_program(std::move(opts), options.limit, std::size_t{1} << 20);
  if (!run) {
    log::warn("failed to probe ffmpeg encoders: " + run.error().message);
    co_return EncoderSupport{};
  }
  if (run->timed_out) {
    log::warn(fmt::format("failed to probe ffmpeg encoders: {} -encoders did not end within {}s, killed",
                          probe_program(options), seconds_text(options.limit)));
    co_return EncoderSupport{};
  }
  co_return parse_encoder_list(run->out);
}

awaitable<Status> try_encoder(const std::string& encoder, EncoderProbeOptions options) {
  ProcessOptions opts;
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
  if (!run) co_return fail(ErrorKind::Outside, run.error().message);
  if (run->timed_out) co_return fail(ErrorKind::Outside, "no answer within " + seconds_text(options.limit) + "s");
  if (run->status != 0) co_return fail(ErrorKind::Outside, program_failure_reason(*run));
  co_return Status{};
}

namespace {

// The listed encoders, the hardware ones tried one after the other.
awaitable<EncoderSupport> find_usable_encoders(EncoderProbeOptions options) {
  EncoderSupport listed = co_await probe_encoders(options);
  EncoderSupport usable = listed;
  usable.gpu.clear();
  for (const auto& encoder : listed.gpu) {
    auto tried = co_await try_encoder(encoder, options);
    if (tried)
      usable.gpu.push_back(encoder);
    else
      log::info(
          fmt::format("hardware encoder {} is listed but cannot encode here: {}", encoder, tried.error().message));
  }
  log::info(fmt::format("encoder detection: gpu={} libx265={} libsvtav1={} libopus={}", encoder_list_text(usable),
                        usable.libx265, usable.libsvtav1, usable.libopus));
  co_return usable;
}

}  // namespace

EncoderCheck::EncoderCheck(asio::any_io_executor ex)
    : ex_(ex), answer_(std::make_shared<Watch<std::optional<EncoderSupport>>>(ex, std::nullopt)) {}

EncoderCheck::EncoderCheck(asio::any_io_executor ex, EncoderSupport known)
    : ex_(ex), answer_(std::make_shared<Watch<std::optional<EncoderSupport>>>(ex, std::move(known))), started_(true) {}

void EncoderCheck::start(EncoderProbeOptions options) {
  {
    std::lock_guard lk(m_);
    if (started_) return;
    started_ = true;
  }
  spawn_detached(
      ex_,
      [](std::shared_ptr<Watch<std::optional<EncoderSupport>>> answer, EncoderProbeOptions options) -> awaitable<void> {
        EncoderSupport found = co_await find_usable_encoders(std::move(options));
        answer->send(std::move(found));
      }(answer_, std::move(options)),
      [answer = answer_](const std::string& error) {
        log::warn("encoder probe failed: " + error);
        answer->send(EncoderSupport{});
      });
}

awaitable<EncoderSupport> EncoderCheck::support() const {
  auto rx = answer_->subscribe();
  for (;;) {
    if (auto known = rx.borrow_and_update()) co_return *known;
    if (!co_await rx.changed()) co_return EncoderSupport{};
  }
}

bool EncoderCheck::drop_hardware() {
  std::lock_guard lk(m_);
  auto now = answer_->get();
  if (!now || now->gpu.empty()) return false;
  now->gpu.clear();
  answer_->send(std::move(now));
  return true;
}

}  // namespace vantorel
