/*
 * Groups a stream's approved clips by time, words the question for the model and reads its reply,
 * and carries out a merge once asked. The grouping and text functions compute from their arguments
 * alone and rely on clips sorted by start. execute_merge works on files and the database in a
 * fixed order: cut to a staging name, flush, store row and final name in one transaction, then
 * retire the sources one by one. Up to the commit a failure gives the suggestion back; in the
 * source loop a failure costs just its own step.
 */
#include "library/merge.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clip/engine.hpp"
#include "clip/extract.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/sqlite.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "library/cloud.hpp"
#include "model/json.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

const std::string_view kMergeSystemPrompt =
    "You are a stream highlight editor. Given a cluster of nearby video clips from the same stream, suggest a "
    "combined title and brief reasoning for merging them into a single longer highlight. Respond in JSON with keys: "
    "\"title\" (string, concise highlight title) and \"reasoning\" (string, 1-2 sentences explaining why these clips "
    "should be merged).";

// Both halves of a finished merge are kept out: execute_merge gives its product the trigger
// "merge" and its sources the status "merged", so neither can enter a second cluster.
std::vector<model::Clip> mergeable_clips(const std::vector<model::Clip>& clips) {
  std::vector<model::Clip> out;
  for (const auto& c : clips) {
    if (c.ai_verdict != "approved") continue;
    if (c.trigger_type == "merge" || c.status == "merged") continue;
    out.push_back(c);
  }
  return out;
}

// With clips at 0-20, 45-60 and 95-110 s, the second joins (gap 25 s) and the third does not (gap
// 35 s): the result is one cluster of two, and the lone third clip is dropped.
std::vector<std::vector<model::Clip>> cluster_clips(const std::vector<model::Clip>& clips) {
  std::vector<std::vector<model::Clip>> clusters;
  std::vector<model::Clip> current;
  double latest_end = 0;
  // A run of one clip is discarded here. The clear after the move puts the vector back into a
  // known empty state for the next run.
  auto close = [&] {
    if (current.size() >= 2) clusters.push_back(std::move(current));
    current.clear();
  };
  for (const auto& c : clips) {
    if (current.empty()) {
      current.push_back(c);
      latest_end = c.end_seconds;
      continue;
    }
    const double gap = c.start_seconds - latest_end;
    const bool near = !(gap > kMergeGapSeconds);  // a NaN gap joins
    if (near && current.size() < kMaxClustersClips) {
      current.push_back(c);
      // The end must not move backwards: after 0-100 and 10-20 it stays 100, so a clip at 120 has
      // a gap of 20 s and still joins.
      latest_end = std::fmax(latest_end, c.end_seconds);
      continue;
    }
    // Reached by a clip too far away and also by a near one when the cluster is full; either way
    // that clip opens the next run. Six clips close together thus give a cluster of five and a
    // single that is dropped.
    close();
    current.push_back(c);
    latest_end = c.end_seconds;
  }
  close();
  return clusters;
}

// The cluster must not be empty, since front() is read unchecked. The start is not searched for:
// it is the smallest just because the clips come ordered by start.
std::pair<double, double> cluster_range(const std::vector<model::Clip>& cluster) {
  double end = cluster.front().end_seconds;
  for (const auto& c : cluster) end = std::fmax(end, c.end_seconds);
  return {cluster.front().start_seconds, end};
}

std::string clip_ids_text(const std::vector<model::Clip>& cluster) {
  std::string out = "[";
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(cluster[i].id);
  }
  return out + "]";
}

