/*
 * Converts times and segments into the form the database stores: transcription_row copies the
 * measured values, then adds the cloud details, packing each non-empty list into one JSON array.
 */
#include "audio/transcript_segment.hpp"

#include <cmath>
#include <limits>

#include "model/json.hpp"

namespace vantorel {

std::int64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  // The bound is 2^63, the first double past the int64 range, and casting such a value would be
  // undefined. NaN is tested first because it fails both comparisons. In range the cast drops the
  // fraction: 0.0125 s gives 12.5, then 12.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

db::NewTranscription transcription_row(const TranscriptSegment& s) {
  db::NewTranscription row;
  row.start_time = s.start_ms;
  row.end_time = s.end_ms;
  row.text = s.text;
  row.rms_db = s.rms_db;
  row.peak_db = s.peak_db;
  row.crest_factor = s.crest_factor;
  // Without details the remaining columns keep the row's defaults.
  if (!s.details) return row;
  const TranscriptDetails& d = *s.details;
  // The row holds a single speaker, so a segment shared by two or more is stored without one
  // rather than credited to the first.
  if (d.speakers.size() == 1) row.speaker_id = d.speakers.front();
  auto number = [](double v) { return model::ojson(v); };
  if (!d.audio_events.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& e : d.audio_events) {
      model::ojson o = model::ojson::object();
      o["text"] = e.text;
      o["start"] = number(e.start);
      o["end"] = number(e.end);
      list.push_back(std::move(o));
    }
    row.audio_events_json = model::dump(list);
  }
  if (!d.entities.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& e : d.entities) {
      model::ojson o = model::ojson::object();
      o["text"] = e.text;
      o["entity_type"] = e.entity_type;
      o["start_char"] = e.start_char;
      o["end_char"] = e.end_char;
      list.push_back(std::move(o));
    }
    row.entities_json = model::dump(list);
  }
  row.subtitle_content = d.subtitle_content;
  if (!d.words.empty()) {
    model::ojson list = model::ojson::array();
    for (const auto& w : d.words) {
      model::ojson o = model::ojson::object();
      o["text"] = w.text;
      o["start"] = number(w.start);
      o["end"] = number(w.end);
      o["speaker_id"] = model::opt_json(w.speaker_id);
      list.push_back(std::move(o));
    }
    row.words_json = model::dump(list);
  }
  return row;
}

}  // namespace vantorel
