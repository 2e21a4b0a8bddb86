#include "reels/render_job.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "clip/engine.hpp"
#include "clip/media.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/clips.hpp"
#include "db/cloud_copies.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "db/settings.hpp"
#include "infra/async_race.hpp"
#include "infra/atomic_file.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/file_within.hpp"
#include "infra/job_limit.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"
#include "infra/utc_time.hpp"
#include "reels/cloud.hpp"
#include "reels/fonts.hpp"
#include "reels/mp4_file.hpp"
#include "reels/render_command.hpp"
#include "reels/transcript_words.hpp"

namespace vantorel::reels {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kStderrTail = 64 * 1024;

std::mutex g_failed_mutex;
std::set<std::string> g_failed_encoders;

// Marks a hardware encoder as failed; true the first time.
bool mark_encoder_failed(const std::string& codec) {
  std::lock_guard lk(g_failed_mutex);
  return g_failed_encoders.insert(codec).second;
}

awaitable<std::string> drain_tail(asio::posix::stream_descriptor& pipe, std::size_t keep) {
  std::string out;
  if (!pipe.is_open()) co_return out;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n) {
      out.append(buf, n);
      if (out.size() > 2 * keep) out.erase(0, out.size() - keep);
    }
    if (ec) break;
  }
  if (out.size() > keep) out.erase(0, out.size() - keep);
  co_return out;
}

awaitable<std::string> drain_pipes(ChildProcess& p) {
  auto [out, err] = co_await (drain_tail(p.stdout_pipe(), 0) && drain_tail(p.stderr_pipe(), kStderrTail));
  co_return err;
}

struct ProcessEnd {
  ExitStatus status = 0;
  std::string err;
  bool timed_out = false;
};

