#pragma once
// A clip's subtitles: the SRT texts of the stream's transcription chunks
// re-timed into clip time and joined into one document, the subtitle file
// beside the clip, and the pass that adds that file to the clip as a soft
// subtitle track.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clip/media.hpp"
#include "infra/async.hpp"
#include "model/records.hpp"

namespace vantorel {
class AppState;
}  // namespace vantorel

namespace vantorel::library {

// "H:M:S,mmm" in milliseconds: exactly four parts split at ':' and ',',
// each a signed decimal; the last counts milliseconds as written. None for
// any other text or a value outside 64 bits.
std::optional<std::int64_t> parse_srt_timestamp(std::string_view text);

// "HH:MM:SS,mmm" of a time that is not negative (hours are not wrapped).
std::string format_srt_time(std::int64_t ms);

// The cues of the chunks, each moved by (chunk start - clip_start_ms): cues
// that end at or before the clip start are dropped, starts before it become
// 0, and the cues are numbered from 1 in chunk order. Blocks without a
// readable timing line or without text are skipped. None when no cue is left.
std::optional<std::string> merge_subtitle_chunks(const std::vector<model::SubtitleChunk>& chunks,
                                                 std::int64_t clip_start_ms);

// A clip's span in the time base of the transcriptions.
struct ClipSpanMs {
  std::int64_t rec_start_ms = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
ClipSpanMs clip_span_ms(std::int64_t rec_start_ms, double start_seconds, double end_seconds);

// The clip path with its extension replaced by "srt" (a name without a dot,
// or whose only dot leads, gets ".srt" appended).
std::string subtitle_path_for(std::string_view clip_path);

// The subtitle codec that the container named by the file's extension can
// carry: "mov_text" for mp4/mov/m4v, "srt" for mkv, "webvtt" for webm; none
// for a container that holds no text subtitles.
std::optional<std::string> subtitle_codec_for(std::string_view clip_path);

// Adds the SRT file to the clip file as one subtitle track (language "eng"),
// keeping every video and audio track and the container of the clip's
// extension, and replaces the clip file with the result. Failures are only
// logged; the clip file is then unchanged. Passes for the same clip file
// never overlap: a pass asked for while one runs waits for it.
awaitable<void> embed_subtitles(MediaTools tools, std::string clip_path, std::string srt_path);

// embed_subtitles as a detached job of the state.
void spawn_embed_subtitles(const AppState& state, MediaTools tools, std::string clip_path, std::string srt_path);

}  // namespace vantorel::library
