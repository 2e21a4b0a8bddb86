#include "social/accounts.hpp"

#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "social/platform_table.hpp"

namespace vantorel::social {

std::string_view account_scopes(std::string_view platform) {
  const PlatformInfo* p = platform_info(platform);
  return p ? p->scopes : std::string_view();
}

Status store_social_account(db::Db& conn, const SecretKey& key, std::string_view platform,
                            const std::optional<std::string>& username,
                            const std::optional<std::string>& platform_user_id, std::string_view access_token,
                            const std::optional<std::string>& refresh_token,
                            const std::optional<std::string>& token_expires_at,
                            const std::optional<std::string>& scopes) {
  auto access = encrypt_secret(key, access_token);
  if (!access) return fail(access.error());
  std::optional<EncryptedSecret> refresh;
  if (refresh_token) {
    auto r = encrypt_secret(key, *refresh_token);
    if (!r) return fail(r.error());
    refresh = std::move(*r);
  }
  std::optional<Bytes> refresh_enc, refresh_nonce;
  if (refresh) {
    refresh_enc = refresh->ciphertext;
    refresh_nonce = refresh->nonce;
  }
  auto n = conn.execute(
      "INSERT INTO social_accounts (platform, username, platform_user_id, access_token_enc, access_token_nonce, "
      "refresh_token_enc, refresh_token_nonce, token_expires_at, scopes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(platform) DO UPDATE SET username = excluded.username, "
      "platform_user_id = excluded.platform_user_id, access_token_enc = excluded.access_token_enc, "
      "access_token_nonce = excluded.access_token_nonce, refresh_token_enc = excluded.refresh_token_enc, "
      "refresh_token_nonce = excluded.refresh_token_nonce, token_expires_at = excluded.token_expires_at, "
      "scopes = excluded.scopes, updated_at = datetime('now')",
      platform, username, platform_user_id, access->ciphertext, access->nonce, refresh_enc, refresh_nonce,
      token_expires_at, scopes);
  if (!n) return fail(n.error());
  return {};
}

Result<AccountTokens> decrypt_account_tokens(const SecretKey& key, const model::SocialAccount& account) {
  auto wrap = [](const Error& e) { return fail(e.context("failed to decrypt tokens")); };
  AccountTokens out;
  auto access = decrypt_secret(key, account.access_token_enc, account.access_token_nonce);
  if (!access) return wrap(access.error());
  out.access_token = std::move(*access);
  if (account.refresh_token_enc && account.refresh_token_nonce) {
    auto refresh = decrypt_secret(key, *account.refresh_token_enc, *account.refresh_token_nonce);
    if (!refresh) return wrap(refresh.error());
    out.refresh_token = std::move(*refresh);
  }
  return out;
}

}  // namespace vantorel::social