// Waits for the process to end (its pipes drained), killing it at the time
// limit. Every look at the process is made under the job's lock.
awaitable<ProcessEnd> wait_for_render(AppState& state, RenderJob& job, std::shared_ptr<ChildProcess> proc,
                                      std::chrono::milliseconds limit) {
  ProcessEnd end;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto raced = co_await (drain_pipes(*proc) || timer.async_wait(use_awaitable));
  if (raced.index() == 0) {
    end.err = std::move(std::get<0>(raced));
  } else {
    auto held = co_await job.m.lock();
    co_await blocking(state.pool, [&] { proc->kill_and_reap(); });
    end.timed_out = true;
  }
  for (;;) {
    {
      auto held = co_await job.m.lock();
      if (auto s = proc->try_wait()) {
        end.status = *s;
        break;
      }
    }
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return end;
}

// Hands a started process to the job unless a cancel came first; then it is
// killed and reaped, and false.
awaitable<bool> join_process(AppState& state, RenderJob& job, std::shared_ptr<ChildProcess> started) {
  bool cancelled;
  {
    auto held = co_await job.m.lock();
    cancelled = job.cancelled;
    if (!cancelled) job.process = started;
  }
  if (cancelled) co_await blocking(state.pool, [&] { started->kill_and_reap(); });
  co_return !cancelled;
}

awaitable<bool> job_cancelled(RenderJob& job) {
  auto held = co_await job.m.lock();
  co_return job.cancelled;
}

awaitable<void> release_claim(AppState& state, std::int64_t id, const std::shared_ptr<RenderJob>& job) {
  auto reg = co_await state.render_jobs->lock();
  auto it = reg->find(id);
  if (it != reg->end() && it->second == job) reg->erase(it);
}

awaitable<Status> update_reel(AppState& state, std::int64_t id, json edit) {
  co_return co_await with_shared_db(state, [&](db::Db& conn) { return db::update_social_reel(conn, id, edit); });
}

struct JobArgs {
  std::int64_t id = 0;
  std::shared_ptr<RenderJob> job;
  RenderInputs inputs;     // inputs.output_path is the partial file ffmpeg writes
  std::string final_path;  // the reel's file once the render is complete
  std::string encoder;
  double output_duration = 0;
  std::optional<ScratchDir> scratch;  // inputs.scratch_dir, removed when the job ends
  JobLimit::Slot slot;                // the render's place under the bound, held until the job ends
};

// Removes a file of the reels directories that no reel names any more.
awaitable<void> remove_reel_file(AppState& state, std::string path) {
  if (path.empty()) co_return;
  auto roots = co_await reel_file_roots(state);
  co_await blocking(state.pool, [&] { remove_file_inside(roots, path); });
}

// The outcome of a render that ffmpeg finished: the partial file checked and
// moved to the reel's name. An error text when that fails (the partial file
// is gone then).
awaitable<std::optional<std::string>> keep_rendered_file(AppState& state, const std::string& partial,
                                                         const std::string& final_path) {
  co_return co_await blocking(state.pool, [&]() -> std::optional<std::string> {
    if (!is_complete_mp4(partial)) {
      std::error_code ec;
      fs::remove(partial, ec);
      return std::string("ffmpeg ended without a complete file");
    }
    if (auto st = commit_file(partial, final_path); !st) {
      std::string why = st.error().message;
      if (why.find("No space left on device") != std::string::npos) return "the disk is full: " + why;
      return "could not keep the rendered file: " + why;
    }
    return std::nullopt;
  });
}

awaitable<void> run_reel_render_job(std::shared_ptr<AppState> sp, JobArgs a) {
  AppState& state = *sp;
  RenderJob& job = *a.job;
  bool cancelled = false;
  std::optional<std::string> error;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<ChildProcess> proc;
    {
      auto held = co_await job.m.lock();
      proc = job.process;
    }
    ProcessEnd end = co_await wait_for_render(state, job, proc, render_time_limit(a.output_duration));
    cancelled = co_await job_cancelled(job);
    if (cancelled) break;
    if (end.status == 0 && !end.timed_out) {
      error.reset();
      break;
    }
    if (end.timed_out) {
      error =
          fmt::format("render timed out after {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(render_time_limit(a.output_duration)).count());
      break;
    }
    error = render_failure_text(end.status, end.err);
    const std::string codec = reel_encoder_args(a.encoder).first;
    if (attempt > 0 || !is_hardware_encoder(codec)) break;
    // ffmpeg lists the hardware encoders it was built with, not those this
    // machine can run: fall back to the software encoder once, and for good.
    // One answer for every render: none of them tries a hardware encoder again.
    const bool first = mark_encoder_failed(codec);
    if (state.encoders->drop_hardware() || first)
      log::warn(
          fmt::format("[render] hardware encoder {} failed ({}); renders use libx264 from now on", codec, *error));
    a.encoder = "libx264";
    auto started = co_await render_reel(a.inputs, a.encoder);
    if (!started) {
      error = "failed to start ffmpeg: " + started.error().message;
      break;
    }
    if (!co_await join_process(state, job, std::move(started->process))) {
      cancelled = true;
      break;
    }
  }

  // Only a complete render reaches the reel's name; whatever else ffmpeg
  // wrote goes, and the reel keeps the file it had.
  const std::string& partial = a.inputs.output_path;
  const std::string& output = a.final_path;
  if (!cancelled && !error) error = co_await keep_rendered_file(state, partial, output);
  if (cancelled || error) {
    co_await blocking(state.pool, [&] {
      std::error_code ec;
      fs::remove(partial, ec);
    });
  }

  if (cancelled) {
    log::info(fmt::format("[render] reel {} was cancelled", a.id));
  } else if (error) {
    log::warn(fmt::format("[render] reel {} failed: {}", a.id, *error));
    json edit1 = json{{"render_status", "error"}, {"render_error", *error}};
    (void)co_await update_reel(state, a.id, std::move(edit1));
    publish_event(state, reel_render_complete_event(a.id, "error", std::nullopt, error));
  } else {
    // The new file replaces the reel's earlier one, which goes; a reel
    // deleted meanwhile keeps no file at all.
    std::optional<std::string> previous;
    bool live = false;
    json done = {{"render_status", "done"},
                 {"render_completed_at", rfc3339_utc(std::chrono::system_clock::now())},
                 {"output_path", output},
                 {"ready_for_render", false}};
    (void)co_await with_shared_db(state, [&](db::Db& conn) -> Status {
      auto reel = db::get_social_reel(conn, a.id);
      if (!reel) return fail(reel.error());
      if (!*reel) return {};
      live = true;
      previous = (*reel)->output_path;
      if (auto st = db::update_social_reel(conn, a.id, done); !st) return st;
      // A new render is wanted in the cloud, whatever the user emptied there before.
      return db::clear_reel_cloud_deletion(conn, a.id);
    });
    if (!live) {
      log::info(fmt::format("[render] reel {} was deleted while it rendered; its file is removed", a.id));
      co_await remove_reel_file(state, output);
    } else {
      log::info(fmt::format("[render] reel {} completed successfully", a.id));
      if (previous && *previous != output) co_await remove_reel_file(state, *previous);
      publish_event(state, reel_render_complete_event(a.id, "done", output, std::nullopt));
      if (auto relay = relay::access(state))
        spawn_job(state, "reel cloud upload", upload_reel_to_cloud(sp, std::move(*relay), output, a.id));
    }
  }
  // The claim goes last: until the outcome is written a new start is refused.
  co_await release_claim(state, a.id, a.job);
  a.scratch.reset();
}

// A render that found every render slot taken: it waits in its job for one,
// then starts ffmpeg and goes on as a render started at once does. The reel
// reads "rendering" meanwhile; a cancel ends the wait.
awaitable<void> run_queued_render(std::shared_ptr<AppState> sp, JobArgs a, std::shared_ptr<JobLimit> slots) {
  AppState& state = *sp;
  a.slot = co_await slots->acquire();
  if (co_await job_cancelled(*a.job)) {
    log::info(fmt::format("[render] reel {} was cancelled", a.id));
    co_await release_claim(state, a.id, a.job);
    co_return;
  }
  log::info(fmt::format("[render] reel {} got a render slot", a.id));
  auto started = co_await render_reel(a.inputs, a.encoder);
  if (!started) {
    const std::string text = "failed to start ffmpeg: " + started.error().message;
    log::warn(fmt::format("[render] reel {} failed: {}", a.id, text));
    json failed = json{{"render_status", "error"}, {"render_error", text}};
    (void)co_await update_reel(state, a.id, std::move(failed));
    publish_event(state, reel_render_complete_event(a.id, "error", std::nullopt, text));
    co_await release_claim(state, a.id, a.job);
    co_return;
  }
  if (!co_await join_process(state, *a.job, std::move(started->process))) {
    log::info(fmt::format("[render] reel {} was cancelled", a.id));
    co_await release_claim(state, a.id, a.job);
    co_return;
  }
  a.output_duration = started->plan.output_duration;
  co_await run_reel_render_job(std::move(sp), std::move(a));
}

// The render start after the claim: every failure here leaves the claim to
// the caller to release.
// A reel with a post being sent is not rendered again: its upload reads
// the file it started with, and the post describes that render.
Status check_not_publishing(db::Db& conn, std::int64_t reel_id) {
  auto sending = db::count_sending_posts(conn, reel_id);
  if (!sending) return fail(ErrorKind::Database, sending.error().message);
  if (*sending > 0) return fail(ErrorKind::Conflict, "the reel is being published");
  return {};
}

awaitable<Result<json>> start_claimed(std::shared_ptr<AppState> sp, model::SocialReel reel,
                                      std::shared_ptr<RenderJob> job) {
  AppState& state = *sp;
  const std::int64_t id = reel.id;

  // Load the reel's clip.
  model::Clip clip;
  {
    auto c = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_clip(conn, reel.clip_id); });
    if (!c) co_return fail(ErrorKind::Database, c.error().message);
    if (!*c) co_return fail(ErrorKind::NotFound, "parent clip not found");
    clip = std::move(**c);
  }
  // The clip's video file must exist.
  if (!clip.clip_path || clip.clip_path->empty()) co_return fail(ErrorKind::BadInput, "clip has no video file");
  std::error_code ec;
  if (!fs::exists(*clip.clip_path, ec)) co_return fail(ErrorKind::NotFound, "clip video file not found on disk");

  // The words the editor shows and the speakers, hidden speakers left out.
  auto shown = co_await with_shared_db(state, [&](db::Db& conn) { return render_words(conn, reel); });
  if (!shown) {
    if (shown.error().kind == WordsError::Kind::no_clip) co_return fail(ErrorKind::NotFound, "parent clip not found");
    co_return fail(ErrorKind::Database, shown.error().message);
  }
  std::vector<AlignedWord> words = std::move(shown->words);
  std::vector<SpeakerConfig> speakers = std::move(shown->speakers);

  // The clip's picture, measured once: a render never guesses it.
  auto media = co_await probe_clip_media(*clip.clip_path);
  if (!media) {
    log::warn(fmt::format("[render] reel {} not started: {}", id, media.error().message));
    co_return fail(ErrorKind::Outside, media.error().message);
  }

  // The output file. ffmpeg writes a partial file beside it, which becomes
  // the reel's file only once the render is complete.
  const std::shared_ptr<const Config> config = current_config(state);
  const std::string dir = reels_directory(config->data_dir, setting_text(*config, "reels_dir"));
  fs::create_directories(dir, ec);
  const auto now = std::chrono::system_clock::now();
  const std::string output = (fs::path(dir) / reel_output_name(id, now)).string();
  const std::string partial = partial_output_path(output);

  // The reel is rendering from here on; it keeps its earlier file until this one is complete.
  json rendering = {{"render_status", "rendering"},
                    {"render_error", nullptr},
                    {"render_started_at", rfc3339_utc(now)},
                    {"render_completed_at", nullptr}};
  // An upload of the reel holds its file open, but its post would be read
  // against a reel whose file and text are changing: no render while a post
  // of the reel is being sent. The check and the mark go together, under one
  // hold of the connection, so no publish slips in between.
  auto marked = co_await with_shared_db(state, [&](db::Db& conn) -> Status {
    if (auto free = check_not_publishing(conn, id); !free) return free;
    if (auto up = db::update_social_reel(conn, id, rendering); !up)
      return fail(ErrorKind::Database, up.error().message);
    return {};
  });
  if (!marked) co_return fail(marked.error());

  // The encoder override.
  std::optional<std::string> override = setting_text(*config, "render_encoding");
  if (override && (override->empty() || *override == "auto")) override.reset();

  // The subtitle font (also when the subtitles are off).
  const SubtitleStyle style = reel_subtitle_style(reel.subtitle_style_json);
  const std::string fonts_dir = (fs::path(config->data_dir) / "fonts").string();
  auto font = co_await ensure_subtitle_font(state.pool, style.font, fonts_dir);
  if (!font) log::warn(fmt::format("[render] could not download font '{}': {}", style.font, font.error().message));

  // Start ffmpeg in a private scratch directory.
  auto scratch = make_private_scratch_dir("vantorel-reel-");
  auto start_failed = [&](std::string message) -> awaitable<Error> {
    std::string text = "failed to start ffmpeg: " + message;
    json edit2 = json{{"render_status", "error"}, {"render_error", text}};
    (void)co_await update_reel(state, id, std::move(edit2));
    co_return Error{ErrorKind::Outside, std::move(text)};
  };
  if (!scratch) {
    auto e = co_await start_failed(scratch.error().message);
    co_return std::unexpected(e);
  }
  RenderInputs in;
  in.reel = reel;
  in.clip_path = *clip.clip_path;
  in.words = std::move(words);
  in.speakers = std::move(speakers);
  in.output_path = partial;
  // Only the automatic choice looks at the hardware encoders: a render with
  // a named encoder never waits for their probe.
  if (!override) in.available_encoders = (co_await state.encoders->support()).gpu;
  in.encoding_override = override;
  in.fonts_dir = fonts_dir;
  in.media = std::move(*media);
  in.scratch_dir = scratch->path();
  const std::string encoder = choose_encoder(in.available_encoders, override, failed_hardware_encoders());
  // Past the bound on renders at once, the render waits in its job for a slot.
  std::shared_ptr<JobLimit> slots = state.clip_engine ? state.clip_engine->tools.render_slots : nullptr;
  std::optional<JobLimit::Slot> slot;
  if (slots) {
    slot = slots->try_acquire();
    if (!slot) {
      log::info(fmt::format("[render] reel {} waits for a free render slot ({} running)", id, slots->running()));
      JobArgs queued;
      queued.id = id;
      queued.job = job;
      queued.inputs = std::move(in);
      queued.encoder = encoder;
      queued.final_path = output;
      queued.scratch = std::move(*scratch);
      spawn_job(state, "reel render", run_queued_render(sp, std::move(queued), slots));
      co_return json{{"ok", true}, {"render_status", "rendering"}, {"pid", nullptr}, {"queued", true}};
    }
  }
  auto started = co_await render_reel(in, encoder);
  if (!started) {
    auto e = co_await start_failed(started.error().message);
    co_return std::unexpected(e);
  }

  // The process joins the claim, unless a cancel came first.
  const int pid = started->process->pid();
  if (!co_await join_process(state, *job, std::move(started->process))) {
    co_await blocking(state.pool, [&] {
      std::error_code gone;
      fs::remove(partial, gone);
    });
    json edit3 = json{{"render_status", "cancelled"}, {"render_error", nullptr}};
    (void)co_await update_reel(state, id, std::move(edit3));
    co_return json{{"ok", true}, {"render_status", "cancelled"}, {"pid", nullptr}};
  }

  // Hand the running process to the job that waits for it.
  JobArgs args;
  args.id = id;
  args.job = job;
  args.output_duration = started->plan.output_duration;
  args.inputs = std::move(in);
  args.encoder = encoder;
  args.final_path = output;
  args.scratch = std::move(*scratch);
  if (slot) args.slot = std::move(*slot);
  spawn_job(state, "reel render", run_reel_render_job(sp, std::move(args)));
  co_return json{{"ok", true}, {"render_status", "rendering"}, {"pid", pid > 0 ? json(pid) : json(nullptr)}};
}

}  // namespace

