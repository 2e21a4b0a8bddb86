/*
 * Picks the command for a backend, probes it, and transcribes one chunk through whisper.cpp or
 * faster-whisper. The whisper.cpp path is a single run whose standard output is the text. The
 * faster-whisper path clears any old result file, makes up to three attempts with changing device
 * and compute type, then reads the JSON file, with standard output as the fallback. Those attempts
 * share one environment, built from the inherited variables and the CUDA directories found on
 * disk.
 */
#include "audio/stt_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "audio/engine_output.hpp"
#include "audio/tool_run.hpp"
#include "common/text.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEngineJsonBytes = std::size_t{32} << 20;
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

std::string lossy_trimmed(std::string_view s) { return std::string(text::trim(text::utf8_lossy(s))); }

// Reads a regular file without following a link at its name; at most `limit` bytes.
Result<std::string> read_file_nofollow(const std::string& path, std::size_t limit) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
  // directories before it are still followed. O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so a file of exactly `limit` bytes passes, and the buffer can
    // exceed the limit by at most one read before the file is refused.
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
    // A directory that cannot be examined counts as absent, since this overload returns false on
    // an error.
    if (fs::exists(d, ec)) existing.push_back(d);
  }
  auto lib = engine_library_path(existing, env::get("LD_LIBRARY_PATH").value_or(""));
  if (!lib.empty()) extra["LD_LIBRARY_PATH"] = lib;
  return extra;
}

}  // namespace

std::string engine_library_path(const std::vector<std::string>& existing_cuda_dirs, std::string_view inherited) {
  std::string dirs = fmt::format("{}", fmt::join(existing_cuda_dirs, ":"));
  // Each side is joined only when it has content. A stray ":" would leave an empty entry, which
  // the dynamic loader takes as the current directory. "/a" and "/b" with "/c" inherited give
  // "/a:/b:/c".
  if (dirs.empty()) return std::string(inherited);
  if (inherited.empty()) return dirs;
  return dirs + ":" + std::string(inherited);
}

EngineChoice choose_engine(const std::string& backend, const std::string& data_dir,
                           const std::string& startup_engine_path) {
  std::error_code ec;
  if (backend == "local") {
    const std::string xxl = (fs::path(data_dir) / "faster-whisper-xxl").string();
    // symlink_status looks at the name itself, so a link counts as present even when its target is
    // gone. An engine in the data directory wins over the one found at startup.
    if (fs::exists(fs::symlink_status(xxl, ec))) return {xxl, true};
    return {startup_engine_path, true};
  }
  if (backend == "local-whisper-cpp") {
    for (const std::string& c : {startup_engine_path, std::string("whisper-cli")}) {
      // The startup path may belong to the other engine, which does not take whisper-cli's
      // arguments. "/opt/faster-whisper-xxl" is passed over, while
      // "/opt/faster-whisper/whisper-cli" is kept.
      if (c.find("faster-whisper") != std::string::npos && c.find("whisper-cli") == std::string::npos) continue;
      // A name without a slash is accepted without a check on disk, as it is left to be looked up
      // when the program is started.
      if (fs::exists(fs::symlink_status(c, ec)) || c.find('/') == std::string::npos) return {c, true};
    }
    return {"whisper-cli", true};
  }
  return {startup_engine_path, false};
}

awaitable<bool> probe_engine(const std::string& engine, const EngineTools& tools) {
  ProcessOptions p;
  p.argv = {engine, "--help"};
  p.env = env::child_environment({{"GLIBC_TUNABLES", "glibc.rtld.execstack=2"}, {"CUDA_FORCE_PTX_JIT", "1"}});
  // The output is read (and dropped past a few kilobytes), so a chatty
  // engine never blocks on a full pipe.
  auto r = co_await run_program(std::move(p), tools.probe_limit, kProbeOutputLimit);
  // Only the timeout is logged here; a failed start or a non-zero exit shows just as false.
  if (r && r->timed_out)
    log::warn(
        fmt::format("[transcriber] {} --help did not end within {}s, killed", engine, seconds_text(tools.probe_limit)));
  co_return r && !r->timed_out && r->status == 0;
}

awaitable<ChunkOutcome> transcribe_with_whisper_cpp(const ChunkInputs& in, const EngineTools& tools) {
  // A name with a slash or backslash is used as a path. Otherwise "base" becomes "ggml-base.bin"
  // in the data directory, the name under which download_ggml_model stores it.
  const std::string model = in.model.find_first_of("/\\") != std::string::npos
                                ? in.model
                                : (fs::path(in.data_dir) / fmt::format("ggml-{}.bin", in.model)).string();
  std::vector<std::string> argv{in.engine_path, "-m", model, "-l", in.language, "--no-timestamps", "-np", in.wav_path};
  auto run = co_await run_transcriber_tool(std::move(argv), std::nullopt, tools.time_limit);
  if (!run) co_return fail(run.error());
  if (run->status != 0) {
    co_return fail(fmt::format("whisper.cpp failed (exit {}): {} (model: {})", exit_status_text(run->status),
                               lossy_trimmed(run->err), model));
  }
  ChunkTranscript c;
  c.text = lossy_trimmed(run->out);
  co_return std::optional<ChunkTranscript>(std::move(c));
}

