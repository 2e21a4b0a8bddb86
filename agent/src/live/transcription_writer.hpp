#pragma once
// The batch writer of transcriptions: the rows of transcript segments,
// stamped with the current stream, stored every two seconds.
#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/transcript_segment.hpp"
#include "db/transcriptions.hpp"
#include "infra/async.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

struct TranscriptionWriterTiming {
  std::chrono::milliseconds period{2000};
  // Writes of one batch before it is given up (each failure is logged).
  std::uint32_t max_attempts = 5;
};

// Receives the rows of transcript segments, stamps each with the current
// stream id on receipt and writes what has arrived every period in one
// transaction. A failed batch is kept and tried again with the next one, up
// to max_attempts writes; giving up drops that batch only, never the rows
// that arrived while it was retried. When the queue closes, what is buffered
// is written and the task ends.
awaitable<void> run_transcription_writer(Queue<db::NewTranscription>::Receiver rows, std::shared_ptr<AppState> state,
                                         TranscriptionWriterTiming timing = {});

// What the agent does with each transcript segment: queues its row for the
// transcription writer (a closed queue drops it silently). The clip engine's
// voice-keyword and vocal-spike triggers belong here too.
void on_transcript_segment(Queue<db::NewTranscription>::Sender& rows, ClipEngine& engine,
                           const TranscriptSegment& segment);

}  // namespace vantorel
