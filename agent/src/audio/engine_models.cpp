/*
 * Lists the speech models on disk and brings new ones in by two routes: running the engine once on
 * silence so that it fetches a model itself, or downloading a whisper.cpp file over HTTP. Both
 * routes are coroutines with one shape: make a scratch folder on the pool, run an inner coroutine
 * whose early returns end only itself, then remove the folder on the pool and hand on the result.
 * A download also holds a claim on its target path, and the file gets its final name only after
 * its size and first bytes have been checked.
 */
#include "audio/engine_models.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "audio/engine_install.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/http_client.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/process.hpp"
#include "infra/scratch_dir.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kSupportedModels{
    "tiny",
    "tiny.en",
    "base",
    "base.en",
    "small",
    "small.en",
    "medium",
    "medium.en",
    "large",
    "large-v1",
    "large-v2",
    "large-v3",
    "large-v3-turbo",
    "turbo",
    "distil-large-v3",
    "distil-medium.en",
    "distil-small.en",
    "deepdml/faster-whisper-large-v3-turbo-ct2",
};

// The engine's output kept for the answer and the log; the rest is read and dropped.
constexpr std::size_t kEngineOutputLimit = std::size_t{16} << 20;

// The system's text after the runner's "failed to start <program>: ".
std::string start_failure_text(const Error& e) {
  // The last ": " is the cut, so a program path that holds ": " itself goes with the prefix:
  // "failed to start ffmpeg: Permission denied" gives "Permission denied". A message without the
  // separator is returned whole.
  const auto colon = e.message.rfind(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

// Whether the file begins as a whisper.cpp model does: the GGML magic
// 0x67676d6c written little-endian ("lmgg"), or "GGUF".
bool starts_with_model_magic(const std::string& path) {
  // A file that cannot be opened, or that holds fewer than four bytes, fails the read and counts
  // as no model.
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  if (!in.read(head, sizeof head)) return false;
  const std::string_view magic(head, sizeof head);
  return magic == "lmgg" || magic == "GGUF";
}

}  // namespace

std::span<const std::string_view> supported_stt_models() { return kSupportedModels; }

bool is_supported_stt_model(std::string_view name) {
  // The whole name has to match: "Large-V3" is accepted, while "large-v" is not.
  return std::any_of(kSupportedModels.begin(), kSupportedModels.end(),
                     [&](std::string_view m) { return text::iequals_ascii(m, name); });
}

SttModelList list_stt_models(const std::string& data_dir) {
  SttModelList out;
  std::error_code ec;
  // The error_code overloads keep the iterator from throwing. A folder that cannot be opened gives
  // no entries, and an error midway ends the loop with the names found so far kept.
  for (fs::directory_iterator it(fs::path(data_dir) / "_models", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().string());
    constexpr std::string_view kPrefix = "faster-whisper-";
    // The folder "faster-whisper-large-v3" is listed as "large-v3".
    if (name.starts_with(kPrefix)) out.downloaded.push_back(name.substr(kPrefix.size()));
  }
  ec.clear();
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().string());
    // Nine is the length of "ggml-" (5) plus ".bin" (4). The size test comes first so that the
    // subtraction below cannot wrap: "ggml-base.bin" has 13 bytes, and substr(5, 4) gives "base".
    if (name.size() < 9 || !name.starts_with("ggml-") || !name.ends_with(".bin")) continue;
    std::string model = name.substr(5, name.size() - 9);
    // Different file names can become the same text in the lossy conversion, so a name is added
    // only once.
    if (std::find(out.ggml_downloaded.begin(), out.ggml_downloaded.end(), model) == out.ggml_downloaded.end())
      out.ggml_downloaded.push_back(std::move(model));
  }
  std::sort(out.downloaded.begin(), out.downloaded.end());
  std::sort(out.ggml_downloaded.begin(), out.ggml_downloaded.end());
  return out;
}

