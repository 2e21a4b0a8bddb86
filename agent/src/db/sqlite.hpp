#pragma once
// A small owning wrapper over the SQLite C API: a connection (`Db`), a
// prepared statement with positional or named parameters (`Statement`), the
// current row of a statement (`Row`) and strict typed column readers.
//
// Reading is strict: an integer or boolean column must hold INTEGER, a double
// REAL or INTEGER, a text TEXT in valid UTF-8, bytes a BLOB; NULL only fills
// an optional. Anything else is an error that names the column, never a
// silent zero.
//
//   auto db = VTRY(open_db(path));
//   auto rows = VTRY(db.query<Clip>("SELECT ... WHERE id = ?1", clip_from_row, id));
//   VTRY(db.execute("UPDATE clips SET label = ?1 WHERE id = ?2", label, id));
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantorel::db {

// The outcome of a write whose count or row id the caller does not need.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

enum class StorageClass { Integer, Real, Text, Blob, Null };
std::string_view storage_class_name(StorageClass c);

struct Connection;  // the open handle and its statement cache (sqlite.cpp)

// The current row of a statement; valid until the statement steps again.
class Row {
public:
  int column_count() const;
  StorageClass storage_class(int index) const;
  bool is_null(int index) const { return storage_class(index) == StorageClass::Null; }
  std::string column_name(int index) const;

  template <class T>
  Result<T> get(int index) const;

  // Raw accessors for readers that checked the storage class themselves.
  std::int64_t raw_int64(int index) const;
  double raw_double(int index) const;
  std::string_view raw_text(int index) const;
  std::span<const std::uint8_t> raw_blob(int index) const;

  // The column type error naming the column: "invalid column type Text at
  // index 3 (cooldown_s), expected Integer".
  Error type_error(int index, std::string_view expected) const;

private:
  friend class Statement;
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  sqlite3_stmt* stmt_;
};

// Typed column readers. Each checks the storage class strictly (see above).
Status read_column(const Row& row, int index, std::int64_t& out);
Status read_column(const Row& row, int index, std::uint32_t& out);  // INTEGER in 0..4294967295
Status read_column(const Row& row, int index, bool& out);           // INTEGER, non-zero is true
Status read_column(const Row& row, int index, double& out);         // REAL or INTEGER
// TEXT in UTF-8. A stored text that is not (a file restored from elsewhere,
// an older version's row) is read with U+FFFD in place of each ill-formed
// part; the row itself stays as it is.
Status read_column(const Row& row, int index, std::string& out);
// TEXT as stored, without a copy: the view is the statement's own and ends
// when it steps again. It may hold ill-formed UTF-8; the JSON writer
// (text::append_json_string) repairs it as the reader above does.
Status read_column(const Row& row, int index, std::string_view& out);
Status read_column(const Row& row, int index, Bytes& out);  // BLOB

template <class T>
Status read_column(const Row& row, int index, std::optional<T>& out) {
  if (row.is_null(index)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto st = read_column(row, index, value); !st) return st;
  out = std::move(value);
  return {};
}

// Reads columns 0, 1, 2, ... into `out...` in order; stops at the first error.
template <class... T>
Status read_columns(const Row& row, T&... out) {
  int index = 0;
  Status st;
  ((st ? void(st = read_column(row, index++, out)) : void()), ...);
  return st;
}

template <class T>
Result<T> Row::get(int index) const {
  T value{};
  if (auto st = read_column(*this, index, value); !st) return fail(st.error());
  return value;
}

// The bounds of the statements run on a connection while they are
// installed on it (Db::limit): a statement still running at `deadline`, or
// once `*stop` reads true, ends with the interrupt error (ErrorKind::Busy)
// and its transaction is rolled back. `stop` may be raised from any thread;
// everything else belongs to the thread that runs the statements.
struct StatementLimits {
  enum class Cause { none, deadline, stopped };

  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* stop = nullptr;
  // What ended a statement early; none while nothing did.
  Cause cause = Cause::none;
};

// A prepared statement. Parameters are 1-based (?1, ?2, ...). A statement
// taken from the connection's cache goes back to it when destroyed.
class Statement {
public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::nullopt_t);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::span<const std::uint8_t> bytes);
  Status bind(int index, const Bytes& bytes) { return bind(index, std::span<const std::uint8_t>(bytes)); }
  template <std::integral I>
  Status bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point F>
  requires(!std::same_as<F, double>) Status bind(int index, F value) { return bind(index, static_cast<double>(value)); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // The 1-based index of a named parameter (":limit"), or an error.
  Result<int> parameter_index(std::string_view name) const;
  template <class T>
  Status bind_named(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return fail(index.error());
    return bind(*index, value);
  }

  // Binds ?1, ?2, ... to `args...` in order.
  template <class... A>
  Status bind_all(const A&... args) {
    int index = 1;
    Status st;
    ((st ? void(st = bind(index++, args)) : void()), ...);
    return st;
  }

  // Steps once: true when a row is ready (read it with row()), false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  // Steps until the statement is done (for writes).
  Status run();
  // Resets the statement so it can run again; bindings stay.
  void reset();
  void clear_bindings();

  // Every remaining row through `reader` (Result<T>(const Row&)); the first
  // failing step or row fails the whole call.
  template <class F>
  auto collect(F&& reader) -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    std::vector<T> out;
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto item = reader(row());
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
  }

  // The first row through `reader`, or none when there is no row.
  template <class F>
  auto first(F&& reader) -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<T>{};
    auto item = reader(row());
    if (!item) return fail(item.error());
    return std::optional<T>(std::move(*item));
  }

  std::string sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

