/*
 * Reads and edits the social_reels table and finds the transcript lines that overlap a time span.
 * Deletion only sets deleted_at; the lookup, the lists, the count and the copy filter on it, so a
 * deleted reel keeps its row but drops out of them. JSON edits go through one table of keys that
 * decides what may be written, by whom and with which type, before SQL is prepared; the check
 * without a database takes the same path. Creation and copying run in immediate transactions, and
 * errors return as Result or Status.
 */
#include "db/reels.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

#include <variant>

namespace vantorel::db {

using namespace model;

// An unknown id and a soft-deleted reel look the same to the caller, since neither matches the
// WHERE clause.
Result<std::optional<SocialReel>> get_social_reel(Db& db, std::int64_t id) {
  std::string sql = "SELECT " + kSocialReelColumnList + " FROM social_reels WHERE id = ?1 AND deleted_at IS NULL";
  return db.query_one(sql, read_record<SocialReel>, id);
}

// The LEFT JOIN keeps a reel whose clip row is gone, with title and duration empty. The clip's own
// deleted_at is not tested. A clip from 12.5 to 42.5 gives a duration of 30.
Result<std::vector<SocialReelListItem>> list_social_reels(Db& db) {
  static const std::string sql =
      select_list<SocialReelListItem>("r.", {{"clip_title", "c.ai_title"},
                                             {"clip_duration", "(c.end_seconds - c.start_seconds) as clip_duration"}}) +
      " FROM social_reels r LEFT JOIN clips c ON c.id = r.clip_id WHERE r.deleted_at IS NULL ORDER BY r.updated_at "
      "DESC";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  return collect_records<SocialReelListItem>(*st);
}

Result<std::vector<SocialReel>> list_clip_social_reels(Db& db, std::int64_t clip_id) {
  // Built on the first call, not at program start, because the column list is a run-time string
  // that another global's initialiser might find not yet constructed.
  static const std::string sql = "SELECT " + kSocialReelColumnList +
                                 " FROM social_reels WHERE clip_id = ?1 AND deleted_at IS NULL "
                                 "ORDER BY created_at DESC";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  // Without this value the parameter would be NULL, and a comparison with NULL matches no row, so
  // the list would be empty without an error.
  if (auto b = st->bind(1, clip_id); !b) return fail(b.error());
  return collect_records<SocialReel>(*st);
}

namespace {

enum class Kind { Number, String, Boolean };

// One editable column: its name in both JSON and SQL, the type its value must have, and two rules
// for refusing it.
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
// The record has 38 columns; id, clip_id, created_at, updated_at and generated_content_json are
// not in the table, which leaves 33. A changed key count stops the build here.
static_assert(std::size(kReelKeys) == 33);

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Boolean: return "true or false";
  }
  return "";
}

// Words the found type for the error message. The default branch takes the library's remaining
// types, such as binary.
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

// The bound values and assignments of an edit, or why it is refused.
Result<std::pair<std::string, std::vector<Param>>> reel_assignments(const nlohmann::json& edit, bool user_edit) {
  std::string assignments;
  std::vector<Param> params;
  // An edit that is not an object counts as empty, so it succeeds and changes nothing.
  if (!edit.is_object()) return std::pair{assignments, params};
  // Walks the table and not the edit, so unknown keys are ignored and only names from the table
  // reach the SQL text.
  for (const auto& k : kReelKeys) {
    auto it = edit.find(std::string(k.key));
    if (it == edit.end()) continue;
    const nlohmann::json& v = *it;
    // Comes before the checks on the value, so a user edit is refused for the mere presence of
    // such a key, even with null.
    if (user_edit && k.server_owned) return fail(fmt::format("`{}` is set by the agent and cannot be edited", k.key));
    if (v.is_null()) {
      if (k.null_refused) return fail(fmt::format("`{}` cannot be null", k.key));
      // For the other keys null is passed on as SQL NULL, and the column's own constraint decides
      // whether it is accepted.
      params.emplace_back(std::nullopt);
    } else if (k.kind == Kind::Number && v.is_number()) {
      // Whole numbers are accepted and widened, so 1 is bound as 1.0.
      params.emplace_back(v.get<double>());
    } else if (k.kind == Kind::String && v.is_string()) {
      params.emplace_back(v.get<std::string>());
    } else if (k.kind == Kind::Boolean && v.is_boolean()) {
      // SQLite has no boolean type, so flags are stored as 1 or 0. The JSON numbers 1 and 0 are
      // refused here.
      params.emplace_back(std::int64_t{v.get<bool>() ? 1 : 0});
    } else {
      return fail(
          fmt::format("invalid type for `{}`: expected {}, found {}", k.key, kind_name(k.kind), json_kind_name(v)));
    }
    if (!assignments.empty()) assignments += ", ";
    // The parameter was added just before, so the size is its one-based number. An edit with title
    // and crop_x gives "crop_x = ?1, title = ?2", in table order.
    assignments += fmt::format("{} = ?{}", k.key, params.size());
  }
  return std::pair{assignments, params};
}

