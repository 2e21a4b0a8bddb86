#include "infra/ffmpeg.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"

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

EncoderSupport probe_encoders() {
  ProcessOptions opts;
  opts.argv = {ffmpeg_path(), "-encoders", "-hide_banner"};
  auto run = run_capture(opts);
  if (!run) {
    log::warn("failed to probe ffmpeg encoders: " + run.error().message);
    return {};
  }
  if (run->status == 127 && run->out.empty()) {
    // posix_spawnp reports a missing program through the child's exit status.
    log::warn("failed to probe ffmpeg encoders: " + ffmpeg_path() + ": not found");
    return {};
  }
  auto s = parse_encoder_list(run->out);
  std::string gpu = "[";
  for (std::size_t i = 0; i < s.gpu.size(); ++i) {
    if (i) gpu += ", ";
    gpu += "\"" + s.gpu[i] + "\"";
  }
  gpu += "]";
  log::info(fmt::format("encoder detection: gpu={} libx265={} libsvtav1={} libopus={}", gpu, s.libx265, s.libsvtav1,
                        s.libopus));
  return s;
}

}  // namespace vantorel
