/*
 * Turns a platform's plain tokens into one stored, encrypted login and back again. Storing
 * encrypts with the caller's key and hands the sealed texts and their nonces to the accounts
 * table; reading takes a record already loaded and decrypts with the same key. A failed step comes
 * back as an error, and no state is kept between calls.
 */
#include "social/accounts.hpp"

#include "db/accounts.hpp"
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
  db::SealedLogin login;
  login.access_token_enc = std::move(access->ciphertext);
  login.access_token_nonce = std::move(access->nonce);
  // Without a refresh token both of its fields stay unset, the pair that the decryption later
  // reads as absent.
  if (refresh_token) {
    auto r = encrypt_secret(key, *refresh_token);
    if (!r) return fail(r.error());
    login.refresh_token_enc = std::move(r->ciphertext);
    login.refresh_token_nonce = std::move(r->nonce);
  }
  login.token_expires_at = token_expires_at;
  login.scopes = scopes;
  return db::upsert_social_account(conn, platform, username, platform_user_id, login);
}

Result<AccountTokens> decrypt_account_tokens(const SecretKey& key, const model::SocialAccount& account) {
  auto wrap = [](const Error& e) { return fail(e.context("failed to decrypt tokens")); };
  AccountTokens out;
  auto access = decrypt_secret(key, account.access_token_enc, account.access_token_nonce);
  if (!access) return wrap(access.error());
  out.access_token = std::move(*access);
  // A ciphertext without its nonce can't be opened, so half a pair counts as no refresh token
  // rather than an error. A full pair that fails to decrypt fails the whole call, even though the
  // access token was read.
  if (account.refresh_token_enc && account.refresh_token_nonce) {
    auto refresh = decrypt_secret(key, *account.refresh_token_enc, *account.refresh_token_nonce);
    if (!refresh) return wrap(refresh.error());
    out.refresh_token = std::move(*refresh);
  }
  return out;
}

}  // namespace vantorel::social
