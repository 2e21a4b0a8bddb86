/*
 * Gathers the encrypted values of two tables into one flat list and writes a single replacement
 * back to the place an entry came from. Each entry carries its column and the identity of its row,
 * so a caller can walk the result of list_sealed_values and hand an entry to replace_sealed_value
 * unchanged. No transaction is opened here: several replacements are all or nothing only inside
 * one that the caller holds.
 */
#include "db/sealed_values.hpp"

#include "db/accounts.hpp"
#include "db/settings.hpp"

namespace vantorel::db {

Result<std::vector<SealedValue>> list_sealed_values(Db& db) {
  std::vector<SealedValue> out;
  for (auto& row : VTRY(list_secret_rows(db))) {
    SealedValue v;
    v.secret_name = std::move(row.key);
    v.ciphertext = std::move(row.ciphertext);
    v.nonce = std::move(row.nonce);
    out.push_back(std::move(v));
  }
  for (auto& account : VTRY(list_social_accounts(db))) {
    SealedValue access;
    access.column = SealedColumn::access_token;
    access.account_id = account.id;
    // Copied, not moved: the refresh entry below still needs the platform.
    access.platform = account.platform;
    access.ciphertext = std::move(account.access_token_enc);
    access.nonce = std::move(account.access_token_nonce);
    out.push_back(std::move(access));
    // A refresh token is listed only when both its ciphertext and its nonce are present.
    if (account.refresh_token_enc && account.refresh_token_nonce) {
      SealedValue refresh;
      refresh.column = SealedColumn::refresh_token;
      refresh.account_id = account.id;
      refresh.platform = std::move(account.platform);
      refresh.ciphertext = std::move(*account.refresh_token_enc);
      refresh.nonce = std::move(*account.refresh_token_nonce);
      out.push_back(std::move(refresh));
    }
  }
  return out;
}

// Writes ciphertext and nonce in one UPDATE, so a row never pairs a new one with an old one. An
// UPDATE creates no row, so a value deleted since it was listed does not come back.
Status replace_sealed_value(Db& db, const SealedValue& at, const Bytes& ciphertext, const Bytes& nonce) {
  switch (at.column) {
    case SealedColumn::secret:
      return status_of(db.execute("UPDATE secrets SET ciphertext = ?1, nonce = ?2 WHERE key = ?3", ciphertext, nonce,
                                  at.secret_name));
    case SealedColumn::access_token:
      return status_of(
          db.execute("UPDATE social_accounts SET access_token_enc = ?1, access_token_nonce = ?2 WHERE id = ?3",
                     ciphertext, nonce, at.account_id));
    case SealedColumn::refresh_token: break;
  }
  return status_of(
      db.execute("UPDATE social_accounts SET refresh_token_enc = ?1, refresh_token_nonce = ?2 WHERE id = ?3",
                 ciphertext, nonce, at.account_id));
}

std::string sealed_value_name(const SealedValue& v) {
  switch (v.column) {
    case SealedColumn::secret: return "secret " + v.secret_name;
    case SealedColumn::access_token: return v.platform + " account access token";
    case SealedColumn::refresh_token: break;
  }
  return v.platform + " account refresh token";
}

}  // namespace vantorel::db