Result<ScratchDir> make_private_scratch_dir(std::string_view prefix) {
  return with_context(ScratchDir::create(prefix), "failed to create a scratch directory");
}

std::set<std::string> failed_hardware_encoders() {
  std::lock_guard lk(g_failed_mutex);
  return g_failed_encoders;
}

std::string reel_output_name(std::int64_t reel_id, std::chrono::system_clock::time_point t) {
  return fmt::format("reel_{}_{}.mp4", reel_id, utc_strftime(std::chrono::system_clock::to_time_t(t), "%Y%m%d_%H%M%S"));
}

std::string reels_directory(const std::string& data_dir, const std::optional<std::string>& setting) {
  if (setting && !setting->empty()) return *setting;
  return (fs::path(data_dir) / "reels").string();
}

bool is_reel_output_name(std::string_view name, std::int64_t reel_id) {
  const std::string prefix = fmt::format("reel_{}_", reel_id);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() < 15 || rest[8] != '_') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (rest[i] < '0' || rest[i] > '9')) return false;
  rest.remove_prefix(15);
  return rest == ".mp4" || rest == ".mp4.ass";
}

std::size_t remove_reel_files(const std::vector<std::string>& roots, std::int64_t reel_id) {
  std::size_t removed = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_reel_output_name(it->path().filename().string(), reel_id)) continue;
      if (remove_file_inside({root}, it->path().string())) ++removed;
    }
  }
  return removed;
}