private:
  friend class Db;
  Statement(sqlite3_stmt* s, Connection* owner) : stmt_(s), owner_(owner) {}
  Status bind_int64(int index, std::int64_t value);
  Error last_error() const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  Connection* owner_ = nullptr;
  bool cached_ = false;
  std::string cache_key_;
};

enum class OpenMode { ReadWrite, ReadOnly };

// One open connection. Movable, not copyable; statements prepared on it must
// not outlive it. A connection is used by one thread at a time.
class Db {
public:
  // Opens `path`: ReadWrite = read-write, create when missing, URI names, no
  // internal mutex; ReadOnly = read-only, no internal mutex. Foreign-key
  // enforcement is switched on in every connection.
  static Result<Db> open(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWrite);

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  Result<Statement> prepare(std::string_view sql);
  // Like prepare, but keeps the compiled statement for the next call with the
  // same text.
  Result<Statement> prepare_cached(std::string_view sql);

  // Runs a text of one or more statements without parameters; stops at the
  // first failing statement.
  Status exec_batch(std::string_view sql);

  // Prepares `sql` and binds `args...` as ?1, ?2, ...: the statement, for a
  // caller that steps it itself.
  template <class... A>
  Result<Statement> prepare_bound(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    return st;
  }

  // Prepares `sql`, binds `args...` as ?1, ?2, ..., runs it; the number of changed rows.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return changes();
  }

  // Every row of `sql` (bound with `args...`) through `reader`.
  template <class F, class... A>
  auto query(std::string_view sql, F&& reader, const A&... args) {
    using R = decltype(std::declval<Statement&>().collect(reader));
    auto st = prepare(sql);
    if (!st) return R(fail(st.error()));
    if (auto b = st->bind_all(args...); !b) return R(fail(b.error()));
    return st->collect(reader);
  }

  // query on the statement kept in the connection's cache (prepare_cached):
  // for the reads the HTTP edge runs again and again.
  template <class F, class... A>
  auto query_cached(std::string_view sql, F&& reader, const A&... args) {
    using R = decltype(std::declval<Statement&>().collect(reader));
    auto st = prepare_cached(sql);
    if (!st) return R(fail(st.error()));
    if (auto b = st->bind_all(args...); !b) return R(fail(b.error()));
    return st->collect(reader);
  }

  // The first row of `sql` through `reader`, or none.
  template <class F, class... A>
  auto query_one(std::string_view sql, F&& reader, const A&... args) {
    using R = decltype(std::declval<Statement&>().first(reader));
    auto st = prepare(sql);
    if (!st) return R(fail(st.error()));
    if (auto b = st->bind_all(args...); !b) return R(fail(b.error()));
    return st->first(reader);
  }

  // The first column of the first row as T, or none.
  template <class T, class... A>
  Result<std::optional<T>> query_value(std::string_view sql, const A&... args) {
    return query_one(
        sql, [](const Row& r) { return r.get<T>(0); }, args...);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  Status set_busy_timeout(int milliseconds);
  bool in_transaction() const;
  const std::string& path() const;
  sqlite3* handle() const;
  // Keeps `owner` (what a hook installed on the handle points at) until the
  // connection has closed.
  void keep_alive(std::shared_ptr<void> owner);
  // The connection's last error message (sqlite3_errmsg).
  std::string last_error_message() const;

  // Installs `limits` (which must outlive the installation) for every
  // statement from now on, or removes them (nullptr).
  void limit(StatementLimits* limits);

private:
  explicit Db(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> conn_;
};

// Installs limits on a connection for one scope.
class LimitScope {
public:
  LimitScope(Db& db, StatementLimits& limits) : db_(db) { db_.limit(&limits); }
  ~LimitScope() { db_.limit(nullptr); }
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

private:
  Db& db_;
};

// BEGIN ... COMMIT with ROLLBACK when dropped uncommitted.
class Transaction {
public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Db& db, Kind kind = Kind::Deferred);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  Status rollback();

private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace vantorel::db
