/*
 * Stores transcript segments through one compiled INSERT, rebound for each row between a single
 * begin and commit.
 */
#include "db/transcriptions.hpp"

namespace vantorel::db {

Status insert_transcription_batch(Db& db, std::span<const NewTranscription> rows) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto st = db.prepare_cached(
      "INSERT INTO transcriptions (stream_id, start_time, end_time, text, rms_db, peak_db, crest_factor, speaker_id, "
      "audio_events_json, entities_json, subtitle_content, words_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12)");
  if (!st) return fail(st.error());
  for (const auto& r : rows) {
    // The cached statement may still hold its last run, and SQLite refuses new bindings until it
    // is reset.
    st->reset();
    if (auto b = st->bind_all(r.stream_id, r.start_time, r.end_time, r.text, r.rms_db, r.peak_db, r.crest_factor,
                              r.speaker_id, r.audio_events_json, r.entities_json, r.subtitle_content, r.words_json);
        !b)
      return fail(b.error());
    if (auto done = st->run(); !done) return fail(done.error());
  }
  // Each early return above skips this commit; an empty `rows` just commits an empty transaction.
  return tx->commit();
}

}  // namespace vantorel::db
