/*
 * Fetches the alignment model once and runs the external aligner to refine word times.
 * ensure_alignment_model takes a lock shared by everything on the same io_context, then lets
 * download_model fetch, check and rename the file; refine_with_aligner uses the model only if it
 * is already there and never starts a download. Both find the binary through find_aligner and the
 * model through alignment_model_path, so they agree on locations. Failures end as a warning in the
 * log, not as an error to the caller.
 */
#include "reels/aligner.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <system_error>

#include "audio/chunk_wav.hpp"
#include "clip/media.hpp"
#include "common/text.hpp"
#include "infra/atomic_file.hpp"
#include "infra/endpoints.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/http_client.hpp"
#include "infra/io_context_of.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "model/json.hpp"
#include "reels/render_job.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// One model download at a time on a runtime: the lock lives with the io_context.
class DownloadTurn : public asio::execution_context::service {
public:
  // asio looks a service up by this id; use_service creates the object on first use and returns
  // the same one afterwards, which is what makes the lock shared.
  static inline asio::execution_context::id id;
  explicit DownloadTurn(asio::io_context& io) : service(io), lock(io.get_executor()) {}
  AsyncMutex lock;

private:
  // The base class requires this override; the service starts no work of its own that would need
  // stopping.
  void shutdown() override {}
};

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Whether the aligner loads `model` and aligns one word over a second of silence.
Status check_model_loads(const std::string& aligner, const std::string& model, std::chrono::milliseconds limit) {
  // Blocks until the aligner ends or the limit passes, so it belongs on the blocking pool, where
  // download_model calls it.
  auto scratch = make_private_scratch_dir("vantorel-model-check-");
  if (!scratch) return fail(scratch.error());
  const std::string wav = scratch->file("silence.wav");
  // 16000 samples at 16000 Hz make one second, which matches the word "a" running from 0 to 1 in
  // the arguments below.
  if (auto written = write_chunk_wav(wav, std::vector<float>(16000, 0.0f), 16000); !written)
    return fail("cannot write the check audio: " + written.error().message);
  ProcessOptions opts;
  opts.argv = {aligner,   "--wav", wav,          "--words", R"([{"text":"a","start":0,"end":1}])",
               "--model", model,   "--language", "en"};
  auto run = run_capture(opts, limit);
  if (!run) return fail("failed to spawn vantorel-align: " + run.error().message);
  // The messages say "it" because download_model puts them in brackets after "downloaded file is
  // not a usable model".
  if (run->timed_out) return fail("the aligner did not finish with it");
  if (run->status != 0) {
    std::string err(text::trim(text::utf8_lossy(run->err)));
    // Prefers what the aligner wrote to its error stream; when that is blank, the exit status is
    // reported instead.
    return fail("vantorel-align cannot use it: " + (err.empty() ? exit_status_text(run->status) : err));
  }
  auto out = model::parse_json(text::utf8_lossy(run->out));
  // One word went in, so one element must come out. A zero exit status alone does not prove that
  // the model works.
  if (!out || !out->is_array() || out->size() != 1) return fail("vantorel-align gave no word for it");
  return {};
}

// The download of steps: the .part file, its length, its check, the rename.
awaitable<Status> download_model(asio::thread_pool& pool, const std::string& aligner, const std::string& model,
                                 std::chrono::milliseconds limit) {
  const fs::path target(model);
  // Swaps the extension, giving wav2vec2-base-960h-int8.part in the same directory, so the final
  // rename stays within one file system.
  const fs::path part = fs::path(target).replace_extension("part");
  // Uses its own error code so that a removal cannot overwrite ec, whose text is still needed for
  // the message. A file that is not there is no error.
  auto drop_part = [&] {
    std::error_code e;
    fs::remove(part, e);
  };
  std::error_code ec;
  co_await blocking(pool, [&] { fs::create_directories(target.parent_path(), ec); });
  if (ec) co_return fail("mkdir failed: " + error_text(ec));

  http::Client client(pool);
  http::Request req;
  req.url = alignment_model_url();
  req.download_to = part.string();
  req.service = "download";
  auto got = co_await client.send(std::move(req));
  if (!got) {
    // Removing a file can block, so it too goes to the pool instead of the event loop.
    co_await blocking(pool, drop_part);
    co_return fail("download failed: " + got.error().message);
  }
  // The rest is file work and a run of the aligner: on the blocking pool.
  co_return co_await blocking(pool, [&]() -> Status {
    if (!got->ok()) {
      drop_part();
      return fail("download HTTP " + http::status_text(got->status));
    }
    const auto size = fs::file_size(part, ec);
    if (ec) {
      drop_part();
      return fail("download read failed: " + error_text(ec));
    }
    // Compared only when the header is present and parses as a number; otherwise the load check
    // below has to catch a short file. With 1000 announced and 900 on disk, the result is
    // "download incomplete: 900 of 1000 bytes".
    if (auto announced = got->header("content-length")) {
      auto expected = text::parse_decimal<std::uintmax_t>(text::trim(*announced));
      if (expected && *expected != size) {
        drop_part();
        return fail(fmt::format("download incomplete: {} of {} bytes", size, *expected));
      }
    }
    if (auto loads = check_model_loads(aligner, part.string(), limit); !loads) {
      drop_part();
      return fail("downloaded file is not a usable model (" + loads.error().message + ")");
    }
    // Comes last, so the file gets the name that refine_with_aligner looks for only after the
    // length and load checks.
    if (auto committed = commit_file(part.string(), target.string()); !committed)
      return fail("rename failed: " + committed.error().message);
    return {};
  });
}

}  // namespace

