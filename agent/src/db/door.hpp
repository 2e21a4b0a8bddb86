#pragma once
// The one way in to vantorel.db from the rest of the agent.
//
// - with_shared_db: the shared connection (the HTTP handlers' one) under its
//   lock, on the blocking pool; the lock is released as soon as the work
//   returns, so nothing that waits may run inside it. With a time budget,
//   work still running when it is spent is stopped (ErrorKind::Busy).
// - the reads that can take long go to the read side instead (read_side.hpp).
// - with_job_db / run_in_job_db: a short-lived connection of its own for a
//   unit of background work (open_db, or open_db_readonly when asked for);
//   an open failure comes back as the error.
//
//   auto rows = co_await with_shared_db(state, [&](db::Db& c) { return db::list_clips(c, 50, 0, {}); });
//   auto st = co_await db::with_job_db(pool, db_path, [&](db::Db& c) { return db::set_clip_label(c, id, label); });
#include <chrono>
#include <concepts>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

// The result of running `f` on a job connection: a Result-valued `f` keeps
// its Result, a void `f` becomes a Status, any other value is wrapped.
template <class R>
struct JobResult {
  using type = Result<R>;
};
template <class T>
struct JobResult<Result<T>> {
  using type = Result<T>;
};

template <class F>
using JobResultOf = typename JobResult<std::invoke_result_t<F&, Db&>>::type;

// Opens a job connection: ReadWrite = open_db, ReadOnly = open_db_readonly.
inline Result<Db> open_job_db(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWrite) {
  auto conn = mode == OpenMode::ReadOnly ? open_db_readonly(path) : open_db(path);
  if (!conn) return fail(conn.error().context("open database"));
  return conn;
}

// Runs `f(conn)` on a fresh connection to `path` on the calling thread (code
// already on the blocking pool); the connection closes when `f` returns.
template <class F>
JobResultOf<F> run_in_job_db(const std::filesystem::path& path, F&& f, OpenMode mode = OpenMode::ReadWrite) {
  using R = std::invoke_result_t<F&, Db&>;
  auto conn = open_job_db(path, mode);
  if (!conn) return fail(conn.error());
  if constexpr (std::is_void_v<R>) {
    f(*conn);
    return {};
  } else {
    return f(*conn);
  }
}

// run_in_job_db on the blocking pool, awaited.
template <class F>
awaitable<JobResultOf<F>> with_job_db(asio::thread_pool& pool, std::filesystem::path path, F f,
                                      OpenMode mode = OpenMode::ReadWrite) {
  co_return co_await blocking(pool, [&] { return run_in_job_db(path, f, mode); });
}

// Runs `f(conn)` on the shared connection on the blocking pool, holding its
// lock only for that call, so callers run one at a time. The lock is
// released however `f` ends.
template <class F>
awaitable<std::invoke_result_t<F&, Db&>> with_shared_db(AsyncLocked<Db>& shared, asio::thread_pool& pool, F f) {
  auto guard = co_await shared.lock();
  co_return co_await blocking(pool, [&] { return f(*guard); });
}

// Logs work on the shared connection that its time budget stopped.
void note_shared_stop(std::chrono::milliseconds budget);

// with_shared_db with a time budget for the whole of `f`, counted from the
// moment the lock is held.
template <class F>
awaitable<std::invoke_result_t<F&, Db&>> with_shared_db(AsyncLocked<Db>& shared, asio::thread_pool& pool, F f,
                                                        std::chrono::milliseconds budget) {
  auto guard = co_await shared.lock();
  co_return co_await blocking(pool, [&] {
    StatementLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + budget;
    auto done = [&] {
      LimitScope scope(*guard, limits);
      return f(*guard);
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Db&>>) {
      done();
      if (limits.cause != StatementLimits::Cause::none) note_shared_stop(budget);
    } else {
      auto out = done();
      if (limits.cause != StatementLimits::Cause::none) note_shared_stop(budget);
      return out;
    }
  });
}

}  // namespace vantorel::db
