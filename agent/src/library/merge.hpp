#pragma once
// Merging runs of nearby clips into one longer highlight: the clusters of a
// stream's approved clips, the model's title and reasoning for each, and the
// merge itself (the cut of the whole range, the source clips retired).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"
#include "library/cloud.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::library {

inline constexpr double kMergeGapSeconds = 30.0;
inline constexpr std::size_t kMaxClustersClips = 5;
inline constexpr std::string_view kDefaultMergeTitle = "Merged Highlight";

// The clips that may take part: approved by the AI review, neither made by a
// merge nor retired by one. Order kept.
std::vector<model::Clip> mergeable_clips(const std::vector<model::Clip>& clips);

// Clusters of 2 to 5 clips, in one pass over clips ordered by start: a clip
// joins while its start lies at most 30 s after the latest end of the
// cluster so far (overlaps join) and the cluster has fewer than 5 clips.
std::vector<std::vector<model::Clip>> cluster_clips(const std::vector<model::Clip>& clips);

// The cluster's range: the first clip's start to the latest end.
std::pair<double, double> cluster_range(const std::vector<model::Clip>& cluster);

// "[12,15,17]"
std::string clip_ids_text(const std::vector<model::Clip>& cluster);

extern const std::string_view kMergeSystemPrompt;
std::string merge_user_text(const std::vector<model::Clip>& cluster);

struct MergeAnswer {
  std::string title;
  std::string reasoning;
};
// The model's reply: JSON (fences allowed) with "title" and "reasoning"
// strings; a reply that is not JSON keeps the default title and is the
// reasoning as a whole.
MergeAnswer read_merge_answer(std::string_view reply);

struct MergeJob {
  std::int64_t suggestion_id = 0;
  std::optional<std::int64_t> stream_id;
  std::string recording_path;
  std::vector<std::int64_t> source_ids;
  double start = 0;
  double end = 0;
  std::optional<std::string> title;
  std::optional<std::string> reasoning;
  std::string clips_dir;
};

// Cuts the merged range under a partial name, then stores the merged clip
// (trigger "merge", approved, label the title or "Merged clip", metadata
// {"merged_from":[...]}) together with its finished file
// "clip_merge_{unix}_{id}.mp4", so no half-made clip is ever listed or
// uploaded; then retires each source clip (status "merged", cloud copy
// deleted, file renamed "{stem}_merged.{ext}") and publishes
// "clip-verdict-update" for the merged clip and each source. A failed cut
// or store removes what it wrote and puts the suggestion back to "pending".
awaitable<void> execute_merge(std::shared_ptr<AppState> state, MergeJob job);

}  // namespace vantorel::library
