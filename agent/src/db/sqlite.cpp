/*
 * Wraps SQLite's C interface in owning types that return errors as values. Db owns a Connection on
 * the heap; prepare and prepare_cached hand out Statements that point back to it, and a
 * Statement's rows are read through the read_column overloads, which check index and type before
 * touching the data. A cached statement leaves the connection's cache while in use and returns
 * when its Statement is released, so Statements must be gone before their Db. Transaction keeps a
 * pointer to the Db and rolls back unless committed. Connections are opened without SQLite's own
 * mutex, so two threads must not use one at the same time.
 */
#include "db/sqlite.hpp"
#include "common/text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

namespace vantorel::db {

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  return "Null";
}

// ---------------------------------------------------------------------------
// Errors keep their kind: a statement that waited for a lock past the busy
// timeout, or that was interrupted, is Busy (the caller may try again);
// everything else stays a plain error.

namespace {

// The low byte of an extended code is the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
// which is SQLITE_BUSY. Without the mask such codes would end up as Internal.
ErrorKind kind_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT: return ErrorKind::Busy;
    default: return ErrorKind::Internal;
  }
}

// The message is that of the latest call on the handle, so this must run before anything else uses
// the connection. Without a handle only the general text for the code is available.
Error error_of(sqlite3* h, int rc) {
  return Error{kind_of(rc), h ? std::string(sqlite3_errmsg(h)) : std::string(sqlite3_errstr(rc))};
}

// The number of virtual-machine steps between two looks at the limits: a
// look costs a clock read, and a few hundred steps take microseconds (more
// only where one step is a costly function call, as LIKE on long texts).
constexpr int kLimitCheckSteps = 500;

