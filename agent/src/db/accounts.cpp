/*
 * Lists, deletes, renews and upserts the rows of social_accounts, which holds one row per
 * platform. Tokens pass through as ciphertext with their nonces; nothing here seals or opens them.
 * A new login goes in whole through the upsert, while a renewal goes through a conditional update
 * that compares the ciphertexts the caller started from. Each function runs a single statement, so
 * none opens a transaction.
 */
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

// The held ciphertexts act as a version check on the row. `IS ?9` lets an absent held_refresh
// match a NULL column, which `=` would not do in SQL. A renewal without scopes keeps the stored
// ones, but a missing refresh token or expiry overwrites the old value with NULL.
Result<bool> store_renewed_login(Db& db, std::int64_t id, const Bytes& held_access,
                                 const std::optional<Bytes>& held_refresh, const SealedLogin& renewed) {
  // One statement: the check of what the row holds and the write cannot be
  // parted by another writer.
  auto n = db.execute(
      "UPDATE social_accounts SET access_token_enc = ?1, access_token_nonce = ?2, refresh_token_enc = ?3, "
      "refresh_token_nonce = ?4, token_expires_at = ?5, scopes = coalesce(?6, scopes), updated_at = datetime('now') "
      "WHERE id = ?7 AND access_token_enc = ?8 AND refresh_token_enc IS ?9",
      renewed.access_token_enc, renewed.access_token_nonce, renewed.refresh_token_enc, renewed.refresh_token_nonce,
      renewed.token_expires_at, renewed.scopes, id, held_access, held_refresh);
  // Only a failed statement is an error; a row that no longer matches gives false.
  if (!n) return fail(n.error());
  return *n > 0;
}

// ON CONFLICT(platform) needs a unique index on that column. Unlike a renewal, a login without
// scopes clears the stored ones.
Status upsert_social_account(Db& db, std::string_view platform, const std::optional<std::string>& username,
                             const std::optional<std::string>& platform_user_id, const SealedLogin& login) {
  return status_of(db.execute(
      "INSERT INTO social_accounts (platform, username, platform_user_id, access_token_enc, access_token_nonce, "
      "refresh_token_enc, refresh_token_nonce, token_expires_at, scopes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(platform) DO UPDATE SET username = excluded.username, "
      "platform_user_id = excluded.platform_user_id, access_token_enc = excluded.access_token_enc, "
      "access_token_nonce = excluded.access_token_nonce, refresh_token_enc = excluded.refresh_token_enc, "
      "refresh_token_nonce = excluded.refresh_token_nonce, token_expires_at = excluded.token_expires_at, "
      "scopes = excluded.scopes, updated_at = datetime('now')",
      platform, username, platform_user_id, login.access_token_enc, login.access_token_nonce, login.refresh_token_enc,
      login.refresh_token_nonce, login.token_expires_at, login.scopes));
}

}  // namespace vantorel::db