std::string merge_user_text(const std::vector<model::Clip>& cluster) {
  std::string out = "Here are the clips to consider merging:\n\n";
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const auto& c = cluster[i];
    out += fmt::format("Clip {} (ID {}): {:.1f}s - {:.1f}s, trigger: {}", i + 1, c.id, c.start_seconds, c.end_seconds,
                       c.trigger_type);
    if (c.label) out += ", label: \"" + *c.label + "\"";
    if (c.ai_title) out += ", ai_title: \"" + *c.ai_title + "\"";
    out += '\n';
  }
  std::string gaps;
  for (std::size_t i = 0; i + 1 < cluster.size(); ++i) {
    if (i) gaps += ", ";
    // Measured from the direct neighbour's end, so overlapping clips show a negative gap: 0-20
    // followed by 15-30 gives "-5.0s gap".
    gaps += fmt::format("{:.1f}s gap", cluster[i + 1].start_seconds - cluster[i].end_seconds);
  }
  out += "\nGaps between clips: " + gaps + "\n";
  const auto [start, end] = cluster_range(cluster);
  // The duration is that of the whole range with the gaps included: 0-20 and 45-60 give 60.0s, not
  // 35.0s.
  out += fmt::format("\nTotal merged duration would be: {:.1f}s\n", end - start);
  return out;
}

MergeAnswer read_merge_answer(std::string_view reply) {
  auto parsed = model::parse_json(text::strip_code_fences(reply));
  if (!parsed) return MergeAnswer{std::string(kDefaultMergeTitle), std::string(reply)};
  MergeAnswer a{std::string(kDefaultMergeTitle), ""};
  // Valid JSON that is not an object, such as a bare string or list, gives the default title and
  // an empty reasoning. Below, a missing key or one of another type leaves its default in the same
  // way.
  if (!parsed->is_object()) return a;
  if (auto it = parsed->find("title"); it != parsed->end() && it->is_string()) a.title = it->get<std::string>();
  if (auto it = parsed->find("reasoning"); it != parsed->end() && it->is_string()) a.reasoning = it->get<std::string>();
  return a;
}

namespace {

// "/a/clip.mp4" becomes "/a/clip_merged.mp4". A name without a dot, or whose only dot leads, gets
// the suffix at its end: ".clip" becomes ".clip_merged".
std::string merged_name(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  std::string renamed;
  if (dot == std::string::npos || dot == 0)
    renamed = name + "_merged";
  else
    renamed = name.substr(0, dot) + "_merged" + name.substr(dot);
  return text::utf8_lossy((p.parent_path() / renamed).string());
}

void publish_clip(AppState& state, const std::optional<model::Clip>& clip) {
  if (clip) publish_event(state, SseEvent{SseKind::ClipVerdictUpdate, model::serialize_clip(*clip)});
}

}  // namespace

