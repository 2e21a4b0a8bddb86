#pragma once
// Whether a database file from outside (a backup about to be restored) is
// one of the agent's own. "Own" is what create_schema (db/schema.hpp) makes,
// built afresh in a scratch database for each check, so the check never
// drifts from the start-up's schema code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

// The size of the header at the start of every SQLite database file.
inline constexpr std::size_t kFileHeaderSize = 100;

// The size of the database file that a SQLite file header states: the page
// size (bytes 16-17, big-endian; 1 stands for 65536) times the page count
// (bytes 28-31). None when the bytes are not a SQLite header, the page size
// is not one SQLite writes, the count is 0, or the count is stale (SQLite
// trusts it only while bytes 92-95 equal the change counter of bytes 24-27).
std::optional<std::uint64_t> declared_file_size(std::string_view header);

// Compares the database open in `candidate` with a scratch database built by
// create_schema. Every table, index, view and trigger of the candidate (its
// sqlite_master rows, internal ones included) must be one the scratch
// database has, of the same type and on the same table, with the same SQL
// (compared token by token: blanks and letter case aside); a table's columns
// and constraints are compared one by one, and a table, an index, or a
// column that create_schema adds to older files (is_added_column) may be
// missing. The text encoding must be the same and user_version no newer.
// A BadInput error naming the first difference otherwise.
Status match_own_schema(Db& candidate);

}  // namespace vantorel::db
