#pragma once
// The data directory holds the chat history, the secrets and their key: it
// is private to its user and used by one agent at a time.
#include <string>

#include "infra/result.hpp"

namespace vantorel {

// Creates `path` with every missing parent, permission bits 0700; an existing
// directory is kept as it is. A failure is logged as WARN `what` with the
// fields `path` and `error`, and start-up goes on.
void create_private_dir(const std::string& path, const char* what);

// Takes the exclusive lock on the file "agent.lock" in `dir` and holds it
// until the process ends. Fails with "another agent is using " and `dir`
// when another process holds it.
Status lock_data_dir(const std::string& dir);

// The database file and its write-ahead log and shared-memory files readable
// and writable by their owner only: creates the database file empty with
// permission bits 0600 when it is missing (SQLite gives the other two the
// database file's bits) and takes every other bit off the existing ones.
Status make_database_private(const std::string& db_path);

}  // namespace vantorel
