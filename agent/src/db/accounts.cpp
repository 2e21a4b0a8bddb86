#include "db/accounts.hpp"

#include "db/rows.hpp"

namespace vantorel::db {

Result<std::vector<model::SocialAccount>> list_social_accounts(Db& db) {
  // Rows connected in the same second keep the order of their ids.
  return db.query_cached(
      "SELECT id, platform, username, platform_user_id, access_token_enc, access_token_nonce, refresh_token_enc, "
      "refresh_token_nonce, token_expires_at, scopes, created_at, updated_at FROM social_accounts "
      "ORDER BY created_at, id",
      read_record<model::SocialAccount>);
}

Result<std::int64_t> delete_social_account(Db& db, std::int64_t id) {
  return db.execute("DELETE FROM social_accounts WHERE id = ?1", id);
}

}  // namespace vantorel::db
