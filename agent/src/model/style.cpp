/*
 * Reads a subtitle style leniently and writes a censor list compactly. The style starts from its
 * defaults, and small helpers overwrite a field only when the JSON member has a usable kind, so
 * one bad member does not reject the whole style.
 */
#include "model/style.hpp"
#include "common/text.hpp"
#include "model/json_members.hpp"

#include <cmath>
#include <limits>

namespace vantorel::model {

namespace {
using json = nlohmann::json;

void read_text(const json& obj, const char* key, std::string& out) {
  if (const json* v = member(obj, key); v && v->is_string()) out = v->get<std::string>();
}

void read_bool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  // Unlike read_text and read_double, this overwrites out even when the key is missing. A bool
  // whose default became true would still read as false.
  out = v && v->is_boolean() ? v->get<bool>() : false;
}

void read_double(const json& obj, const char* key, double& out) {
  if (const json* v = member(obj, key); v && v->is_number()) out = v->get<double>();
}

// A number as an unsigned count: integers unchanged (negative gives 0), a
// fraction cut toward zero; limited to `max`.
std::uint64_t to_count(const json& v, std::uint64_t max) {
  // Must come before the signed test, which also accepts unsigned values: a count above the int64
  // range would otherwise turn negative and become 0.
  if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), max);
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(i), max);
  }
  double d = std::trunc(v.get<double>());
  // Written as a negation so that NaN also gives 0.
  if (!(d > 0)) return 0;
  // The 64-bit maximum rounds up to 2^64 as a double, so >= is needed to keep that value from the
  // cast below, where it would not fit. For example, 2.9 passes through as 2.
  if (d >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(d);
}

bool read_count(const json& obj, const char* key, std::uint64_t max, std::uint64_t& out) {
  const json* v = member(obj, key);
  if (!v || !v->is_number()) return false;
  out = to_count(*v, max);
  return true;
}
}  // namespace

Result<SubtitleStyle> deserialize_subtitle_style(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("subtitle style is not valid JSON");
  json obj = std::move(*parsed);
  if (!obj.is_object()) return fail("subtitle style is not a JSON object");
  SubtitleStyle s;
  constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t n = 0;
  read_text(obj, "font", s.font);
  // The || tries size_pt only when font_size is missing or not a number, so font_size wins when
  // both are usable.
  if (read_count(obj, "font_size", u32max, n) || read_count(obj, "size_pt", u32max, n))
    s.font_size = static_cast<std::uint32_t>(n);
  read_text(obj, "color", s.color);
  read_text(obj, "outline_color", s.outline_color);
  if (read_count(obj, "outline_width", u32max, n)) s.outline_width = static_cast<std::uint32_t>(n);
  read_bool(obj, "shadow", s.shadow);
  if (const json* v = member(obj, "sub_y"); v && v->is_number())
    s.sub_y = v->get<double>();
  else if (const json* p = member(obj, "position_y"); p && p->is_number())
    s.sub_y = p->get<double>();
  if (read_count(obj, "words_per_line", std::numeric_limits<std::uint64_t>::max(), n)) s.words_per_line = n;
  read_bool(obj, "karaoke", s.karaoke);
  read_text(obj, "karaoke_color", s.karaoke_color);
  read_bool(obj, "bg_enabled", s.bg_enabled);
  read_text(obj, "bg_color", s.bg_color);
  read_double(obj, "bg_opacity", s.bg_opacity);
  if (const json* v = member(obj, "sub2_x"); v && v->is_number()) s.sub2_x = v->get<double>();
  if (const json* v = member(obj, "sub2_y"); v && v->is_number()) s.sub2_y = v->get<double>();
  return s;
}

std::string serialize_censor_entries(const std::vector<CensorEntry>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : entries) {
    // The comma goes before every entry except the first, so none trails.
    if (!first) out.push_back(',');
    first = false;
    out += "{\"word\":";
    text::append_json_string(out, e.word);
    out += ",\"replacement\":";
    text::append_json_string(out, e.replacement);
    out += e.bleep ? ",\"bleep\":true}" : ",\"bleep\":false}";
  }
  out.push_back(']');
  return out;
}

}  // namespace vantorel::model
