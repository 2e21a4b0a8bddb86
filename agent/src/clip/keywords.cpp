#include "clip/keywords.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>

#include "model/records.hpp"

namespace vantorel {

void load_keyword_rules(KeywordMatcher& m, const std::vector<model::KeywordRule>& rows) {
  m.rules.clear();
  m.hits.clear();
  for (const auto& r : rows) {
    if (!r.enabled) continue;
    KeywordRuleEntry e;
    e.pattern = r.pattern;
    e.min_count = static_cast<std::uint32_t>(r.min_count);
    e.window_seconds = static_cast<std::uint32_t>(r.window_seconds);
    e.case_sensitive = r.case_sensitive;
    e.source = keyword_source_from_text(r.source);
    e.lowered_pattern = unicode_lower(e.pattern);
    m.rules.push_back(std::move(e));
    m.hits.emplace_back();
  }
}

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::u16string wide(text.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  wide.resize(static_cast<std::size_t>(wide_len));
  // Lower-casing can lengthen a text (for example U+0130); try twice.
  std::u16string lowered(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                             static_cast<int32_t>(wide.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out(lowered.size() * 3 + 1, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(),
              static_cast<int32_t>(lowered.size()), &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

std::optional<KeywordMatch> match_keywords(KeywordMatcher& m, std::string_view text, std::int64_t t,
                                           KeywordSource source) {
  std::optional<std::string> lowered_text;  // made once, for the first case-insensitive rule
  for (std::size_t i = 0; i < m.rules.size(); ++i) {
    KeywordRuleEntry& rule = m.rules[i];
    if (rule.source != KeywordSource::Both && rule.source != source) continue;
    if (rule.pattern.empty() || rule.pattern.size() > text.size()) continue;
    bool found;
    if (rule.case_sensitive) {
      found = text.find(rule.pattern) != std::string_view::npos;
    } else {
      if (!lowered_text) lowered_text = unicode_lower(text);
      const std::string& pattern =
          rule.lowered_pattern.empty() ? (rule.lowered_pattern = unicode_lower(rule.pattern)) : rule.lowered_pattern;
      found = lowered_text->find(pattern) != std::string::npos;
    }
    if (!found) continue;
    KeywordHits& h = m.hits[i];
    h.times.push_back(t);
    const std::int64_t window_start = t - static_cast<std::int64_t>(rule.window_seconds) * 1000;
    while (!h.times.empty() && h.times.front() < window_start) h.times.pop_front();
    const auto count = static_cast<std::uint32_t>(h.times.size());
    if (t - h.last_fire_ms >= m.cooldown_ms && count >= rule.min_count) {
      h.last_fire_ms = t;
      h.times.clear();
      return KeywordMatch{rule.pattern, count, rule.window_seconds};
    }
  }
  return std::nullopt;
}

}  // namespace vantorel
