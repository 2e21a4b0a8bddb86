/*
 * Produces the timed words of a reel, in seconds from the start of its clip. Words stored with the
 * reel's subtitle edits win; otherwise the clip's transcription rows, kept on an absolute
 * millisecond clock, are shifted, clipped to the clip's length and sorted. For a render, hidden
 * speakers are then filtered out. The remaining functions turn JSON values into words, filter
 * them, and write words back as JSON with bounded display times.
 */
#include "reels/transcript_words.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/text.hpp"
#include "clip/watcher.hpp"
#include "db/clips.hpp"
#include "db/reels.hpp"
#include "model/json.hpp"
#include "reels/reel_data.hpp"

namespace vantorel::reels {

namespace {

// Casting a double outside the int64 range is undefined, so the limits are tested first. The upper
// literal rounds to 2^63 as a double, hence >= rather than >. Fractions of a millisecond are cut
// towards zero.
std::int64_t saturating_ms(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

double number_or_zero(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::expected<std::vector<model::AlignedWord>, WordsError> reel_words(db::Db& db, const model::SocialReel& reel) {
  if (auto stored = load_reel_words(reel.subtitle_edits_json)) return std::move(*stored);
  auto clip = db::get_clip(db, reel.clip_id);
  if (!clip) return std::unexpected(WordsError{WordsError::Kind::database, clip.error().message});
  if (!*clip)
    return std::unexpected(
        WordsError{WordsError::Kind::no_clip, "clip " + std::to_string(reel.clip_id) + " not found"});
  return query_reel_transcriptions(db, **clip);
}

// A clip without a stream is no error here: the result has no words but still carries the
// speakers. Other failures are passed on.
std::expected<RenderWords, WordsError> render_words(db::Db& db, const model::SocialReel& reel) {
  RenderWords out;
  auto words = reel_words(db, reel);
  if (!words && words.error().kind != WordsError::Kind::no_stream) return std::unexpected(words.error());
  const auto entries = read_speaker_entries(reel.subtitle_edits_json);
  if (words) out.words = filter_hidden_speakers(std::move(*words), collect_hidden_speaker_ids(entries));
  out.speakers = collect_speaker_configs(entries);
  return out;
}

std::expected<std::vector<model::AlignedWord>, WordsError> query_reel_transcriptions(db::Db& db,
                                                                                     const model::Clip& clip) {
  if (!clip.stream_id) return std::unexpected(WordsError{WordsError::Kind::no_stream, "clip has no stream_id"});
  // When no recording start can be parsed, the clip's seconds are taken as counting from zero.
  const std::int64_t base = parse_recording_start(clip.recording_path).value_or(0);
  const std::int64_t from = saturating_add(base, saturating_ms(clip.start_seconds * 1000.0));
  const std::int64_t to = saturating_add(base, saturating_ms(clip.end_seconds * 1000.0));
  const double duration = clip.end_seconds - clip.start_seconds;
  const double limit = std::isnan(duration) ? 0.0 : duration;
  auto rows = db::list_reel_transcriptions(db, *clip.stream_id, from, to);
  if (!rows) return std::unexpected(WordsError{WordsError::Kind::database, rows.error().message});

  std::vector<model::AlignedWord> words;
  for (const auto& row : *rows) {
    // Seconds from clip start to row start, negative when the row began earlier. With an offset of
    // -3, a word at 2.5 to 3.5 lands at -0.5 to 0.5 and is kept as 0 to 0.5; one at 1 to 2 ends at
    // -1 and is dropped.
    const double offset = static_cast<double>(row.start_time - from) / 1000.0;
    // A row without word timings becomes a single word holding its whole text over the row's time
    // span.
    if (!row.words_json) {
      model::AlignedWord w;
      w.text = row.text;
      w.start = std::max(offset, 0.0);
      const double end = static_cast<double>(row.end_time - from) / 1000.0;
      w.end = std::isnan(end) ? limit : std::min(limit, end);
      w.speaker_id = row.speaker_id;
      words.push_back(std::move(w));
      continue;
    }
    auto parsed = model::parse_json(*row.words_json);
    // An unreadable row is skipped, so it costs its own words and not the whole query.
    if (!parsed || !parsed->is_array()) continue;
    for (const auto& el : *parsed) {
      const nlohmann::json obj = el.is_object() ? el : nlohmann::json::object();
      model::AlignedWord w;
      if (auto t = obj.find("text"); t != obj.end() && t->is_string()) w.text = t->get<std::string>();
      const double start = number_or_zero(obj, "start") + offset;
      const double end = number_or_zero(obj, "end") + offset;
      // Words that just touch an edge of the clip stay, and so do NaN times, since comparisons
      // with NaN are false; the next lines replace those.
      if (end < 0 || start > limit) continue;
      w.start = start > 0 ? start : 0.0;  // a NaN start counts as 0 too
      w.end = std::isnan(end) ? limit : std::min(end, limit);
      if (auto s = obj.find("speaker_id"); s != obj.end() && s->is_string()) w.speaker_id = s->get<std::string>();
      words.push_back(std::move(w));
    }
  }
  // Rows may overlap, so their words are merged by start; equal starts keep row order. No start is
  // NaN by now, which the comparison relies on.
  std::stable_sort(words.begin(), words.end(),
                   [](const model::AlignedWord& a, const model::AlignedWord& b) { return a.start < b.start; });
  return words;
}

namespace {

std::vector<model::AlignedWord> read_records(const std::vector<nlohmann::ordered_json>& values, bool speakers) {
  std::vector<model::AlignedWord> out;
  for (const auto& v : values) {
    auto w = parse_aligned_word(nlohmann::json(v));
    if (!w) continue;
    // An empty speaker id means no speaker, the reverse of build_timed_word_objects, which writes
    // a missing one as "".
    if (!speakers || (w->speaker_id && w->speaker_id->empty())) w->speaker_id.reset();
    out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace

std::vector<model::AlignedWord> collect_json_records(const std::vector<nlohmann::ordered_json>& values) {
  return read_records(values, true);
}

std::vector<model::AlignedWord> collect_json_records_without_speakers(
    const std::vector<nlohmann::ordered_json>& values) {
  return read_records(values, false);
}

// Drops only objects naming a non-empty speaker outside the set; values without a usable speaker
// id pass through unchanged, in order.
std::vector<nlohmann::ordered_json> find_speaker_id_entry(const std::vector<nlohmann::ordered_json>& values,
                                                          const std::set<std::string>& speakers) {
  std::vector<nlohmann::ordered_json> kept;
  for (const auto& v : values) {
    if (v.is_object()) {
      auto s = v.find("speaker_id");
      if (s != v.end() && s->is_string()) {
        const auto& id = s->get_ref<const std::string&>();
        if (!id.empty() && !speakers.contains(id)) continue;
      }
    }
    kept.push_back(v);
  }
  return kept;
}

// The pointers refer into the caller's vector, which must outlive them and not be resized
// meanwhile.
std::vector<const model::AlignedWord*> collect_nonblank_words(const std::vector<model::AlignedWord>& words) {
  std::vector<const model::AlignedWord*> out;
  for (const auto& w : words)
    if (!text::trim_unicode(w.text).empty()) out.push_back(&w);
  return out;
}

nlohmann::ordered_json build_timed_word_objects(const std::vector<const model::AlignedWord*>& words) {
  using ojson = nlohmann::ordered_json;
  // JSON has no NaN or infinity, so such times become null.
  auto number = [](double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); };
  ojson out = ojson::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const model::AlignedWord& w = *words[i];
    // A word ends at the earliest of its own end, 1.5 seconds after its start, and the next word's
    // start: 2.0 to 5.0 followed by a word at 3.0 ends at 3.0.
    double cap = w.start + 1.5;
    if (w.end < cap) cap = w.end;
    if (i + 1 < words.size()) {
      const double next = words[i + 1]->start;
      if (next < cap || std::isnan(cap)) cap = next;
    }
    // Keeps the length above zero: if the next word also starts at 2.0, this one ends at 2.1 and
    // overlaps it slightly.
    const double end = cap > w.start ? cap : w.start + 0.1;
    ojson o = ojson::object();
    o["text"] = std::string(text::trim_unicode(w.text));
    o["start"] = number(w.start);
    o["end"] = number(end);
    o["speaker_id"] = w.speaker_id.value_or("");
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vantorel::reels
