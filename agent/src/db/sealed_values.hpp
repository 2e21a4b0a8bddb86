#pragma once
// Every value sealed under the secrets key, wherever it is stored: the rows
// of `secrets` and the two tokens of each `social_accounts` row. A change of
// the key reads them all and writes back the ones it seals again.
#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace vantorel::db {

enum class SealedColumn { secret, access_token, refresh_token };

struct SealedValue {
  SealedColumn column = SealedColumn::secret;
  std::string secret_name;      // the secret's name (SealedColumn::secret)
  std::int64_t account_id = 0;  // the social account's row (the token columns)
  std::string platform;         // and its platform, to name it
  Bytes ciphertext;
  Bytes nonce;
};

// The secrets' rows in table order, then each account's access token and,
// where it has one, its refresh token.
Result<std::vector<SealedValue>> list_sealed_values(Db& db);

// Puts `ciphertext` and `nonce` where `at` was read from.
Status replace_sealed_value(Db& db, const SealedValue& at, const Bytes& ciphertext, const Bytes& nonce);

// "secret relay_token", "youtube account access token": what a log line may
// say of a value (never the value).
std::string sealed_value_name(const SealedValue& v);

}  // namespace vantorel::db
