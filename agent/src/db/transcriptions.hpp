#pragma once
// Writing transcript segments into `transcriptions`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/sqlite.hpp"

namespace vantorel::db {

// One row of `transcriptions` as the transcription writer stores it; times
// in milliseconds since the Unix epoch. `confidence` is never written.
struct NewTranscription {
  std::optional<std::int64_t> stream_id;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::string text{};
  std::optional<float> rms_db;
  std::optional<float> peak_db;
  std::optional<float> crest_factor;
  std::optional<std::string> speaker_id;
  std::optional<std::string> audio_events_json;
  std::optional<std::string> entities_json;
  std::optional<std::string> subtitle_content;
  std::optional<std::string> words_json;
};

// Inserts `rows` in order in one transaction (BEGIN ... COMMIT) with the
// cached insert statement; on any failure nothing of the batch is stored.
Status insert_transcription_batch(Db& db, std::span<const NewTranscription> rows);

}  // namespace vantorel::db