Status update_reel(Db& db, std::int64_t id, const nlohmann::json& edit, bool user_edit) {
  auto built = reel_assignments(edit, user_edit);
  if (!built) return fail(built.error());
  const auto& [assignments, params] = *built;
  // Returns before updated_at is touched, so an edit without recognised keys does not move the
  // reel up in the list.
  if (params.empty()) return {};
  // The id takes the number after the last value: with two assignments it is ?3.
  std::string sql = fmt::format("UPDATE social_reels SET {}, updated_at = datetime('now') WHERE id = ?{}", assignments,
                                params.size() + 1);
  // The text depends on which keys are present, so it is prepared for this call and not taken from
  // the cache.
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 1;
  for (const auto& p : params) {
    // visit calls the bind overload for the type held, so a null, a number, a text and a flag each
    // keep their own SQL type.
    auto b = std::visit([&](const auto& value) { return st->bind(index, value); }, p);
    if (!b) return b;
    ++index;
  }
  if (auto b = st->bind(index, id); !b) return b;
  return st->run();
}

}  // namespace

// Returns false for a name that is not in the table, so false does not mean that the key can be
// edited.
bool is_server_owned_reel_key(std::string_view key) {
  for (const auto& k : kReelKeys)
    if (k.key == key) return k.server_owned;
  return false;
}

// For the agent's own writes: server-owned keys are allowed, while the type and null checks still
// apply.
Status update_social_reel(Db& db, std::int64_t id, const nlohmann::json& edit) {
  return update_reel(db, id, edit, false);
}

Status update_social_reel_user_edit(Db& db, std::int64_t id, const nlohmann::json& edit) {
  return update_reel(db, id, edit, true);
}

// Gives the same verdict as update_social_reel_user_edit on the keys and values, without a
// database. Whether the reel exists is not checked.
Status check_social_reel_user_edit(const nlohmann::json& edit) {
  auto built = reel_assignments(edit, true);
  if (!built) return fail(built.error());
  return {};
}

Result<std::int64_t> insert_social_reel(Db& db, std::int64_t clip_id, const std::optional<std::string>& title,
                                        const std::optional<std::string>& description,
                                        const std::optional<std::string>& censor_words_json) {
  // The insert and the optional update become visible together, so no other connection sees the
  // reel without its censor words.
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto ins = db.execute("INSERT INTO social_reels (clip_id, title, description) VALUES (?1, ?2, ?3)", clip_id, title,
                        description);
  if (!ins) return fail(ins.error());
  // Read straight after the insert, because a later insert on this connection would replace the
  // value.
  const std::int64_t id = db.last_insert_rowid();
  // Tests for presence, not content: an empty string also switches censoring on, while no value
  // leaves both columns at their defaults.
  if (censor_words_json) {
    auto up = db.execute(
        "UPDATE social_reels SET censor_enabled = 1, censor_words_json = ?1, updated_at = datetime('now') "
        "WHERE id = ?2",
        *censor_words_json, id);
    if (!up) return fail(up.error());
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return id;
}

Result<std::optional<std::int64_t>> duplicate_social_reel(Db& db, std::int64_t source_id) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  // Output path, render state and cloud address are not copied, so the new reel starts with the
  // column defaults for them. The title "Intro" becomes "Intro (copy)", and a missing one
  // "Untitled (copy)".
  auto ins = db.execute(
      "INSERT INTO social_reels (clip_id, title, description, aspect_ratio, layout_preset, crop_x, crop_y, crop_w, "
      "crop_h, split_ratio, bottom_slot, bottom_crop_x, bottom_crop_y, bottom_crop_w, bottom_crop_h, bottom_color, "
      "subtitles_enabled, subtitle_style_json, subtitle_edits_json, censor_enabled, censor_words_json, "
      "output_resolution, trim_start, trim_end, cuts_json) "
      "SELECT clip_id, COALESCE(title, 'Untitled') || ' (copy)', description, aspect_ratio, layout_preset, crop_x, "
      "crop_y, crop_w, crop_h, split_ratio, bottom_slot, bottom_crop_x, bottom_crop_y, bottom_crop_w, bottom_crop_h, "
      "bottom_color, subtitles_enabled, subtitle_style_json, subtitle_edits_json, censor_enabled, censor_words_json, "
      "output_resolution, trim_start, trim_end, cuts_json "
      "FROM social_reels WHERE id = ?1 AND deleted_at IS NULL",
      source_id);
  if (!ins) return fail(ins.error());
  // No row was inserted because the source is unknown or deleted. Leaving here also avoids reading
  // a row id that belongs to an earlier insert.
  if (*ins == 0) return std::optional<std::int64_t>{};
  const std::int64_t id = db.last_insert_rowid();
  if (auto c = tx->commit(); !c) return fail(c.error());
  return std::optional<std::int64_t>(id);
}

