#pragma once
// Connected social accounts: one row of social_accounts per platform, its
// access and refresh tokens encrypted with the secret store, each under a
// nonce of its own. Connecting a platform again replaces its row in place
// (same id and created_at).
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.hpp"
#include "model/records.hpp"

namespace vantorel {
struct SecretKey;
namespace db {
class Db;
}
}  // namespace vantorel

namespace vantorel::social {

// The fixed scopes text stored with an account of `platform` (empty for an
// unknown platform).
std::string_view account_scopes(std::string_view platform);

// Encrypts the tokens and upserts the platform's row. The caller holds the
// connection's lock. Nothing is written when an encryption fails.
Status store_social_account(db::Db& conn, const SecretKey& key, std::string_view platform,
                            const std::optional<std::string>& username,
                            const std::optional<std::string>& platform_user_id, std::string_view access_token,
                            const std::optional<std::string>& refresh_token,
                            const std::optional<std::string>& token_expires_at,
                            const std::optional<std::string>& scopes);

// The plain tokens of a stored account. The refresh token is present only
// when both of its columns are. Error: "failed to decrypt tokens: <cause>".
struct AccountTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
Result<AccountTokens> decrypt_account_tokens(const SecretKey& key, const model::SocialAccount& account);

}  // namespace vantorel::social
