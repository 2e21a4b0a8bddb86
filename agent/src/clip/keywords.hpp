#pragma once
// The keyword matcher: configured words or phrases counted in chat and in
// speech; a rule fires when its pattern was seen often enough within its
// window. One cooldown per rule, common to every rule.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.hpp"

namespace vantorel {

namespace model {
struct KeywordRule;
}

struct KeywordRuleEntry {
  std::string pattern;
  std::uint32_t min_count = 1;
  std::uint32_t window_seconds = 10;
  bool case_sensitive = false;
  KeywordSource source = KeywordSource::Both;
  std::string lowered_pattern{};  // the pattern lower-cased once, at load
};

struct KeywordHits {
  std::deque<std::int64_t> times;  // ms
  std::int64_t last_fire_ms = 0;
};

struct KeywordMatcher {
  std::vector<KeywordRuleEntry> rules;
  std::vector<KeywordHits> hits;  // one per rule, same order
  std::int64_t cooldown_ms = 30000;
};

struct KeywordMatch {
  std::string pattern;
  std::uint32_t count = 0;
  std::uint32_t window_seconds = 0;
};

// Replaces the rules by the enabled ones of `rows`, in their order, with empty hit lists.
void load_keyword_rules(KeywordMatcher& m, const std::vector<model::KeywordRule>& rows);

// Counts `text` (seen at `t` ms, from `source`) for every rule it matches,
// in rule order; the first rule that fires resets its hits and ends the scan.
std::optional<KeywordMatch> match_keywords(KeywordMatcher& m, std::string_view text, std::int64_t t,
                                           KeywordSource source);

}  // namespace vantorel