awaitable<std::vector<std::string>> reel_file_roots(AppState& state) {
  const std::shared_ptr<const Config> config = current_config(state);
  std::vector<std::string> roots{reels_directory(config->data_dir, std::nullopt)};
  if (auto set = setting_text(*config, "reels_dir"); set && !set->empty()) roots.push_back(*set);
  co_return roots;
}

std::optional<std::string> reel_output_fault(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "the rendered file is missing";
  if (!S_ISREG(st.st_mode)) return "the rendered file is not a regular file";
  if (!is_complete_mp4(path)) return "the rendered file is incomplete";
  return std::nullopt;
}

awaitable<void> check_reel_outputs(std::shared_ptr<AppState> sp) {
  AppState& state = *sp;
  auto outputs = co_await with_shared_db(state, [](db::Db& conn) { return db::list_reel_outputs(conn); });
  if (!outputs) {
    log::warn(fmt::format("[render] could not list the rendered reels: {}", outputs.error().message));
    co_return;
  }
  if (outputs->empty()) co_return;
  struct Fault {
    db::ReelOutput reel;
    std::string why;
  };
  auto roots = co_await reel_file_roots(state);
  std::vector<Fault> faults = co_await blocking(state.pool, [&] {
    std::vector<Fault> found;
    for (auto& o : *outputs)
      if (auto why = reel_output_fault(o.output_path)) found.push_back({std::move(o), std::move(*why)});
    return found;
  });
  for (const auto& f : faults) {
    auto changed = co_await with_shared_db(
        state, [&](db::Db& conn) { return db::forget_reel_output(conn, f.reel.id, f.reel.output_path, f.why); });
    if (!changed || *changed == 0) continue;
    log::warn(
        fmt::format("[render] reel {}: {} ({}); the reel no longer names it", f.reel.id, f.why, f.reel.output_path));
    // A half-written file of ours is of no use to anyone.
    co_await blocking(state.pool, [&] { remove_file_inside(roots, f.reel.output_path); });
  }
}