awaitable<ChunkOutcome> transcribe_with_faster_whisper(asio::thread_pool& pool, const ChunkInputs& in,
                                                       const EngineTools& tools) {
  // force_cpu overrides the configured device, and float16 is requested only when the device is
  // not the CPU.
  const std::string device = in.force_cpu ? std::string("cpu") : in.compute_device;
  const std::optional<std::string> compute =
      in.use_float16 && device != "cpu" ? std::optional<std::string>("float16") : std::nullopt;
  {
    std::error_code ec;
    fs::create_directories(in.stt_dir, ec);
    if (ec) co_return fail(in.stt_dir + ": " + ec.message());
  }
  // The result is expected under the WAV's stem: "chunk_7.wav" gives "chunk_7.json" in stt_dir.
  // The name therefore repeats whenever a WAV name does.
  const std::string json_path = (fs::path(in.stt_dir) / (fs::path(in.wav_path).stem().string() + ".json")).string();
  // A result left by an earlier chunk must not stand in for this one.
  ::unlink(json_path.c_str());
  const auto env = env::child_environment(engine_env_extra(tools));
  // Builds the arguments and returns the awaitable for the caller to await, so every attempt
  // differs only in device and compute type.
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
    return run_transcriber_tool(std::move(a), env, tools.time_limit);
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
    // Only a cuBLAS error on a device other than the CPU starts the retries; any other failure,
    // such as a bad model name, is reported at once.
    if (device == "cpu" || text::utf8_lossy(run.err).find("CUBLAS_STATUS") == std::string::npos) co_return failure(run);
    log::warn("[transcriber] GPU cuBLAS failed (likely INT8 unsupported), retrying with float16 compute type");
    const std::optional<std::string> float16("float16");
    auto second = co_await attempt(device, float16);
    // An error from the runner itself, as opposed to a non-zero exit, ends the chain without
    // trying the next device.
    if (!second) co_return fail(second.error());
    run = std::move(*second);
    used_float16 = true;
    // Any non-zero exit of the second attempt leads to the CPU; its error text is not examined
    // again.
    if (run.status != 0) {
      log::warn("[transcriber] GPU float16 also failed, falling back to CPU");
      const std::string cpu("cpu");
      const std::optional<std::string> no_compute;
      auto third = co_await attempt(cpu, no_compute);
      if (!third) co_return fail(third.error());
      run = std::move(*third);
      if (run.status != 0) co_return failure(run);
      // The flags describe the run that produced the text, so the float16 mark set for the second
      // attempt is taken back.
      used_float16 = false;
      used_cpu = true;
    }
  }
  if (auto err = lossy_trimmed(run.err); !err.empty()) log::debug("[transcriber] faster-whisper stderr: " + err);

  ChunkTranscript c;
  c.used_cpu_fallback = used_cpu;
  c.used_float16 = used_float16;
  auto file = co_await blocking(pool, [&] { return read_file_nofollow(json_path, kMaxEngineJsonBytes); });
  // A result that is missing, a link, over the size limit or not UTF-8 is no error: the text is
  // taken from the standard output of the last run.
  if (!file || !text::is_valid_utf8(*file)) {
    c.text = faster_whisper_plain_text(text::utf8_lossy(run.out));
    co_return std::optional<ChunkTranscript>(std::move(c));
  }
  auto parsed = model::parse_json(*file);
  // Only a syntax error leads here. Valid JSON of an unexpected shape goes on to
  // parse_faster_whisper_json and may give an empty text.
  if (!parsed) {
    log::warn("[transcriber] failed to parse JSON output: " + parsed.error().message + ", treating as plain text");
    c.text = std::string(text::trim(*file));
    co_return std::optional<ChunkTranscript>(std::move(c));
  }
  auto fw = parse_faster_whisper_json(*parsed);
  c.text = std::move(fw.text);
  // details stays unset when there are no words, so a caller can tell missing word timings from
  // present ones.
  if (!fw.words.empty()) {
    c.details = TranscriptDetails{};
    c.details->words = std::move(fw.words);
  }
  co_return std::optional<ChunkTranscript>(std::move(c));
}

}  // namespace vantorel
