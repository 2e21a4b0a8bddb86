/*
 * Stores a reel's social posts and moves them from state to state. New rows enter with the default
 * status or as scheduled, in a write transaction that first checks that the reel has no open post
 * on the same platform; reopening a post makes that check too. A scheduled post is listed once its
 * time has come and can then be fired, marked missed, given a new time or cancelled. A missed post
 * keeps the status 'scheduled' and differs only in scheduled_status, so a query for waiting posts
 * has to test both columns.
 */
#include "db/posts.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

namespace vantorel::db {

using namespace model;

// The two platform values are kept when null is passed, through COALESCE, so a later progress
// write need not know them. The error has no such guard: a null clears the stored one. Each write
// of 'published' stamps published_at with the current UTC time, and other states leave it alone.
Result<std::int64_t> write_post_state(Db& db, std::int64_t post_id, std::string_view status,
                                      const std::optional<std::string>& error, double progress,
                                      const std::optional<std::string>& platform_post_id,
                                      const std::optional<std::string>& platform_url) {
  return db.execute(
      "UPDATE social_posts SET status = ?2, error = ?3, progress = ?4, "
      "platform_post_id = COALESCE(?5, platform_post_id), platform_url = COALESCE(?6, platform_url), "
      "published_at = CASE WHEN ?2 = 'published' THEN datetime('now') ELSE published_at END "
      "WHERE id = ?1",
      post_id, status, error, progress, platform_post_id, platform_url);
}

// Also puts the progress back to 0 and clears the error when none is given. The platform's id and
// URL stay as stored.
Result<std::int64_t> update_social_post_status(Db& db, std::int64_t post_id, std::string_view status,
                                               const std::optional<std::string>& error) {
  return write_post_state(db, post_id, status, error, 0.0, std::nullopt, std::nullopt);
}

Result<std::optional<std::string>> get_post_steps(Db& db, std::int64_t post_id) {
  auto steps =
      db.query_value<std::optional<std::string>>("SELECT platform_steps FROM social_posts WHERE id = ?1", post_id);
  if (!steps) return fail(steps.error());
  // The outer optional is empty when no row has this id, the inner one when the column is NULL.
  // The caller gets none for both.
  if (!*steps) return std::optional<std::string>();
  return **steps;
}

Result<std::int64_t> write_post_steps(Db& db, std::int64_t post_id, std::string_view steps_json) {
  return db.execute("UPDATE social_posts SET platform_steps = ?2 WHERE id = ?1", post_id, steps_json);
}

Result<std::optional<SocialPost>> get_social_post(Db& db, std::int64_t post_id) {
  static const std::string sql = kSocialPostColumns + " FROM social_posts WHERE id = ?1";
  return db.query_one(sql, read_record<SocialPost>, post_id);
}

Result<std::vector<SocialPost>> list_reel_posts(Db& db, std::int64_t reel_id) {
  static const std::string sql = kSocialPostColumns +
                                 " FROM social_posts WHERE reel_id = ?1 "
                                 "ORDER BY created_at DESC, id DESC";
  // Posts inserted together can share a created_at, so the id settles their order.
  return db.query_cached(sql, read_record<SocialPost>, reel_id);
}

namespace {

// The states of a post that is still under way.
constexpr std::string_view kOpenStates =
    "('pending', 'uploading', 'processing', 'finalizing', 'posting', 'publishing', 'scheduled')";
// The states of a post whose file is being sent.
constexpr std::string_view kSendingStates =
    "('pending', 'uploading', 'processing', 'finalizing', 'posting', 'publishing')";

Error pending_post_conflict(std::string_view platform) {
  return Error{ErrorKind::Conflict, fmt::format("a pending post already exists for platform {}", platform)};
}

}  // namespace

// A post that waits for its time counts as open here, missed or not, since both have the status
// 'scheduled'; count_sending_posts leaves such posts out. For a reel with one scheduled and one
// uploading post on different platforms, this gives 1 for either platform and count_sending_posts
// gives 1 for the reel.
Result<std::int64_t> count_open_posts(Db& db, std::int64_t reel_id, std::string_view platform) {
  static const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM social_posts WHERE reel_id = ?1 AND platform = ?2 AND status IN {}", kOpenStates);
  auto n = db.query_value<std::int64_t>(sql, reel_id, platform);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

Result<std::int64_t> count_sending_posts(Db& db, std::int64_t reel_id) {
  static const std::string sql =
      fmt::format("SELECT COUNT(*) FROM social_posts WHERE reel_id = ?1 AND status IN {}", kSendingStates);
  auto n = db.query_value<std::int64_t>(sql, reel_id);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// An immediate transaction takes SQLite's write lock at the start, so no other connection can add
// or change a post between the two checks and the update.
Status reopen_failed_post(Db& db, std::int64_t post_id, std::int64_t reel_id, std::string_view platform) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  static const std::string newer_sql = fmt::format(
      "SELECT COUNT(*) FROM social_posts WHERE reel_id = ?1 AND platform = ?2 AND id > ?3 "
      "AND (status = 'published' OR status IN {})",
      kOpenStates);
  auto newer = db.query_value<std::int64_t>(newer_sql, reel_id, platform, post_id);
  if (!newer) return fail(newer.error());
  // Looks at higher ids only, and counts published posts as well as open ones. Reopening post 7
  // fails here when post 9 is already published on the platform, as the reel would otherwise be
  // sent there twice.
  if (newer->value_or(0) > 0)
    return fail(ErrorKind::Conflict, fmt::format("a newer post of this reel exists for platform {}", platform));
  auto open = count_open_posts(db, reel_id, platform);
  if (!open) return fail(open.error());
  // Catches what the check above lets through: an open post with a lower id, or this post itself
  // if it is still open.
  if (*open > 0) return fail(pending_post_conflict(platform));
  if (auto up = update_social_post_status(db, post_id, "pending", std::nullopt); !up) return fail(up.error());
  return tx->commit();
}

namespace {

// Runs `insert_one(post)` for every post inside one transaction, each after
// the check that no post of its platform is open for the reel; the new ids.
template <class F>
Result<std::vector<std::int64_t>> insert_all(Db& db, std::int64_t reel_id, const std::vector<NewPost>& posts,
                                             F insert_one) {
  // The write lock is held from the checks to the commit, so two calls for the same reel cannot
  // both find the platform free.
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  std::vector<std::int64_t> ids;
  ids.reserve(posts.size());
  // All platforms are checked before the first insert, so a conflict on the last post is found
  // before a row is written.
  for (const auto& p : posts) {
    auto open = count_open_posts(db, reel_id, p.platform);
    if (!open) return fail(open.error());
    if (*open > 0) return fail(pending_post_conflict(p.platform));
  }
  for (const auto& p : posts) {
    if (auto ins = insert_one(p); !ins) return fail(ins.error());
    // Has to be read right after its own insert, because the next one replaces the value. The ids
    // come out in the order of posts.
    ids.push_back(db.last_insert_rowid());
  }
  // The ids are handed out only after a successful commit, as before that the rows are not yet
  // permanent.
  if (auto c = tx->commit(); !c) return fail(c.error());
  return ids;
}

}  // namespace

Result<std::vector<std::int64_t>> insert_pending_posts(Db& db, std::int64_t reel_id,
                                                       const std::vector<NewPost>& posts) {
  // The status is not named, so the column's default applies, unlike in insert_scheduled_posts.
  return insert_all(db, reel_id, posts, [&](const NewPost& p) {
    return db.execute(
        "INSERT INTO social_posts (reel_id, platform, title, description, hashtags_json, visibility) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        reel_id, p.platform, p.title, p.description, p.hashtags_json, p.visibility);
  });
}

Result<std::vector<std::int64_t>> insert_scheduled_posts(Db& db, std::int64_t reel_id,
                                                         const std::vector<NewPost>& posts,
                                                         std::string_view scheduled_at,
                                                         std::optional<double> thumbnail_time) {
  // Both status columns are set to 'scheduled', because waiting_posts asks for both; with only one
  // of them the post would not come up as due.
  return insert_all(db, reel_id, posts, [&](const NewPost& p) {
    return db.execute(
        "INSERT INTO social_posts (reel_id, platform, title, description, hashtags_json, visibility, status, "
        "scheduled_at, scheduled_status, thumbnail_time) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'scheduled', ?7, 'scheduled', ?8)",
        reel_id, p.platform, p.title, p.description, p.hashtags_json, p.visibility, scheduled_at, thumbnail_time);
  });
}

// The condition on the status lets a post be fired once: a second call, or one after a
// cancellation, matches no row. A missed post still has the status 'scheduled' and can be fired
// too.
Result<std::int64_t> fire_scheduled_post(Db& db, std::int64_t post_id) {
  return db.execute("UPDATE social_posts SET status = 'pending' WHERE id = ?1 AND status = 'scheduled'", post_id);
}

// Leaves the status alone, so the post drops out of waiting_posts but can still be rescheduled,
// fired or cancelled.
Result<std::int64_t> mark_post_missed(Db& db, std::int64_t post_id) {
  return db.execute("UPDATE social_posts SET scheduled_status = 'missed' WHERE id = ?1 AND status = 'scheduled'",
                    post_id);
}

namespace {

// The posts waiting for their time, with `condition` on scheduled_at.
Result<std::vector<SocialPost>> waiting_posts(Db& db, std::string_view condition) {
  // Built on each call, as the text depends on the condition; a static string would keep the first
  // caller's condition for good. The condition becomes part of the SQL, so it must be fixed text,
  // as both callers below pass, and never input.
  const std::string sql =
      "SELECT id, reel_id, platform, platform_post_id, platform_url,\n"
      "                title, description, hashtags_json, visibility, status,\n"
      "                error, progress, published_at, created_at,\n"
      "                scheduled_at, scheduled_status, thumbnail_time\n"
      "         FROM social_posts\n"
      "         WHERE status = 'scheduled' AND scheduled_status = 'scheduled'\n"
      "           " +
      std::string(condition) +
      "\n"
      "         ORDER BY scheduled_at ASC";
  return db.query_cached(sql, read_record<SocialPost>);
}

}  // namespace

// Overdue posts are due as well. At 12:00 a post set for 11:40 is in both lists and one for 11:50
// only in list_due_posts; one for exactly 11:45 is not overdue yet. A caller that wants to treat
// late posts as missed has to mark them before it fires the due ones.
Result<std::vector<SocialPost>> list_overdue_posts(Db& db) {
  return waiting_posts(db, "AND scheduled_at < datetime('now', '-15 minutes')");
}

Result<std::vector<SocialPost>> list_due_posts(Db& db) {
  // The comparison is between texts, and datetime gives UTC as "YYYY-MM-DD HH:MM:SS", so
  // scheduled_at has to be stored in that same form to sort correctly.
  return waiting_posts(db, "AND scheduled_at <= datetime('now')");
}

// Setting scheduled_status again brings a missed post back into waiting_posts. A post that has
// already been fired or cancelled is not touched.
Result<std::int64_t> reschedule_post(Db& db, std::int64_t post_id, std::string_view scheduled_at) {
  return db.execute(
      "UPDATE social_posts SET scheduled_at = ?1, scheduled_status = 'scheduled' WHERE id = ?2 AND status = "
      "'scheduled'",
      scheduled_at, post_id);
}

Result<std::int64_t> cancel_scheduled_post(Db& db, std::int64_t post_id) {
  return db.execute(
      "UPDATE social_posts SET status = 'cancelled', scheduled_status = 'cancelled' WHERE id = ?1 AND status = "
      "'scheduled'",
      post_id);
}

Result<std::vector<ScheduledPost>> list_scheduled_posts(Db& db) {
  // Missed posts are included and sort first, since the CASE gives them 0 and the others 1; within
  // each group the earliest time leads.
  static const std::string sql = kScheduledPostColumns +
                                 " FROM social_posts sp JOIN social_reels sr ON sr.id = sp.reel_id "
                                 "WHERE sp.status = 'scheduled' "
                                 "ORDER BY CASE WHEN sp.scheduled_status = 'missed' THEN 0 ELSE 1 END, "
                                 "sp.scheduled_at ASC";
  return db.query_cached(sql, read_record<ScheduledPost>);
}

Result<std::optional<SocialAccount>> get_social_account(Db& db, std::string_view platform) {
  static const std::string sql = kSocialAccountColumns + " FROM social_accounts WHERE platform = ?1";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, platform); !b) return fail(b.error());
  return st->first(read_record<SocialAccount>);
}

}  // namespace vantorel::db
