/*
 * Reads a reel's stored JSON (words, speakers, cuts, censor entries, style) into typed values and
 * prepares the words for rendering. The readers are lenient: absent or malformed text gives none,
 * an empty list or a default, and in word, speaker and cut lists a bad item is skipped without
 * losing the rest. Speaker entries are first kept as raw JSON, from which the hidden ids and the
 * visible configs are collected separately. Censoring works in two steps: suggestions come from a
 * fixed table, and replacements are applied from a map built out of censor entries.
 */
#include "reels/reel_data.hpp"

#include <cmath>
#include <unordered_set>

#include "infra/unicode.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"
#include "model/json_read.hpp"

namespace vantorel::reels {

using json = nlohmann::json;

namespace {
using model::member;

// Absent text and text that does not parse both give none, so callers need a single test.
std::optional<json> parse_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = model::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<AlignedWord> parse_aligned_word(const json& value) {
  const json* text = member(value, "text");
  const json* start = member(value, "start");
  const json* end = member(value, "end");
  if (!text || !text->is_string() || !start || !start->is_number() || !end || !end->is_number()) return std::nullopt;
  AlignedWord w;
  w.text = text->get<std::string>();
  w.start = start->get<double>();
  w.end = end->get<double>();
  // A speaker_id of another type is ignored and the word stays without a speaker, whereas a wrong
  // text, start or end rejects the word.
  if (const json* s = member(value, "speaker_id"); s && s->is_string()) w.speaker_id = s->get<std::string>();
  return w;
}

std::optional<SpeakerConfig> parse_speaker_config(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* id = member(value, "id");
  const json* name = member(value, "name");
  const json* color = member(value, "color");
  const json* is_main = member(value, "isMain");
  const json* visible = member(value, "visible");
  // A hidden speaker gives none, so hidden ids cannot be had from the parsed configs;
  // collect_hidden_speaker_ids takes them from the raw entries. A "visible" that is not a boolean
  // is ignored.
  if (visible && visible->is_boolean() && !visible->get<bool>()) return std::nullopt;
  if (!id || !id->is_string() || !name || !name->is_string() || !color || !color->is_string() || !is_main ||
      !is_main->is_boolean())
    return std::nullopt;
  SpeakerConfig s;
  s.id = id->get<std::string>();
  s.name = name->get<std::string>();
  s.color = color->get<std::string>();
  s.is_main = is_main->get<bool>();
  if (visible && visible->is_boolean()) s.visible = visible->get<bool>();
  return s;
}

// The two numbers are taken as they stand, with no check of their order or range.
std::optional<Span> read_word_span(const json& value) {
  const json* start = member(value, "start");
  const json* end = member(value, "end");
  if (!start || !start->is_number() || !end || !end->is_number()) return std::nullopt;
  return Span{start->get<double>(), end->get<double>()};
}

std::optional<std::vector<AlignedWord>> load_reel_words(const std::optional<std::string>& edits_json) {
  auto edits = parse_text(edits_json);
  if (!edits) return std::nullopt;
  const json* words = member(*edits, "aligned_words");
  if (!words || !words->is_array()) return std::nullopt;
  std::vector<AlignedWord> out;
  for (const auto& v : *words)
    if (auto w = parse_aligned_word(v)) out.push_back(std::move(*w));
  // A list without one usable word counts as no list, so a returned vector is never empty.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<json> read_speaker_entries(const std::optional<std::string>& edits_json) {
  auto edits = parse_text(edits_json);
  if (!edits) return {};
  const json* configs = member(*edits, "speaker_configs");
  if (!configs || !configs->is_array()) return {};
  // Copied out because the parsed document ends with this function.
  return std::vector<json>(configs->begin(), configs->end());
}

// Needs only "id" and "visible", so an entry that lacks a name or colour can still hide its
// speaker.
std::set<std::string> collect_hidden_speaker_ids(const std::vector<json>& entries) {
  std::set<std::string> hidden;
  for (const auto& e : entries) {
    const json* visible = member(e, "visible");
    const json* id = member(e, "id");
    if (visible && visible->is_boolean() && !visible->get<bool>() && id && id->is_string())
      hidden.insert(id->get<std::string>());
  }
  return hidden;
}

std::vector<SpeakerConfig> collect_speaker_configs(const std::vector<json>& entries) {
  std::vector<SpeakerConfig> out;
  for (const auto& e : entries)
    if (auto s = parse_speaker_config(e)) out.push_back(std::move(*s));
  return out;
}

std::vector<AlignedWord> filter_hidden_speakers(std::vector<AlignedWord> words, const std::set<std::string>& hidden) {
  if (hidden.empty()) return words;
  // Words without a speaker id are kept, whatever ids are hidden.
  std::erase_if(words, [&](const AlignedWord& w) { return w.speaker_id && hidden.contains(*w.speaker_id); });
  return words;
}

std::vector<Span> read_cuts(const std::optional<std::string>& cuts_json) {
  auto cuts = parse_text(cuts_json);
  std::vector<Span> out;
  if (!cuts || !cuts->is_array()) return out;
  for (const auto& v : *cuts)
    if (auto s = read_word_span(v)) out.push_back(*s);
  return out;
}

std::optional<std::vector<CensorEntry>> read_censor_entries(const std::optional<std::string>& censor_json) {
  if (!censor_json) return std::nullopt;
  // Read as one typed list, not item by item as the words are. An empty list gives none, so a
  // returned list has at least one entry.
  auto entries = model::read_json<std::vector<CensorEntry>>(*censor_json);
  if (!entries || entries->empty()) return std::nullopt;
  return std::move(*entries);
}

// Starts from the defaults of SubtitleStyle and changes only the shadow.
SubtitleStyle fallback_subtitle_style() {
  SubtitleStyle s;
  s.shadow = true;
  return s;
}

SubtitleStyle reel_subtitle_style(std::string_view style_json) {
  auto s = model::deserialize_subtitle_style(style_json);
  return s ? std::move(*s) : fallback_subtitle_style();
}

// Each coordinate falls back by itself: {"pip_x": 0.2} gives (0.2, 0.75). Numbers are not limited
// to a range here.
std::pair<double, double> read_pip_center(std::string_view style_json) {
  std::pair<double, double> c{0.75, 0.75};
  auto parsed = model::parse_json(style_json);
  if (!parsed) return c;
  if (const json* x = member(*parsed, "pip_x"); x && x->is_number()) c.first = x->get<double>();
  if (const json* y = member(*parsed, "pip_y"); y && y->is_number()) c.second = y->get<double>();
  return c;
}

// Exactly seven characters, so the short form "#FFF" is refused. The colour functions of the
// subtitle script rely on this length when they cut out the digit pairs.
bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1))
    if (!is_hex_digit(c)) return false;
  return true;
}

