#include "db/posts.hpp"
#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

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

Result<std::int64_t> update_social_post_status(Db& db, std::int64_t post_id, std::string_view status,
                                               const std::optional<std::string>& error) {
  return write_post_state(db, post_id, status, error, 0.0, std::nullopt, std::nullopt);
}

Result<std::optional<SocialAccount>> get_social_account(Db& db, std::string_view platform) {
  static const std::string sql = kSocialAccountColumns + " FROM social_accounts WHERE platform = ?1";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, platform); !b) return fail(b.error());
  return st->first(read_record<SocialAccount>);
}

}  // namespace vantorel::db