awaitable<Status> prefetch_stt_model(AppState& state, const std::string& engine, const std::string& model,
                                     PrefetchLimits limits) {
  // A folder of our own for the test sound: nobody else can put a link
  // where ffmpeg writes, and two prefetches never share a file.
  auto made = co_await blocking(state.pool, [] { return ScratchDir::create("vantorel-prefetch-"); });
  if (!made) co_return fail(ErrorKind::Outside, "cannot make a folder for the test WAV: " + made.error().message);
  // Held in an optional so that the folder can be destroyed at a chosen moment on the pool. If an
  // exception skips that step, the optional's own destructor still runs.
  std::optional<ScratchDir> scratch(std::move(*made));
  const std::string wav = scratch->file("_vantorel_model_test.wav");

  // The lambda captures by reference and is itself a coroutine, so it has to stay a named local
  // that outlives its co_await. Its co_returns leave only the lambda, which is why the folder
  // removal below follows success and failure alike.
  auto run_both = [&]() -> awaitable<Status> {
    ProcessOptions sound;
    // One second of 16 kHz mono at two bytes a sample, about 32000 bytes of audio.
    sound.argv = {ffmpeg_path(), "-y", "-f",   "lavfi",     "-i", "anullsrc=r=16000:cl=mono",
                  "-t",          "1",  "-c:a", "pcm_s16le", wav};
    // Neither stream is piped, so a failed ffmpeg run is reported without any of its own text.
    sound.pipe_stdout = false;
    sound.pipe_stderr = false;
    auto made_sound = co_await run_program(std::move(sound), limits.test_sound);
    if (!made_sound) co_return fail(ErrorKind::Outside, "ffmpeg failed: " + start_failure_text(made_sound.error()));
    if (made_sound->timed_out || made_sound->status != 0)
      co_return fail(ErrorKind::Outside, "failed to generate test WAV");

    ProcessOptions run;
    // The "--" ends the options, so the WAV path is read as an input file and nothing else.
    run.argv = {engine, "--model", model, "--language", "en", "--output_format", "text", "--", wav};
    run.env = env::child_environment({{"GLIBC_TUNABLES", "glibc.rtld.execstack=2"}, {"CUDA_FORCE_PTX_JIT", "1"}});
    auto ran = co_await run_program(std::move(run), limits.engine, kEngineOutputLimit);
    if (!ran) co_return fail(ErrorKind::Outside, "CLI failed: " + start_failure_text(ran.error()));
    // Tested before the status, so a run stopped at the limit is reported as a timeout whatever
    // status it ended with.
    if (ran->timed_out)
      co_return fail(ErrorKind::Outside, fmt::format("model prefetch did not end within {} s and was stopped",
                                                     seconds_text(limits.engine)));
    const std::string out = text::utf8_lossy(ran->out);
    const std::string err = text::utf8_lossy(ran->err);
    if (ran->status != 0) co_return fail(ErrorKind::Outside, "model prefetch failed: " + err);
    log::info(
        fmt::format("[stt] model '{}' ready (stdout: {} bytes, stderr: {} bytes)", model, out.size(), err.size()));
    co_return Status{};
  };
  auto done = co_await run_both();
  co_await blocking(state.pool, [&] { scratch.reset(); });
  co_return done;
}