awaitable<Result<json>> start_reel_render(std::shared_ptr<AppState> sp, std::int64_t id) {
  AppState& state = *sp;
  auto job = std::make_shared<RenderJob>(state.executor);
  auto read_reel = [&]() -> awaitable<Result<model::SocialReel>> {
    auto r = co_await with_shared_db(state, [&](db::Db& conn) { return db::get_social_reel(conn, id); });
    if (!r) co_return fail(ErrorKind::Database, r.error().message);
    if (!*r) co_return fail(ErrorKind::Database, "Query returned no rows");
    co_return std::move(**r);
  };
  auto first = co_await read_reel();
  if (!first) co_return fail(first.error());
  // Refused at once; checked again as the render is marked (start_claimed).
  if (auto free = co_await with_shared_db(state, [&](db::Db& conn) { return check_not_publishing(conn, id); }); !free)
    co_return fail(free.error());
  model::SocialReel reel = std::move(*first);
  // The claim: one render per reel, taken atomically with the check. The
  // database is not held meanwhile, so a render that ended between the read
  // and the claim may have changed the row: a "rendering" status is read
  // again under the claim before it counts as interrupted.
  {
    auto reg = co_await state.render_jobs->lock();
    if (reg->contains(id)) co_return fail(ErrorKind::BadInput, "render already in progress");
    (*reg)[id] = job;
  }
  if (reel.render_status == "rendering") {
    auto again = co_await read_reel();
    if (!again) {
      co_await release_claim(state, id, job);
      co_return fail(again.error());
    }
    reel = std::move(*again);
  }
  if (reel.render_status == "rendering") {
    log::warn(fmt::format("[render] reel {} was stuck in 'rendering' with no live process, resetting", id));
    json reset = json{{"render_status", "error"}, {"render_error", "previous render was interrupted"}};
    (void)co_await update_reel(state, id, std::move(reset));
  }
  auto result = co_await start_claimed(sp, std::move(reel), job);
  if (!result || (*result)["render_status"] != "rendering") co_await release_claim(state, id, job);
  co_return result;
}

awaitable<Status> cancel_reel_render(std::shared_ptr<AppState> sp, std::int64_t id) {
  AppState& state = *sp;
  {
    auto reg = co_await state.render_jobs->lock();
    auto it = reg->find(id);
    if (it != reg->end()) {
      std::shared_ptr<RenderJob> job = it->second;
      reg->erase(it);
      auto held = co_await job->m.lock();
      job->cancelled = true;
      if (job->process) co_await blocking(state.pool, [&] { job->process->kill_and_reap(); });
      log::info(fmt::format("[render] cancelled reel {}", id));
    }
  }
  json edit4 = json{{"render_status", "cancelled"}, {"render_error", nullptr}};
  co_return co_await update_reel(state, id, std::move(edit4));
}

}  // namespace vantorel::reels
