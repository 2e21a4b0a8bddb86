#include "social/post_progress.hpp"

#include <deque>
#include <mutex>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/posts.hpp"

namespace vantorel::social {

namespace {
struct ProgressWrite {
  std::string status;
  double progress = 0;
  std::optional<std::string> platform_url;
  std::optional<std::string> error;
  std::optional<std::string> steps;  // set: a write of the platform steps instead of a state
};
}  // namespace

struct PostProgress::Impl {
  Impl(std::shared_ptr<AppState> s, std::int64_t id, std::string p)
      : state(std::move(s)), post_id(id), platform(std::move(p)), drained(state->executor) {}

  std::shared_ptr<AppState> state;
  std::int64_t post_id;
  std::string platform;

  std::mutex m;
  std::deque<ProgressWrite> writes;  // reported, not yet written
  bool writer_running = false;
  Signal drained;  // woken when the writer has emptied the queue
};

namespace {

// Writes the queued reports one by one, in order, each under its own hold of
// the shared connection; ends when the queue is empty.
awaitable<void> write_progress_reports(std::shared_ptr<PostProgress::Impl> impl) {
  for (;;) {
    ProgressWrite w;
    {
      std::lock_guard lk(impl->m);
      if (impl->writes.empty()) {
        impl->writer_running = false;
        break;
      }
      w = std::move(impl->writes.front());
      impl->writes.pop_front();
    }
    // A failed write is dropped: the event has gone out, and the run's next
    // write, at the latest its final one, brings the row up to date.
    (void)co_await with_shared_db(*impl->state, [&](db::Db& c) {
      if (w.steps) return db::write_post_steps(c, impl->post_id, *w.steps);
      return db::write_post_state(c, impl->post_id, w.status, w.error, w.progress, std::nullopt, w.platform_url);
    });
  }
  impl->drained.wake();
}

}  // namespace

PostProgress::PostProgress(std::shared_ptr<AppState> state, std::int64_t post_id, std::string platform)
    : impl_(std::make_shared<Impl>(std::move(state), post_id, std::move(platform))) {}

PostProgress::~PostProgress() = default;

std::int64_t PostProgress::post_id() const { return impl_->post_id; }
const std::string& PostProgress::platform() const { return impl_->platform; }

namespace {

void queue_progress_write(const std::shared_ptr<PostProgress::Impl>& impl, ProgressWrite w) {
  bool start = false;
  {
    std::lock_guard lk(impl->m);
    impl->writes.push_back(std::move(w));
    if (!impl->writer_running) impl->writer_running = start = true;
  }
  if (start) spawn_job(*impl->state, "post progress", write_progress_reports(impl));
}

}  // namespace

void PostProgress::report(std::string_view status, double progress, std::optional<std::string> platform_url,
                          std::optional<std::string> error) {
  publish_event(*impl_->state,
                social_post_progress_event(impl_->post_id, impl_->platform, progress, status, platform_url, error));
  queue_progress_write(
      impl_, ProgressWrite{std::string(status), progress, std::move(platform_url), std::move(error), std::nullopt});
}

void PostProgress::record_steps(const model::ojson& steps) {
  ProgressWrite w;
  w.steps = model::dump(steps);
  queue_progress_write(impl_, std::move(w));
}

awaitable<void> PostProgress::settle() {
  for (;;) {
    {
      std::lock_guard lk(impl_->m);
      if (impl_->writes.empty() && !impl_->writer_running) co_return;
    }
    if (!co_await impl_->drained.wait()) co_return;
  }
}

}  // namespace vantorel::social