// SQLite calls this while a statement runs; a result other than 0 ends the statement with
// SQLITE_INTERRUPT, which kind_of turns into Busy. The cause is noted first so that the caller can
// tell the two limits apart. When both apply, stopped wins because it is looked at first.
int check_limits(void* p) {
  auto* limits = static_cast<StatementLimits*>(p);
  if (limits->stop && limits->stop->load(std::memory_order_relaxed)) {
    limits->cause = StatementLimits::Cause::stopped;
    return 1;
  }
  if (std::chrono::steady_clock::now() >= limits->deadline) {
    limits->cause = StatementLimits::Cause::deadline;
    return 1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection: the handle and a small cache of compiled statements.

struct Connection {
  sqlite3* handle = nullptr;
  std::string path;
  // Holds idle statements only, by their exact SQL text; one in use is owned by its Statement.
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  static constexpr std::size_t kCacheCapacity = 64;
  // What the connection's hooks point at: freed only after it has closed.
  std::vector<std::shared_ptr<void>> kept;

  // The cached statements are finalized first, as an unfinalized one would keep SQLite from really
  // closing the connection. The members, kept among them, are destroyed after this body.
  ~Connection() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    if (handle) sqlite3_close_v2(handle);
  }

  Error error() const {
    if (!handle) return Error{"database connection is closed"};
    return error_of(handle, sqlite3_extended_errcode(handle));
  }
};

// ---------------------------------------------------------------------------
// Row

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Ask this before a raw read: SQLite may convert a value in place when it is read as another type,
// and its reported type is then undefined.
StorageClass Row::storage_class(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

std::string Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string(n) : std::string();
}

std::int64_t Row::raw_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Row::raw_double(int index) const { return sqlite3_column_double(stmt_, index); }

// The text is fetched before its length because the fetch may convert the value and change the
// byte count. The view points into SQLite's memory and ends with the next step, reset or finalize
// of the statement.
std::string_view Row::raw_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Row::raw_blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty span.
  return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

// Reads for example "invalid column type Text at index 2 (enabled), expected Integer".
Error Row::type_error(int index, std::string_view expected) const {
  return Error{fmt::format("invalid column type {} at index {} ({}), expected {}",
                           storage_class_name(storage_class(index)), index, column_name(index), expected)};
}

namespace {
// SQLite leaves the result of an index outside the row undefined, so the readers test it here
// first.
Status check_index(const Row& row, int index) {
  if (index < 0 || index >= row.column_count())
    return fail(fmt::format("invalid column index {} (the row has {} columns)", index, row.column_count()));
  return {};
}
}  // namespace

// Accepts stored integers only: the text "5" or a NULL is an error rather than a silent conversion
// to 5 or 0.
Status read_column(const Row& row, int index, std::int64_t& out) {
  if (auto st = check_index(row, index); !st) return st;
  if (row.storage_class(index) != StorageClass::Integer) return fail(row.type_error(index, "Integer"));
  out = row.raw_int64(index);
  return {};
}

Status read_column(const Row& row, int index, std::uint32_t& out) {
  std::int64_t v = 0;
  if (auto st = read_column(row, index, v); !st) return st;
  // Without this test the cast would wrap: -1 would turn into 4294967295 and 4294967296 into 0.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("integer {} out of range at index {} ({})", v, index, row.column_name(index)));
  out = static_cast<std::uint32_t>(v);
  return {};
}

Status read_column(const Row& row, int index, bool& out) {
  std::int64_t v = 0;
  if (auto st = read_column(row, index, v); !st) return st;
  out = v != 0;
  return {};
}

// Integers are accepted too, since a whole number may be stored as one: 3 reads as 3.0.
Status read_column(const Row& row, int index, double& out) {
  if (auto st = check_index(row, index); !st) return st;
  switch (row.storage_class(index)) {
    case StorageClass::Real: out = row.raw_double(index); return {};
    case StorageClass::Integer: out = static_cast<double>(row.raw_int64(index)); return {};
    default: return fail(row.type_error(index, "Real"));
  }
}

// Copies nothing, so the view must not be kept past the current row; the std::string overload
// copies.
Status read_column(const Row& row, int index, std::string_view& out) {
  if (auto st = check_index(row, index); !st) return st;
  if (row.storage_class(index) != StorageClass::Text) return fail(row.type_error(index, "Text"));
  out = row.raw_text(index);
  return {};
}

Status read_column(const Row& row, int index, std::string& out) {
  std::string_view text;
  if (auto st = read_column(row, index, text); !st) return st;
  // SQLite does not check that stored text is valid UTF-8. Bad bytes are replaced rather than
  // failing the whole row.
  if (text::is_valid_utf8(text))
    out.assign(text);
  else
    out = text::utf8_lossy(text);
  return {};
}

Status read_column(const Row& row, int index, Bytes& out) {
  if (auto st = check_index(row, index); !st) return st;
  if (row.storage_class(index) != StorageClass::Blob) return fail(row.type_error(index, "Blob"));
  auto b = row.raw_blob(index);
  out.assign(b.begin(), b.end());
  return {};
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(o.stmt_), owner_(o.owner_), cached_(o.cached_), cache_key_(std::move(o.cache_key_)) {
  // Leaves the source empty, so its destructor neither finalizes nor caches the statement a second
  // time.
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is given up before its fields are overwritten; otherwise it would
    // leak.
    release();
    stmt_ = o.stmt_;
    owner_ = o.owner_;
    cached_ = o.cached_;
    cache_key_ = std::move(o.cache_key_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Returns a cached statement to its connection, or finalizes it. Nothing is evicted: when 64
// statements are already idle, this one is dropped. It is also dropped when the same SQL came back
// earlier, which happens when two users held it at once.
void Statement::release() {
  if (!stmt_) return;
  if (cached_ && owner_ && owner_->cache.size() < Connection::kCacheCapacity) {
    // The reset ends the read the statement may still hold open, and cleared bindings keep old
    // values from the next user.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    auto [it, inserted] = owner_->cache.try_emplace(std::move(cache_key_), stmt_);
    if (inserted) {
      stmt_ = nullptr;
      return;
    }
  }
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Error Statement::last_error() const {
  sqlite3* h = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
  if (!h) return Error{"statement is closed"};
  return error_of(h, sqlite3_extended_errcode(h));
}

namespace {
// An index out of range gets its own message with the parameter count; other codes carry SQLite's
// text.
Status bind_result(int rc, const Statement& st, sqlite3_stmt* h) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE)
    return fail(
        fmt::format("parameter index out of range (the statement has {} parameters)", sqlite3_bind_parameter_count(h)));
  sqlite3* db = sqlite3_db_handle(h);
  (void)st;
  if (!db) return fail("bind failed");
  return fail(error_of(db, rc));
}
}  // namespace

Status Statement::bind(int index, std::nullopt_t) { return bind_result(sqlite3_bind_null(stmt_, index), *this, stmt_); }

Status Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value), *this, stmt_);
}

Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // statement runs.
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                     *this, stmt_);
}

Status Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  // A null pointer would bind NULL; any valid address with length 0 binds an empty blob instead.
  const void* p = bytes.empty() ? static_cast<const void*>(&empty) : bytes.data();
  return bind_result(sqlite3_bind_blob64(stmt_, index, p, bytes.size(), SQLITE_TRANSIENT), *this, stmt_);
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value), *this, stmt_);
}

