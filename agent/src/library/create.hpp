#pragma once
// Where every cut clip comes to rest, whoever asked for it (detectors, the
// AI, cloud audio events, the manual routes): the clips row, the file under
// its id-prefixed name, the SRT file from the stream's transcriptions and its
// embedding, "new-clip", and then the AI review queue (every trigger but
// "manual") or, for a manual clip, the cloud copy when cloud upload is on and
// the relay is paired.
#include <cstdint>
#include <optional>
#include <string>

#include "clip/extract.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "library/cloud.hpp"
#include "library/subtitles.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::library {

struct CreatedClip {
  std::int64_t id = 0;
  std::string clip_path;  // the final path: id-prefixed, or the cut's when the rename failed
  std::optional<std::string> subtitle_path{};
};

// Stores the cut. A cut still under its partial name (partial_path) is moved
// to the id-prefixed name in the transaction that writes its row. Fails when
// the row cannot be written or the cut cannot be moved into place (the
// file system's failure, of kind Outside): nothing is
// then announced or queued, and a partial cut is removed (a cut already at
// its name keeps it). Every later failure is logged and skips only what
// depends on it.
awaitable<Result<CreatedClip>> create_clip(AppState& state, const ExtractedClip& clip,
                                           const std::optional<std::string>& label);

// The SRT document of a clip's span from the stream's subtitle chunks.
struct SubtitleBuild {
  ClipSpanMs span;
  std::size_t chunks = 0;
  std::optional<std::string> srt{};  // none when no cue survived
};
Result<SubtitleBuild> build_clip_subtitles(db::Db& conn, std::int64_t stream_id, std::int64_t rec_start_ms,
                                           double start_seconds, double end_seconds);

// Writes `text` to `path` through a temporary file beside it, so that a
// failed write leaves any earlier file whole.
Status write_text_file(const std::string& path, std::string_view text);

// The SRT of the clip's current span written beside its current file, on
// `conn`; its path, or none when the span has no subtitles (subtitle_path is
// then cleared, since a file of an older span no longer belongs to it).
std::optional<std::string> rewrite_clip_subtitles(db::Db& conn, const model::Clip& clip);

// After a clip's file and span changed: writes the SRT of the new span
// beside the new file, stores its path (NULL when the span has no
// subtitles) and starts its embedding.
awaitable<void> rebuild_clip_subtitles(JobEnv env, model::Clip clip);

}  // namespace vantorel::library
