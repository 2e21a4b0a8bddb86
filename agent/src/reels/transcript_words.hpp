#pragma once
// The spoken words of a clip, read from the stored transcriptions of its
// stream: the words of a reel that has no word list of its own. Beside it the
// small rules for word lists kept as JSON: reading them back, the speaker
// filter, and the stored form of transcribed words.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "model/records.hpp"
#include "reels/reel_data.hpp"

namespace vantorel::reels {

struct WordsError {
  enum class Kind { no_stream, no_clip, database } kind = Kind::database;
  std::string message;
};

// The words in seconds from the clip's start, clamped to the clip, by start
// (stable). A clip without a stream gives Kind::no_stream.
std::expected<std::vector<model::AlignedWord>, WordsError> query_reel_transcriptions(db::Db& db,
                                                                                     const model::Clip& clip);

// The words of a reel, the ones the editor shows and the render draws: its
// stored "aligned_words" when they hold a word, else the words of its
// clip's transcriptions. A missing or soft-deleted clip gives
// Kind::no_clip ("clip {id} not found"). Runs under the caller's lock.
std::expected<std::vector<model::AlignedWord>, WordsError> reel_words(db::Db& db, const model::SocialReel& reel);

// The subtitle words and speakers a render of the reel starts from: the
// reel's words less those of hidden speakers, and the speaker settings that
// read (hidden ones left out). A clip without a stream gives no words.
struct RenderWords {
  std::vector<model::AlignedWord> words;
  std::vector<SpeakerConfig> speakers;
};
std::expected<RenderWords, WordsError> render_words(db::Db& db, const model::SocialReel& reel);

// The values that are objects with a text "text" and numeric "start" and
// "end", as words in order; the speaker is "speaker_id" when it is a
// non-empty text. Other values are dropped.
std::vector<model::AlignedWord> collect_json_records(const std::vector<nlohmann::ordered_json>& values);

// The same reading with every speaker left empty.
std::vector<model::AlignedWord> collect_json_records_without_speakers(
    const std::vector<nlohmann::ordered_json>& values);

// The speaker filter: copies of the values, in order, except the objects
// whose "speaker_id" is a non-empty text that `speakers` does not hold
// (byte-wise). Values that are not objects, and objects without a speaker,
// always pass.
std::vector<nlohmann::ordered_json> find_speaker_id_entry(const std::vector<nlohmann::ordered_json>& values,
                                                          const std::set<std::string>& speakers);

// The words whose text is not empty once Unicode white space is trimmed from
// both ends; pointers into `words`, in order.
std::vector<const model::AlignedWord*> collect_nonblank_words(const std::vector<model::AlignedWord>& words);

// One stored word object per word ("text" trimmed, "start", "end",
// "speaker_id" or ""): the end is the smallest of the word's own end, its
// start + 1.5 s and the next word's start, or start + 0.1 s when that is not
// after the start. Times that are not finite are written as null.
nlohmann::ordered_json build_timed_word_objects(const std::vector<const model::AlignedWord*>& words);

}  // namespace vantorel::reels