// The lookup key for the censor map. It is lower-cased because build_censor_map lower-cases its
// keys too.
std::string censor_key(std::string_view text) { return unicode::trim_non_alnum(unicode::to_lower(text), false); }

CensorMap build_censor_map(const std::vector<CensorEntry>& entries) {
  CensorMap map;
  // Words that differ only in case share a key, and the last entry wins.
  for (const auto& e : entries) map[unicode::to_lower(e.word)] = e.replacement;
  return map;
}

// Gives one word for each input word in the same order; times and speaker stay, so a replacement
// takes over the original's timing.
std::vector<AlignedWord> build_render_inputs(const std::vector<AlignedWord>& words, const CensorMap& map) {
  std::vector<AlignedWord> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    AlignedWord n = w;
    if (!map.empty()) {
      auto it = map.find(censor_key(w.text));
      // The whole text is replaced and the original's case is not carried over: with damn mapped
      // to dang, "Damn" becomes "dang".
      if (it != map.end()) n.text = it->second;
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Keys are lower case and compared for equality, so every inflected form needs a row of its own.
// The table is built at the first call and lives until the program ends, so references and views
// into it stay valid.
const std::vector<std::pair<std::string_view, std::string_view>>& censor_word_table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"fuck", "fudge"},
      {"fucking", "freaking"},
      {"fucked", "fudged"},
      {"fucker", "fudger"},
      {"fuckers", "fudgers"},
      {"fucks", "fudges"},
      {"shit", "sugar"},
      {"shitting", "sugaring"},
      {"shitty", "crummy"},
      {"bullshit", "baloney"},
      {"damn", "dang"},
      {"damned", "danged"},
      {"dammit", "dang it"},
      {"goddamn", "goshdarn"},
      {"ass", "butt"},
      {"asshole", "jerk"},
      {"assholes", "jerks"},
      {"bitch", "witch"},
      {"bitches", "witches"},
      {"bitching", "griping"},
      {"bastard", "rascal"},
      {"bastards", "rascals"},
      {"hell", "heck"},
      {"crap", "crud"},
      {"crappy", "crummy"},
      {"piss", "tinkle"},
      {"pissed", "ticked"},
      {"dick", "jerk"},
      {"dicks", "jerks"},
      {"cock", "rooster"},
      {"pussy", "kitty"},
      {"whore", "floozy"},
      {"slut", "floozy"},
      {"motherfucker", "motherfluffer"},
      {"motherfucking", "motherfluffing"},
      {"nigger", "buddy"},
      {"nigga", "buddy"},
      {"retard", "fool"},
      {"retarded", "silly"},
  };
  return table;
}

// Suggests an entry for each table word that occurs, in order of first appearance and once only:
// "Damn", "hell", "damn" give entries for damn and hell.
std::vector<CensorEntry> censor_replacement(const std::vector<json>& words) {
  const auto& table = censor_word_table();
  std::vector<CensorEntry> out;
  // Holds views into the static table, not into the words, so they outlive each pass of the loop.
  std::unordered_set<std::string_view> given;
  for (const auto& v : words) {
    const json* text = member(v, "text");
    if (!text || !text->is_string()) continue;
    const std::string key = unicode::trim_non_alnum(unicode::to_lower(text->get<std::string>()), true);
    for (const auto& [word, replacement] : table) {
      if (word != key || given.contains(word)) continue;
      given.insert(word);
      out.push_back(CensorEntry{std::string(word), std::string(replacement), true});
    }
  }
  return out;
}

// Wraps each text in an object and calls the JSON overload, so both kinds of input follow the same
// matching rules.
std::vector<CensorEntry> censor_replacement(const std::vector<AlignedWord>& words) {
  std::vector<json> values;
  values.reserve(words.size());
  for (const auto& w : words) values.push_back(json{{"text", w.text}});
  return censor_replacement(values);
}

json word_objects(const std::vector<AlignedWord>& words) {
  json out = json::array();
  for (const auto& w : words) {
    json o = json::object();
    o["text"] = w.text;
    // JSON has no NaN or infinity, so such a time becomes null. parse_aligned_word refuses a word
    // with a null time but reads a null speaker_id as no speaker.
    o["start"] = std::isfinite(w.start) ? json(w.start) : json(nullptr);
    o["end"] = std::isfinite(w.end) ? json(w.end) : json(nullptr);
    o["speaker_id"] = w.speaker_id ? json(*w.speaker_id) : json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vantorel::reels
