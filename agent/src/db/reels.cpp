#include "db/reels.hpp"

#include <fmt/format.h>

#include <variant>

namespace vantorel::db {

Result<std::optional<SocialReel>> get_social_reel(Db& db, std::int64_t id) {
  std::string sql = "SELECT " + kSocialReelColumnList + " FROM social_reels WHERE id = ?1 AND deleted_at IS NULL";
  return db.query_one(sql, social_reel_from_row, id);
}

Result<std::vector<SocialReelListItem>> list_social_reels(Db& db) {
  static const std::string sql = "SELECT " + kSocialReelColumnListAliased +
                                 ", c.ai_title, (c.end_seconds - c.start_seconds) as clip_duration "
                                 "FROM social_reels r LEFT JOIN clips c ON c.id = r.clip_id "
                                 "WHERE r.deleted_at IS NULL ORDER BY r.updated_at DESC";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  return collect_social_reel_list_items(*st);
}

Result<std::vector<SocialReel>> list_clip_social_reels(Db& db, std::int64_t clip_id) {
  static const std::string sql = "SELECT " + kSocialReelColumnList +
                                 " FROM social_reels WHERE clip_id = ?1 AND deleted_at IS NULL "
                                 "ORDER BY created_at DESC";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, clip_id); !b) return fail(b.error());
  return collect_social_reels(*st);
}

namespace {

enum class Kind { Number, String, Boolean };

struct ReelKey {
  std::string_view key;
  Kind kind;
  bool null_refused;  // the column allows NULL but the record needs a value
  bool server_owned;  // written by the render, the cloud copy or the restart recovery
};

// The recognised keys in the order their assignments are written.
constexpr ReelKey kReelKeys[] = {
    {"trim_start", Kind::Number, false, false},
    {"trim_end", Kind::Number, false, false},
    {"aspect_ratio", Kind::String, false, false},
    {"layout_preset", Kind::String, false, false},
    {"crop_x", Kind::Number, false, false},
    {"crop_y", Kind::Number, false, false},
    {"crop_w", Kind::Number, false, false},
    {"crop_h", Kind::Number, false, false},
    {"bottom_slot", Kind::String, false, false},
    {"bottom_crop_x", Kind::Number, false, false},
    {"bottom_crop_y", Kind::Number, false, false},
    {"bottom_crop_w", Kind::Number, false, false},
    {"bottom_crop_h", Kind::Number, false, false},
    {"bottom_color", Kind::String, false, false},
    {"split_ratio", Kind::Number, true, false},
    {"subtitles_enabled", Kind::Boolean, false, false},
    {"subtitle_style_json", Kind::String, false, false},
    {"subtitle_edits_json", Kind::String, false, false},
    {"censor_enabled", Kind::Boolean, false, false},
    {"censor_words_json", Kind::String, false, false},
    {"title", Kind::String, false, false},
    {"description", Kind::String, false, false},
    {"output_resolution", Kind::String, true, false},
    {"output_path", Kind::String, false, true},
    {"render_status", Kind::String, true, true},
    {"render_error", Kind::String, false, true},
    {"render_started_at", Kind::String, false, true},
    {"render_completed_at", Kind::String, false, true},
    {"cuts_json", Kind::String, false, false},
    {"ready_for_render", Kind::Boolean, false, false},
    {"cloud_url", Kind::String, false, true},
    {"sub2_x", Kind::Number, false, false},
    {"sub2_y", Kind::Number, false, false},
};
static_assert(std::size(kReelKeys) == 33);

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Boolean: return "true or false";
  }
  return "";
}

std::string_view json_kind_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "another kind";
  }
}

using Param = std::variant<std::nullopt_t, double, std::string, std::int64_t>;

Status update_reel(Db& db, std::int64_t id, const nlohmann::json& edit, bool user_edit) {
  if (!edit.is_object()) return {};
  std::string assignments;
  std::vector<Param> params;
  for (const auto& k : kReelKeys) {
    auto it = edit.find(std::string(k.key));
    if (it == edit.end()) continue;
    const nlohmann::json& v = *it;
    if (user_edit && k.server_owned) return fail(fmt::format("`{}` is set by the agent and cannot be edited", k.key));
    if (v.is_null()) {
      if (k.null_refused) return fail(fmt::format("`{}` cannot be null", k.key));
      params.emplace_back(std::nullopt);
    } else if (k.kind == Kind::Number && v.is_number()) {
      params.emplace_back(v.get<double>());
    } else if (k.kind == Kind::String && v.is_string()) {
      params.emplace_back(v.get<std::string>());
    } else if (k.kind == Kind::Boolean && v.is_boolean()) {
      params.emplace_back(std::int64_t{v.get<bool>() ? 1 : 0});
    } else {
      return fail(
          fmt::format("invalid type for `{}`: expected {}, found {}", k.key, kind_name(k.kind), json_kind_name(v)));
    }
    if (!assignments.empty()) assignments += ", ";
    assignments += fmt::format("{} = ?{}", k.key, params.size());
  }
  if (params.empty()) return {};
  std::string sql = fmt::format("UPDATE social_reels SET {}, updated_at = datetime('now') WHERE id = ?{}", assignments,
                                params.size() + 1);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 1;
  for (const auto& p : params) {
    auto b = std::visit([&](const auto& value) { return st->bind(index, value); }, p);
    if (!b) return b;
    ++index;
  }
  if (auto b = st->bind(index, id); !b) return b;
  return st->run();
}

}  // namespace

bool is_server_owned_reel_key(std::string_view key) {
  for (const auto& k : kReelKeys)
    if (k.key == key) return k.server_owned;
  return false;
}

Status update_social_reel(Db& db, std::int64_t id, const nlohmann::json& edit) {
  return update_reel(db, id, edit, false);
}

Status update_social_reel_user_edit(Db& db, std::int64_t id, const nlohmann::json& edit) {
  return update_reel(db, id, edit, true);
}

std::string serialize_social_reel(const SocialReel& reel) { return dump(to_json(reel)); }
std::string serialize_reel_words(const SocialReelWithWords& reel) { return dump(to_json(reel)); }

}  // namespace vantorel::db
