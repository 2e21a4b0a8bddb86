#include "live/transcription_writer.hpp"

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/sqlite.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel {

awaitable<void> run_transcription_writer(Queue<db::NewTranscription>::Receiver rows, std::shared_ptr<AppState> state,
                                         TranscriptionWriterTiming timing) {
  std::vector<db::NewTranscription> buffer;
  // The oldest rows of the buffer that failed together, and how often. Rows
  // that arrive while they are retried join the next write but never share
  // their fate when they are given up.
  std::size_t failing_rows = 0;
  std::uint32_t failures = 0;
  auto write = [&]() -> awaitable<void> {
    if (buffer.empty()) co_return;
    auto st =
        co_await with_shared_db(*state, [&](db::Db& conn) { return db::insert_transcription_batch(conn, buffer); });
    if (st) {
      buffer.clear();
      failing_rows = 0;
      failures = 0;
      co_return;
    }
    if (failures == 0) failing_rows = buffer.size();
    ++failures;
    log::warn("failed to persist transcription batch: " + st.error().message,
              {{"rows", buffer.size()}, {"attempt", failures}});
    if (failures >= timing.max_attempts) {
      log::error("transcription batch given up", {{"rows", failing_rows}, {"attempts", failures}});
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(failing_rows));
      failing_rows = 0;
      failures = 0;
    }
  };
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    auto r = co_await (rows.recv() || sleep_for(next_tick - std::chrono::steady_clock::now()));
    if (r.index() == 0) {
      auto row = std::move(std::get<0>(r));
      if (!row) break;  // every sender is gone
      row->stream_id = state->current_stream_id.get();
      buffer.push_back(std::move(*row));
      continue;
    }
    next_tick += timing.period;
    co_await write();
  }
  // What arrived last is stored too.
  while (auto row = rows.try_recv()) {
    row->stream_id = state->current_stream_id.get();
    buffer.push_back(std::move(*row));
  }
  co_await write();
}

void on_transcript_segment(Queue<db::NewTranscription>::Sender& rows, ClipEngine& engine,
                           const TranscriptSegment& segment) {
  rows.try_send(transcription_row(segment));
  // The voice-keyword and vocal-spike clip triggers follow in the caller
  // (run_transcript_triggers), which holds the state their clip jobs need.
  (void)engine;
}

}  // namespace vantorel
