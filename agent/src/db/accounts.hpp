#pragma once
// The connected social accounts as the accounts routes list and remove them
// (social/accounts.hpp stores them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// Every account, oldest connection first (a reconnected platform keeps its
// place); tokens still encrypted.
Result<std::vector<model::SocialAccount>> list_social_accounts(Db& db);

// Removes the account with this id; the number of rows removed (0 or 1).
Result<std::int64_t> delete_social_account(Db& db, std::int64_t id);

// The sealed tokens of a login (a new one or a renewal) and what goes with them.
struct SealedLogin {
  Bytes access_token_enc;
  Bytes access_token_nonce;
  std::optional<Bytes> refresh_token_enc;  // none: both refresh columns NULL
  std::optional<Bytes> refresh_token_nonce;
  std::optional<std::string> token_expires_at;
  std::optional<std::string> scopes;
};

// Writes `renewed` into the account row `id`, but only while that row still
// holds the token ciphertexts the renewal started from (`held_access`, and
// `held_refresh` or no refresh token): a row removed during the renewal stays
// removed and a platform connected again meanwhile keeps its new tokens.
// Whether the row was written.
Result<bool> store_renewed_login(Db& db, std::int64_t id, const Bytes& held_access,
                                 const std::optional<Bytes>& held_refresh, const SealedLogin& renewed);

// Upserts the row of `platform` with a new login: a platform connected again
// keeps its row (id and created_at) and takes everything else from `login`.
Status upsert_social_account(Db& db, std::string_view platform, const std::optional<std::string>& username,
                             const std::optional<std::string>& platform_user_id, const SealedLogin& login);

}  // namespace vantorel::db
