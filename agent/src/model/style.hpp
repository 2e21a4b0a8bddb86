#pragma once
// A reel's subtitle style and censor list, both stored as JSON text in its
// social_reels row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "infra/result.hpp"
#include "model/json_read.hpp"

namespace vantorel::model {

struct SubtitleStyle {
  std::string font = "Arial Black";
  std::uint32_t font_size = 48;
  std::string color = "#FFFFFF";
  std::string outline_color = "#000000";
  std::uint32_t outline_width = 3;
  bool shadow = false;
  double sub_y = 0.75;
  std::uint64_t words_per_line = 4;
  bool karaoke = false;
  std::string karaoke_color = "#FFD700";
  bool bg_enabled = false;
  std::string bg_color = "#000000";
  double bg_opacity = 0.5;
  std::optional<double> sub2_x;
  std::optional<double> sub2_y;
};

// Lenient: the text must be one JSON object (a later duplicate key wins);
// every missing member or member of another kind takes the default above.
// "size_pt" stands in for "font_size" and "position_y" for "sub_y".
Result<SubtitleStyle> deserialize_subtitle_style(std::string_view text);

// One censored word of a reel.
struct CensorEntry {
  std::string word;
  std::string replacement;
  bool bleep = false;

  static constexpr std::string_view json_name = "CensorEntry";
  static constexpr auto json_fields() {
    return FieldList{field("word", &CensorEntry::word), field("replacement", &CensorEntry::replacement),
                     field("bleep", &CensorEntry::bleep)};
  }
  bool operator==(const CensorEntry&) const = default;
};

// [{"word":...,"replacement":...,"bleep":...},...] without white space; [] when empty.
std::string serialize_censor_entries(const std::vector<CensorEntry>& entries);

}  // namespace vantorel::model
