#pragma once
// The editing state a reel keeps in its JSON columns, read leniently: the
// subtitle style, the timed words and speaker settings of the subtitle edits,
// the cuts and the censor list. A text or element that does not read falls
// back (no style: the whole-style fallback; no words; no cuts; no censoring)
// instead of failing the caller.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/records.hpp"
#include "model/style.hpp"

namespace vantorel::reels {

using model::AlignedWord;
using model::CensorEntry;
using model::SubtitleStyle;

// One speaker's display settings ("id", "name", "color", "isMain", "visible").
struct SpeakerConfig {
  std::string id;
  std::string name;
  std::string color;
  bool is_main = false;
  std::optional<bool> visible;
};

// A kept or cut range of the clip file, in seconds.
struct Span {
  double start = 0;
  double end = 0;
  bool operator==(const Span&) const = default;
};

// An object with a text "text" and numeric "start" and "end" ("speaker_id"
// taken when it is a text); anything else gives nothing.
std::optional<AlignedWord> parse_aligned_word(const nlohmann::json& value);

// An object with text "id", "name", "color" and a boolean "isMain" whose
// "visible" is not false; anything else gives nothing.
std::optional<SpeakerConfig> parse_speaker_config(const nlohmann::json& value);

// An object with numeric "start" and "end".
std::optional<Span> read_word_span(const nlohmann::json& value);

// The words of "aligned_words" in the subtitle edits, in order, unreadable
// elements skipped; none when the text is absent, not a JSON object, has no
// such array or no element reads (never an empty list).
std::optional<std::vector<AlignedWord>> load_reel_words(const std::optional<std::string>& edits_json);

// The elements of "speaker_configs" in the subtitle edits (empty when there is no such array).
std::vector<nlohmann::json> read_speaker_entries(const std::optional<std::string>& edits_json);

// The ids of the entries that are objects with a text "id" and "visible" false.
std::set<std::string> collect_hidden_speaker_ids(const std::vector<nlohmann::json>& entries);

// The entries that parse_speaker_config reads, in order.
std::vector<SpeakerConfig> collect_speaker_configs(const std::vector<nlohmann::json>& entries);

// The words whose speaker is not hidden; words without a speaker always stay.
std::vector<AlignedWord> filter_hidden_speakers(std::vector<AlignedWord> words, const std::set<std::string>& hidden);

// The readable cuts of `cuts_json` (none when it is not a JSON array).
std::vector<Span> read_cuts(const std::optional<std::string>& cuts_json);

// The censor list; none when the text is absent, does not read as a whole
// list of entries, or is empty.
std::optional<std::vector<CensorEntry>> read_censor_entries(const std::optional<std::string>& censor_json);

// The style used when the stored text is not a JSON object: the per-key
// defaults, but with a shadow.
SubtitleStyle fallback_subtitle_style();

// The stored style, or fallback_subtitle_style() when it does not read.
SubtitleStyle reel_subtitle_style(std::string_view style_json);

// Centre of the picture-in-picture ("pip_x", "pip_y"; 0.75 each by default).
std::pair<double, double> read_pip_center(std::string_view style_json);

// Whether `text` is a colour of the form #RRGGBB (hexadecimal digits, either case).
bool is_hex_colour(std::string_view text);

// The censor key of a subtitle word: lower-cased, trailing characters that
// are neither letters nor digits removed.
std::string censor_key(std::string_view text);

using CensorMap = std::unordered_map<std::string, std::string>;

// Lower-cased word → replacement; of two equal words the later wins.
CensorMap build_censor_map(const std::vector<CensorEntry>& entries);

// The words with every censored text replaced (times and speakers kept).
std::vector<AlignedWord> build_render_inputs(const std::vector<AlignedWord>& words, const CensorMap& map);

// The entries of the built-in word list that occur among the words (JSON
// objects with a text "text"), each once in order of first appearance, all
// with bleep on.
std::vector<CensorEntry> censor_replacement(const std::vector<nlohmann::json>& words);
std::vector<CensorEntry> censor_replacement(const std::vector<AlignedWord>& words);

// The built-in word list (word, replacement), in order.
const std::vector<std::pair<std::string_view, std::string_view>>& censor_word_table();

// {"text", "start", "end", "speaker_id"} objects (speaker null when absent).
nlohmann::json word_objects(const std::vector<AlignedWord>& words);

}  // namespace vantorel::reels
