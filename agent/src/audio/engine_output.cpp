/*
 * Turns the text and JSON printed by ffmpeg and faster-whisper into values, keeping no state
 * between calls. The ffmpeg readers look for a marker line by line and hand the text after it to a
 * strict float parser. The JSON reader passes over parts of an unexpected type instead of failing,
 * so a wrong shape gives an empty or partial result. The plain-text reader filters out progress
 * lines and joins the rest.
 */
#include "audio/engine_output.hpp"

#include <cerrno>
#include <cstdlib>

#include "common/text.hpp"

namespace vantorel {

using nlohmann::json;

namespace {

// Splits at LF, dropping a CR before it.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  // A final LF adds no empty line, but an empty line in the middle is kept: "a\r\n\nb\n" gives
  // "a", "" and "b". The views point into the caller's text and must not outlive it.
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<float> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(t.c_str(), &end);
  // The whole text has to be a number, so "-20x" is refused. strtof also reads "-inf", which
  // therefore comes back as negative infinity and not as a missing value.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<float> parse_astats_value(std::string_view stderr_text, std::string_view key) {
  for (auto line : split_lines(stderr_text)) {
    auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    // "RMS level dB: -23.5" with the key "RMS level dB" leaves "-23.5". The first line holding the
    // key decides: if its value does not parse, later lines are not tried.
    std::string_view rest = line.substr(at + key.size());
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest = text::trim(rest);
    std::size_t end = 0;
    while (end < rest.size() && !text::is_blank(rest[end])) ++end;
    return parse_float(rest.substr(0, end));
  }
  return std::nullopt;
}

std::optional<float> parse_mean_volume(std::string_view stderr_text) {
  constexpr std::string_view marker = "mean_volume:";
  for (auto line : split_lines(stderr_text)) {
    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    // "mean_volume: -27.3 dB" becomes "-27.3". The unit has to go because parse_float accepts no
    // trailing text.
    std::string_view v = text::trim(line.substr(at + marker.size()));
    while (v.ends_with(" dB")) v.remove_suffix(3);
    return parse_float(v);
  }
  return std::nullopt;
}

bool skip_progress_line(std::string_view line) {
  line = text::trim(line);
  return line.empty() || line.starts_with("Starting to process") || line.starts_with("Starting sequential") ||
         line.starts_with("Operation finished") || line.starts_with("Processing") ||
         line.find("audio seconds/s") != std::string_view::npos;
}

FasterWhisperResult parse_faster_whisper_json(const json& root) {
  FasterWhisperResult r;
  if (!root.is_object()) return r;
  auto segs = root.find("segments");
  if (segs == root.end() || !segs->is_array()) return r;
  auto number = [](const json& o, const char* k) {
    auto it = o.find(k);
    // A missing or non-numeric time becomes 0.0, so the word is kept even without its timing.
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  for (const auto& seg : *segs) {
    if (!seg.is_object()) continue;
    if (auto t = seg.find("text"); t != seg.end() && t->is_string()) {
      if (!r.text.empty()) r.text += ' ';
      r.text += text::trim(t->get_ref<const std::string&>());
    }
    auto words = seg.find("words");
    if (words == seg.end() || !words->is_array()) continue;
    for (const auto& w : *words) {
      if (!w.is_object()) continue;
      auto word = w.find("word");
      if (word == w.end() || !word->is_string() || word->get_ref<const std::string&>().empty()) continue;
      r.words.push_back(SttWord{word->get<std::string>(), std::nullopt, number(w, "start"), number(w, "end")});
    }
  }
  // Removes the blank that a last segment with empty text leaves behind.
  r.text = std::string(text::trim(r.text));
  return r;
}

std::string faster_whisper_plain_text(std::string_view out) {
  std::string joined;
  bool first_line = true;
  for (auto line : split_lines(out)) {
    if (skip_progress_line(line)) continue;
    if (!first_line) joined += ' ';
    joined += line;
    first_line = false;
  }
  return std::string(text::trim(joined));
}

}  // namespace vantorel