// The name includes its prefix, as in ":id". SQLite numbers parameters from 1 and answers 0 for an
// unknown name.
Result<int> Statement::parameter_index(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return fail(fmt::format("unknown statement parameter {}", name));
  return index;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which could replace the message. The reset leaves the
  // statement ready to be bound and run again.
  Error e = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Steps to the end and discards any rows, as a statement takes full effect only once it has run to
// completion.
Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

// Keeps the bound values; clear_bindings sets them to NULL.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

std::string Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string(s) : std::string();
}

// ---------------------------------------------------------------------------
// Db

Db::Db(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}
// Moving a Db moves only the pointer, so the Connection keeps its address and open Statements stay
// valid. A Transaction points at the Db itself, which therefore must not move while one is open.
Db::Db(Db&& o) noexcept = default;
Db& Db::operator=(Db&& o) noexcept = default;
Db::~Db() = default;

// Read-only mode never creates the file. The read-write mode creates a missing one and also takes
// "file:" URIs.
Result<Db> Db::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = mode == OpenMode::ReadOnly
                  ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                  : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  auto conn = std::make_unique<Connection>();
  conn->path = path.string();
  int rc = sqlite3_open_v2(conn->path.c_str(), &conn->handle, flags, nullptr);
  // SQLite usually sets the handle even when opening fails. The message is read from it here, and
  // conn closes it on return.
  if (rc != SQLITE_OK) return fail(error_of(conn->handle, rc));
  sqlite3_extended_result_codes(conn->handle, 1);
  Db db(std::move(conn));
  // Debian's SQLite is built with foreign keys off; references are enforced
  // in every connection of the agent.
  if (auto st = db.exec_batch("PRAGMA foreign_keys = ON"); !st) return fail(st.error());
  return db;
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement only; exec_batch is the one for several. Blank text or a lone
  // comment compiles to no statement at all, which the null test below reports.
  int rc = sqlite3_prepare_v2(conn_->handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(conn_->error());
  if (!stmt) return fail("empty SQL statement");
  return Statement(stmt, conn_.get());
}

// Takes an idle statement out of the cache, or compiles one, and marks it so that release puts it
// back. As it is out of the cache while in use, a nested call with the same SQL gets a statement
// of its own and cannot disturb the first.
Result<Statement> Db::prepare_cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = conn_->cache.find(key); it != conn_->cache.end()) {
    Statement st(it->second, conn_.get());
    conn_->cache.erase(it);
    st.cached_ = true;
    st.cache_key_ = std::move(key);
    return st;
  }
  auto st = prepare(sql);
  if (!st) return st;
  st->cached_ = true;
  st->cache_key_ = std::move(key);
  return st;
}

Status Db::exec_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(conn_->handle, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied into the Error before SQLite's buffer is freed.
    Error e{kind_of(rc), err ? err : sqlite3_errmsg(conn_->handle)};
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return {};
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_->handle); }
std::int64_t Db::changes() const { return sqlite3_changes64(conn_->handle); }

Status Db::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(conn_->handle, milliseconds) != SQLITE_OK) return fail(conn_->error());
  return {};
}

// Autocommit is off exactly while a transaction is open, so this also sees one begun by plain SQL.
bool Db::in_transaction() const { return sqlite3_get_autocommit(conn_->handle) == 0; }
const std::string& Db::path() const { return conn_->path; }
void Db::keep_alive(std::shared_ptr<void> owner) { conn_->kept.push_back(std::move(owner)); }

sqlite3* Db::handle() const { return conn_->handle; }
std::string Db::last_error_message() const { return conn_->error().message; }

// A connection has one progress handler, so a new limit replaces the old one and covers every
// statement on the connection. The limits object must stay alive until limit is called with null.
void Db::limit(StatementLimits* limits) {
  if (limits)
    sqlite3_progress_handler(conn_->handle, kLimitCheckSteps, check_limits, limits);
  else
    sqlite3_progress_handler(conn_->handle, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(Db& db, Kind kind) {
  // IMMEDIATE takes the write lock now, so a wait for another writer happens here; a plain BEGIN
  // takes its locks at the first read or write.
  if (auto st = db.exec_batch(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) return fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

Status Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  auto st = db_->exec_batch("COMMIT");
  // After a failed COMMIT the transaction stays attached: the caller may try again, and the
  // destructor rolls back otherwise.
  if (st) db_ = nullptr;
  return st;
}

Status Transaction::rollback() {
  if (!db_) return {};
  Db* db = db_;
  db_ = nullptr;
  // SQLite ends a transaction by itself on some errors, such as a full disk; a ROLLBACK after that
  // would fail.
  if (!db->in_transaction()) return {};
  return db->exec_batch("ROLLBACK");
}

}  // namespace vantorel::db