// The job and the state pointer are taken by value, so the coroutine owns them across its
// suspensions whatever the caller does meanwhile.
awaitable<void> execute_merge(std::shared_ptr<AppState> state, MergeJob job) {
  const auto unix_s = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Two merges can fall into the same second; the row id appended before the final rename keeps
  // their finished names apart.
  const std::string name_start = job.clips_dir + "/clip_merge_" + std::to_string(unix_s);
  {
    std::error_code ec;
    fs::create_directories(job.clips_dir, ec);
  }
  // The cut goes to a partial name: the merged clip has no row until its file is complete.
  const std::string staging = partial_output_path(name_start + ".mp4");
  // Has to be awaited on both failure exits below. Removing through an error code keeps a staging
  // file that was never written from raising an exception.
  auto give_back = [&]() -> awaitable<void> {
    std::error_code ec;
    fs::remove(staging, ec);
    co_await with_shared_db(
        *state, [&](db::Db& conn) { (void)db::set_merge_suggestion_status(conn, job.suggestion_id, "pending"); });
  };
  auto cut = co_await extract_clip(state->clip_engine->tools, job.recording_path, staging, job.start, job.end);
  if (!cut) {
    log::error("Failed to extract merged clip", {{"suggestion_id", job.suggestion_id}, {"error", cut.error()}});
    co_await give_back();
    co_return;
  }
  // The data is flushed before a row can point at it, otherwise a power loss after the commit
  // could leave a listed clip with a short file. It runs on the pool because fsync can block for
  // long; its failure does not stop the merge.
  co_await blocking(state->pool, [&] {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  });

  // The row, its review columns and the file under its final name, all at once.
  nlohmann::json meta = {{"merged_from", job.source_ids}};
  auto stored = co_await with_shared_db(*state, [&](db::Db& conn) -> Result<model::Clip> {
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // The path starts out empty because the final name contains the id that this insert hands out.
    auto id = db::insert_clip(conn, job.stream_id, job.recording_path, "", job.start, job.end, "merge",
                              job.title.value_or("Merged clip"), model::dump(meta));
    if (!id) return fail(id.error());
    const std::string out = name_start + "_" + std::to_string(*id) + ".mp4";
    if (auto r = db::set_merged_clip_review(conn, *id, job.title, job.reasoning); !r) return fail(r.error());
    if (auto r = db::set_clip_path(conn, *id, out); !r) return fail(r.error());
    // The move comes last before the commit because a database rollback cannot undo it. Any
    // earlier failure returns with the file still at its staging name, where give_back finds it.
    if (::rename(staging.c_str(), out.c_str()) != 0)
      return fail(std::string("failed to move the merged clip into place: ") + std::strerror(errno));
    // If the commit fails, the file goes back to the staging name so that give_back can remove it
    // and no file without a row stays behind.
    if (auto c = tx->commit(); !c) {
      (void)::rename(out.c_str(), staging.c_str());
      return fail(c.error());
    }
    auto c = db::get_clip(conn, *id);
    if (!c) return fail(c.error());
    if (!*c) return fail("the merged clip is gone");
    return std::move(**c);
  });
  if (!stored) {
    log::error("Failed to store merged clip",
               {{"suggestion_id", job.suggestion_id}, {"error", stored.error().message}});
    co_await give_back();
    co_return;
  }
  publish_clip(*state, *stored);
  log::info("Merged clip extracted", {{"clip_id", stored->id}, {"path", stored->clip_path.value_or("")}});

  const auto relay = relay::access(*state);
  for (std::int64_t src : job.source_ids) {
    std::optional<model::Clip> clip;
    {
      // The returned copy was read before the status changed; the steps below take the old
      // cloud_url and clip_path from it. A source whose row is gone is skipped.
      clip = co_await with_shared_db(*state, [&](db::Db& conn) -> std::optional<model::Clip> {
        auto c = db::get_clip(conn, src);
        if (!c || !*c) return std::nullopt;
        (void)db::set_clip_status(conn, src, "merged");
        return **c;
      });
    }
    if (!clip) continue;
    // The relay call runs without the database lock.
    if (clip->cloud_url && relay) {
      auto gone = co_await delete_clip_from_cloud(state->pool, *relay, src);
      if (gone) {
        // The URL is cleared after the relay has confirmed the deletion. When that fails the row
        // keeps it, so the cloud copy is still known.
        co_await with_shared_db(*state, [&](db::Db& conn) { (void)db::clear_clip_cloud_url(conn, src); });
        log::info("Deleted cloud copy of merged source clip", {{"src_id", src}});
      } else {
        log::warn("failed to delete cloud copy of merged source clip",
                  {{"src_id", src}, {"error", gone.error().message}});
      }
    }
    auto after = co_await with_shared_db(*state, [&](db::Db& conn) -> std::optional<model::Clip> {
      if (clip->clip_path) {
        std::error_code ec;
        if (fs::exists(*clip->clip_path, ec)) {
          const std::string renamed = merged_name(*clip->clip_path);
          fs::rename(*clip->clip_path, renamed, ec);
          // The row takes the new path after a successful rename; if the rename fails it goes on
          // naming the file where it still lies.
          if (!ec) {
            (void)db::set_clip_path(conn, src, renamed);
            log::info("Renamed merged source clip", {{"src_id", src}, {"new", renamed}});
          }
        }
      }
      // Read again so that the published clip shows the status, path and cloud URL as they are
      // after the steps above.
      auto c = db::get_clip(conn, src);
      if (!c || !*c) return std::nullopt;
      return **c;
    });
    publish_clip(*state, after);
  }
}

}  // namespace vantorel::library
