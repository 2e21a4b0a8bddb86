#pragma once
// The states of one publish run of a social post. Every state is one write of
// the post's row (db::write_post_state) and one "social-post-progress"
// event. A report goes out as its event at once and leaves its write to the
// run's writer, so an uploader never waits for the database; the writes land
// in the order of the reports. settle() waits until every report made so far
// is written: the publish task calls it before its final write, which so
// stays the row's last state of the run.
//
// The same writer stores the post's platform steps (record_steps): what the
// platform has identified so far (an upload session, a publish id), so that
// another attempt can ask the platform about it first. An uploader that must
// know them stored before a request goes out (one the platform may act on
// without the answer coming back) awaits settle() after recording them.
//
//   PostProgress progress(state_ptr, post_id, "tiktok");
//   progress.report("uploading", 2.0);
//   ...
//   co_await progress.settle();
//   ...the final write...
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/async.hpp"
#include "model/json.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::social {

class PostProgress {
public:
  PostProgress(std::shared_ptr<AppState> state, std::int64_t post_id, std::string platform);
  ~PostProgress();
  PostProgress(const PostProgress&) = delete;
  PostProgress& operator=(const PostProgress&) = delete;

  // Never fails and never waits. An absent URL keeps the stored one; an
  // absent error clears the stored one; the platform post id is never touched.
  void report(std::string_view status, double progress, std::optional<std::string> platform_url = std::nullopt,
              std::optional<std::string> error = std::nullopt);

  // Replaces the post's stored platform steps with `steps` (a JSON object),
  // in order with the reports; never fails and never waits.
  void record_steps(const model::ojson& steps);

  // Waits until every report made before the call is written (or dropped
  // after a failed write, which is not logged).
  awaitable<void> settle();

  std::int64_t post_id() const;
  const std::string& platform() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::social
