#pragma once
// The connected social accounts as the accounts routes list and remove them
// (social/accounts.hpp stores them).
#include <cstdint>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// Every account, oldest connection first (a reconnected platform keeps its
// place); tokens still encrypted.
Result<std::vector<model::SocialAccount>> list_social_accounts(Db& db);

// Removes the account with this id; the number of rows removed (0 or 1).
Result<std::int64_t> delete_social_account(Db& db, std::int64_t id);

}  // namespace vantorel::db
