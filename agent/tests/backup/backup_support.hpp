#pragma once
// What the backup tests share: real SQLite files filled to a chosen size,
// the real gzip and openssl commands, and the listing of a backups folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "server/server_fixture.hpp"
#include "support.hpp"

namespace vantorel::test {

// The standard output of `command` run by the shell, and its exit status.
struct ShellResult {
  int status = -1;
  std::string out;
};

// The "error" text of an answer, or its whole body when it has none.
inline std::string error_of(const Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

inline ShellResult shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

inline std::string sh_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A WAL database at `path` with the table `filler` (id, blob) of about
// `megabytes` MiB.
inline void make_filled_database(const std::filesystem::path& path, int megabytes) {
  auto conn = db::open_db(path);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(
      conn->exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS filler (id INTEGER PRIMARY KEY, "
                       "payload BLOB NOT NULL);"));
  ASSERT_TRUE(conn->exec_batch("BEGIN"));
  for (int i = 0; i < megabytes * 64; ++i)
    ASSERT_TRUE(conn->execute("INSERT INTO filler (payload) VALUES (randomblob(16384))"));
  ASSERT_TRUE(conn->exec_batch("COMMIT"));
}

// The agent's own database at `path` (made as the start-up makes it when
// missing) holding about `megabytes` MiB more of chat messages, 64 to the
// MiB: a database every restore check accepts.
inline void fill_agent_database(const std::filesystem::path& path, int megabytes) {
  auto conn = db::init_database(path);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec_batch("BEGIN"));
  for (int i = 0; i < megabytes * 64; ++i)
    ASSERT_TRUE(conn->execute(
        "INSERT INTO chat_messages (platform, username, message) VALUES ('twitch', 'filler', hex(randomblob(8192)))"));
  ASSERT_TRUE(conn->exec_batch("COMMIT"));
}

inline std::int64_t count_rows(const std::filesystem::path& db, const std::string& table) {
  auto conn = db::open_db(db);
  if (!conn) return -1;
  auto n = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM " + table);
  return n && *n ? **n : -1;
}

inline std::string integrity_of(const std::filesystem::path& db) {
  auto conn = db::open_db(db);
  if (!conn) return "cannot open: " + conn.error().message;
  auto v = conn->query_value<std::string>("PRAGMA integrity_check");
  if (!v) return "cannot check: " + v.error().message;
  return v->value_or("");
}

// `gunzip -c` of a backup file into `out` with the real gzip command.
inline ::testing::AssertionResult gunzip_to(const std::filesystem::path& gz, const std::filesystem::path& out) {
  auto r = shell("gzip -dc " + sh_quote(gz) + " > " + sh_quote(out) + " 2>&1; echo $?");
  if (r.out != "0\n") return ::testing::AssertionFailure() << "gzip -dc failed: " << r.out;
  return ::testing::AssertionSuccess();
}

// The names in `dir`, sorted (none when it is missing).
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The first `n` bytes of a file as lower-case hex.
inline std::string head_hex(const std::filesystem::path& p, std::size_t n) {
  const std::string bytes = read_file(p).substr(0, n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace vantorel::test