// A second call for the same reel returns false and keeps the first deletion time.
Result<bool> soft_delete_social_reel(Db& db, std::int64_t id) {
  auto n = db.execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1 AND deleted_at IS NULL", id);
  if (!n) return fail(n.error());
  return *n > 0;
}

// A clip without live reels has no group and so no entry; callers have to read a missing clip as
// 0.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> count_social_reels_by_clip(Db& db) {
  static const std::string sql = select_list<ClipReelCount>("", {{"count", "COUNT(*)"}}) +
                                 " FROM social_reels WHERE deleted_at IS NULL GROUP BY clip_id";
  auto rows = db.query(sql, read_record<ClipReelCount>);
  if (!rows) return fail(rows.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.emplace_back(r.clip_id, r.count);
  return out;
}

// Leaves updated_at alone, so a finished cloud copy does not reorder the list. An empty optional
// clears the address.
Result<std::int64_t> set_social_reel_cloud_url(Db& db, std::int64_t id, const std::optional<std::string>& url) {
  return db.execute("UPDATE social_reels SET cloud_url = ?1 WHERE id = ?2", url, id);
}

// Both NULL and empty paths are skipped, so each entry names a file. The first column that cannot
// be read fails the whole list.
Result<std::vector<ReelOutput>> list_reel_outputs(Db& db) {
  return db.query(
      "SELECT id, output_path, render_status FROM social_reels "
      "WHERE deleted_at IS NULL AND output_path IS NOT NULL AND output_path <> '' ORDER BY id",
      [](const Row& r) -> Result<ReelOutput> {
        ReelOutput o;
        auto id = r.get<std::int64_t>(0);
        if (!id) return fail(id.error());
        auto path = r.get<std::string>(1);
        if (!path) return fail(path.error());
        auto status = r.get<std::string>(2);
        if (!status) return fail(status.error());
        o.id = *id;
        o.output_path = std::move(*path);
        o.render_status = std::move(*status);
        return o;
      });
}

// Clears the path only if it is still the one given, so a newer output stored in the meantime is
// kept and 0 rows change. A reel marked done turns to error with the message; another status stays
// as it is.
Result<std::int64_t> forget_reel_output(Db& db, std::int64_t id, const std::string& output_path,
                                        const std::string& error) {
  // The assignments all read the row as it was before the update.
  return db.execute(
      "UPDATE social_reels SET output_path = NULL, "
      "render_status = CASE WHEN render_status = 'done' THEN 'error' ELSE render_status END, "
      "render_error = CASE WHEN render_status = 'done' THEN ?3 ELSE render_error END, "
      "updated_at = datetime('now') "
      "WHERE id = ?1 AND output_path = ?2 AND deleted_at IS NULL",
      id, output_path, error);
}

// Returns whole lines that overlap the span, with both ends exclusive. For 10000 to 20000, a line
// from 9000 to 11000 is included, but one ending at 10000 or starting at 20000 is not.
Result<std::vector<Transcription>> list_reel_transcriptions(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                            std::int64_t to_ms) {
  static const std::string sql = kTranscriptionColumns +
                                 " WHERE stream_id = ?1 AND CAST(start_time AS INTEGER) < ?3 "
                                 "AND CAST(end_time AS INTEGER) > ?2 ORDER BY start_time, id";
  return db.query(sql, read_record<Transcription>, stream_id, from_ms, to_ms);
}

}  // namespace vantorel::db