awaitable<Result<GgmlDownload>> download_ggml_model(AppState& state, const std::string& model) {
  // Copied once, so the target and the scratch folder stay in the same directory even if the
  // configuration changes while this coroutine is suspended.
  const std::string data_dir = current_config(state)->data_dir;
  const std::string file_name = "ggml-" + model + ".bin";
  const std::string target = (fs::path(data_dir) / file_name).string();
  auto present = [&] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0;
  };
  if (present()) co_return GgmlDownload{true};
  // The key is the normalized path, so two spellings of one directory, such as "/data/./m" and
  // "/data/m", compete for the same claim. The claim is a local of the coroutine and lasts until
  // after the rename and the cleanup.
  auto claim = WorkClaim::take("ggml " + fs::path(target).lexically_normal().string());
  if (!claim) co_return fail(ErrorKind::Conflict, "a download of " + file_name + " is already running");
  // Asked again under the claim: another download may have finished between the first look and the
  // take, and its file must not be fetched twice.
  if (present()) co_return GgmlDownload{true};

  std::string base = read_stt_setting(state, SttSetting::ggml_model_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + "/" + file_name;
  log::info("[stt] downloading ggml model: " + model + " from " + address_for_log(address));

  // The bytes go to a private folder beside the target: a download cut off
  // (or a crash) leaves no file named like a model.
  auto made = co_await blocking(state.pool, [&] { return ScratchDir::create(kModelWorkPrefix, data_dir); });
  if (!made) co_return fail(ErrorKind::Outside, "failed to write model: " + made.error().message);
  std::optional<ScratchDir> scratch(std::move(*made));
  // Same pattern as run_both: each early co_return ends only this lambda, so the scratch folder is
  // removed on every result.
  auto fetch = [&]() -> awaitable<Result<std::uintmax_t>> {
    const std::string part = scratch->file("model.bin");
    http::Request req;
    req.url = address;
    req.download_to = part;
    req.service = "download";
    auto got = co_await download_unless_shutdown(state, std::move(req));
    if (!got) co_return fail(ErrorKind::Outside, "download failed: " + got.error().message);
    if (!got->ok()) co_return fail(ErrorKind::Outside, "download failed: HTTP " + http::status_text(got->status));
    // Stays empty when the header is absent or not a decimal number. The size comparison is then
    // skipped, and the magic bytes alone decide.
    std::optional<std::uintmax_t> announced;
    if (auto length = got->header("content-length"))
      if (auto n = text::parse_decimal<std::uintmax_t>(text::trim(*length))) announced = *n;
    co_return co_await blocking(state.pool, [&]() -> Result<std::uintmax_t> {
      std::error_code ec;
      auto size = fs::file_size(part, ec);
      // On an error file_size returns the largest uintmax_t, so the size has to be set by hand.
      // With 0 the file still cannot get through: either the announced size differs or the header
      // check finds nothing to read.
      if (ec == std::errc::no_such_file_or_directory) {
        size = 0;  // an empty answer may leave no file at all
        ec.clear();
      }
      if (ec) return fail(ErrorKind::Outside, "failed to write model: " + ec.message());
      // Only a whole model file is kept: anything else (an error page
      // answered with 200, a body that came out another size than the
      // server announced) goes with the work folder, so a retry fetches
      // it again.
      if (announced && *announced != size)
        return fail(ErrorKind::Outside,
                    fmt::format("download failed: received {} bytes where the server announced {}; the model was "
                                "not kept",
                                size, *announced));
      // Catches what the size check lets through, such as an HTML page whose length matches its
      // own Content-Length.
      if (!starts_with_model_magic(part))
        return fail(ErrorKind::Outside,
                    "download failed: the answer is not a whisper.cpp model (no GGML or GGUF header); the model "
                    "was not kept");
      // The last step, after both checks. The scratch folder was made inside data_dir, so this is
      // normally a rename within one filesystem, and a reader sees either no model or the whole
      // one.
      fs::rename(part, target, ec);
      if (ec) return fail(ErrorKind::Outside, "failed to write model: " + ec.message());
      return size;
    });
  };
  auto size = co_await fetch();
  // After a success the model has already been moved out of the folder; after a failure the
  // partial file goes with it.
  co_await blocking(state.pool, [&] { scratch.reset(); });
  if (!size) co_return fail(size.error());
  // Whole-number division rounds down: 3145727 bytes are logged as 2 MB.
  log::info(fmt::format("[stt] ggml model '{}' downloaded ({} MB)", model, *size / 1048576));
  co_return GgmlDownload{false};
}

}  // namespace vantorel