AlignerSetup aligner_setup(const std::string& data_dir) {
  AlignerSetup s;
  s.data_dir = data_dir;
  s.exe_dir = executable_dir();
  return s;
}

std::string alignment_model_path(const std::string& data_dir) {
  return (fs::path(data_dir) / "_models" / kAlignmentModelFile).string();
}

std::string alignment_model_url() { return endpoint(Service::model_host) + kAlignmentModelSource; }

std::optional<std::string> find_aligner(const AlignerSetup& setup) {
  // An empty directory is skipped because the joined path would be relative and would search the
  // current working directory.
  if (!setup.exe_dir.empty()) {
    std::string beside = (fs::path(setup.exe_dir) / "vantorel-align").string();
    if (env::is_file(beside)) return beside;
  }
  std::string in_data = (fs::path(setup.data_dir) / "vantorel-align").string();
  if (env::is_file(in_data)) return in_data;
  return std::nullopt;
}

awaitable<void> ensure_alignment_model(asio::thread_pool& pool, const AlignerSetup& setup) {
  const std::string model = alignment_model_path(setup.data_dir);
  // Waits for a download already under way on the event loop, holding no thread.
  const auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = io_context_of(ex);
  // Without an io_context there is nowhere to keep the shared lock, so no download is tried.
  if (!io) co_return;
  auto& turn = asio::use_service<DownloadTurn>(*io);
  auto held = co_await turn.lock.lock();
  // Tested after the lock is taken: a second caller that waited through a successful download
  // finds the file and returns. If the first attempt failed, the second tries again.
  if (co_await blocking(pool, [&] { return env::is_file(model); })) co_return;
  // Without the aligner the model can be neither checked nor used: the
  // refinement says so itself.
  auto aligner = find_aligner(setup);
  if (!aligner) co_return;
  log::info("[auto-align] downloading CTC alignment model (one-time, ~95MB)...");
  // The limit bounds the aligner's trial run on the downloaded file, not the transfer.
  if (auto st = co_await download_model(pool, *aligner, model, setup.limit); !st)
    log::warn(fmt::format("[auto-align] CTC model download failed: {}, skipping refinement", st.error().message));
}

awaitable<std::optional<ojson>> refine_with_aligner(const AlignerSetup& setup, const std::string& wav,
                                                    const ojson& words, const std::string& language) {
  auto skipped = [](const std::string& why) {
    log::warn(fmt::format("[auto-align] CTC refinement skipped: {}", why));
    return std::optional<ojson>{};
  };
  auto aligner = find_aligner(setup);
  if (!aligner) co_return skipped("vantorel-align binary not found");
  const std::string model = alignment_model_path(setup.data_dir);
  if (!env::is_file(model)) co_return skipped("alignment model not downloaded yet");
  std::string words_text = model::dump(words);
  // The added 1 is the terminating zero: 131071 bytes of text still fit the 131072 limit, 131072
  // do not. The test precedes the launch so that the log gives the real reason.
  if (words_text.size() + 1 > kMaxArgumentBytes)
    co_return skipped(fmt::format("word list too long for one argument ({} bytes)", words_text.size()));

  ProcessOptions opts;
  opts.argv = {*aligner, "--wav", wav, "--words", std::move(words_text), "--model", model, "--language", language};
  auto run = co_await run_tool(std::move(opts), setup.limit);
  if (!run) {
    // A timeout is told apart from a failed launch, and the limit is logged in whole seconds,
    // 60000 ms as 60.
    if (run.error().kind == ToolError::Kind::timeout)
      co_return skipped(fmt::format("CTC alignment timed out ({}s)",
                                    std::chrono::duration_cast<std::chrono::seconds>(setup.limit).count()));
    co_return skipped("failed to spawn vantorel-align: " + run.error().message);
  }
  if (run->status != 0) co_return skipped("vantorel-align failed: " + text::utf8_lossy(run->err));
  auto parsed = model::parse_ordered_json(text::utf8_lossy(run->out));
  if (!parsed) co_return skipped("failed to parse output: " + parsed.error().message);
  if (!parsed->is_array()) co_return skipped("failed to parse output: not a JSON array");
  // Results correspond to the input words by position, so with 12 words sent and 11 returned the
  // whole result is dropped. Only the count is compared, not the contents of the elements.
  if (parsed->size() != words.size())
    co_return skipped(fmt::format("word count mismatch: whisper={}, ctc={}", words.size(), parsed->size()));
  log::info(fmt::format("[auto-align] CTC refined {} word timestamps", parsed->size()));
  co_return std::move(*parsed);
}

}  // namespace vantorel::reels
