#include "clip/keywords.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "clip/rule_values.hpp"
#include "infra/unicode.hpp"
#include "model/records.hpp"

namespace vantorel {

namespace {

// A text that two rules share exactly when they are the same rule: the
// counts, case and source as fixed-width bytes, then the pattern.
std::string rule_key(const KeywordRuleEntry& e) {
  std::string key;
  key.reserve(10 + e.pattern.size());
  auto put = [&](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  put(e.min_count);
  put(e.window_seconds);
  key.push_back(e.case_sensitive ? '\1' : '\0');
  key.push_back(static_cast<char>(e.source));
  key += e.pattern;
  return key;
}

// The loaded rules not yet handed on, by key, each key's in rule order.
struct OldRules {
  std::vector<std::size_t> indexes;
  std::size_t next = 0;
};

}  // namespace

void load_keyword_rules(KeywordMatcher& m, const std::vector<model::KeywordRule>& rows) {
  std::vector<KeywordRuleEntry> old_rules = std::move(m.rules);
  std::vector<KeywordHits> old_hits = std::move(m.hits);
  // One pass over each set: a new rule takes the hits of the first loaded
  // rule equal to it that no earlier new rule took.
  std::unordered_map<std::string, OldRules> by_key;
  by_key.reserve(old_rules.size());
  for (std::size_t i = 0; i < old_rules.size(); ++i) by_key[rule_key(old_rules[i])].indexes.push_back(i);
  m.rules.clear();
  m.hits.clear();
  m.rules.reserve(rows.size());
  m.hits.reserve(rows.size());
  for (const auto& r : rows) {
    if (!r.enabled) continue;
    KeywordRuleEntry e;
    e.pattern = r.pattern;
    e.min_count = clamp_to_u32(r.min_count, 1);
    e.window_seconds = clamp_to_u32(r.window_seconds, 1);
    e.case_sensitive = r.case_sensitive;
    e.source = keyword_source_from_text(r.source);
    e.lowered_pattern = unicode::to_lower(e.pattern);
    KeywordHits hits;
    if (!by_key.empty()) {
      if (auto it = by_key.find(rule_key(e)); it != by_key.end() && it->second.next < it->second.indexes.size())
        hits = std::move(old_hits[it->second.indexes[it->second.next++]]);
    }
    m.rules.push_back(std::move(e));
    m.hits.push_back(std::move(hits));
  }
}

bool load_keyword_rules_if_newer(KeywordMatcher& m, const std::vector<model::KeywordRule>& rows, std::uint64_t ticket) {
  if (ticket <= m.loaded_ticket) return false;
  m.loaded_ticket = ticket;
  load_keyword_rules(m, rows);
  return true;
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
      if (!lowered_text) lowered_text = unicode::to_lower(text);
      const std::string& pattern = rule.lowered_pattern.empty()
                                       ? (rule.lowered_pattern = unicode::to_lower(rule.pattern))
                                       : rule.lowered_pattern;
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
