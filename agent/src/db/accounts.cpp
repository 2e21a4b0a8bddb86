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

Result<bool> store_renewed_login(Db& db, std::int64_t id, const Bytes& held_access,
                                 const std::optional<Bytes>& held_refresh, const RenewedLogin& renewed) {
  // One statement: the check of what the row holds and the write cannot be
  // parted by another writer.
  auto n = db.execute(
      "UPDATE social_accounts SET access_token_enc = ?1, access_token_nonce = ?2, refresh_token_enc = ?3, "
      "refresh_token_nonce = ?4, token_expires_at = ?5, scopes = coalesce(?6, scopes), updated_at = datetime('now') "
      "WHERE id = ?7 AND access_token_enc = ?8 AND refresh_token_enc IS ?9",
      renewed.access_token_enc, renewed.access_token_nonce, renewed.refresh_token_enc, renewed.refresh_token_nonce,
      renewed.token_expires_at, renewed.scopes, id, held_access, held_refresh);
  if (!n) return fail(n.error());
  return *n > 0;
}

}  // namespace vantorel::db
