#include "db/wal_checkpoints.hpp"

#include <sqlite3.h>

#include <optional>

#include "db/door.hpp"
#include "infra/log.hpp"

namespace vantorel::db {

namespace {

int note_length(void* arg, sqlite3*, const char*, int pages) {
  static_cast<WalLength*>(arg)->pages.store(pages);
  return SQLITE_OK;
}

}  // namespace

Status hand_off_checkpoints(Db& shared, std::shared_ptr<WalLength> length) {
  // The hook replaces SQLite's automatic checkpoint (wal_autocheckpoint is
  // itself a hook), so switching that off first keeps the two from racing.
  if (auto st = shared.exec_batch("PRAGMA wal_autocheckpoint = 0"); !st) return st;
  sqlite3_wal_hook(shared.handle(), note_length, length.get());
  shared.keep_alive(std::move(length));
  return {};
}

Status checkpoint_passive(Db& own, WalLength& length) {
  const int pages = length.pages.load();
  auto busy = own.query_value<std::int64_t>("PRAGMA wal_checkpoint(PASSIVE)");
  if (!busy) return fail(busy.error().context("checkpoint the write-ahead log"));
  length.at_last_checkpoint.store(pages > 0 ? pages : 1);
  return {};
}

awaitable<void> run_wal_checkpoints(asio::thread_pool& pool, std::filesystem::path path,
                                    std::shared_ptr<WalLength> length, Watch<bool>::Receiver shutdown,
                                    std::chrono::milliseconds period) {
  // Opened at the first checkpoint and kept; used on one pool thread at a time.
  std::optional<Db> own;
  bool warned = false;
  while (!co_await wait_or_shutdown(shutdown, period)) {
    if (!length->due()) continue;
    auto st = co_await blocking(pool, [&]() -> Status {
      if (!own) {
        auto opened = open_job_db(path);
        if (!opened) return fail(opened.error());
        own.emplace(std::move(*opened));
      }
      return checkpoint_passive(*own, *length);
    });
    // One warning until a checkpoint succeeds again; the shared connection
    // keeps working meanwhile (its log only grows).
    if (!st && !warned) log::warn("write-ahead log checkpoint failed", {{"error", st.error().message}});
    warned = !st;
  }
  if (own) co_await blocking(pool, [&] { own.reset(); });
}

}  // namespace vantorel::db
