#pragma once
// The read side of vantorel.db: the reads of the HTTP handlers that can take
// long (searches, whole lists, series, the context of an AI request, counts
// of whole tables) run here, each on a read-only connection of its own, so
// that they never hold the shared connection: in WAL mode they never wait
// for the writer, and the writer never waits for them.
//
// - Lanes: a read takes a slot of its lane before it opens its connection,
//   waiting for one on the event loop (no thread is parked meanwhile). A page
//   (cost follows the size of the answer) takes the pages lane, a scan (cost
//   follows the size of the table) the scans lane, so a page never queues
//   behind searches.
// - Threads: the reads run on threads of their own, never on the blocking
//   pool of the shared connection; each lane has as many as it has slots.
//   The scans' threads run at a lower CPU priority (a higher nice value),
//   so that on a busy machine a page does not wait for the CPU behind them.
// - Connections: a read that ends gives its connection back for the next
//   read of its lane (at most one per slot is kept): a page never gets a
//   connection whose cache a scan has filled with the pages of a table.
//   Between two reads it holds no snapshot, so it keeps nothing from the
//   writer and its compiled statements save the next page their compiling.
// - Stops: every read has the time budget (VANTOREL_DB_TIME_BUDGET_MS), and
//   it stops as soon as its stop flag is raised (its client went away). A
//   stopped statement ends with an ErrorKind::Busy error; the stop is logged
//   ("database read stopped") and counted.
//
//   auto rows = co_await db::with_read_db(state.reads, db::ReadLane::scans, gone,
//                                         [&](db::Db& c) { return db::housekeeping_row_counts(c); });
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/door.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"
#include "infra/job_limit.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

enum class ReadLane { pages, scans };
std::string_view lane_name(ReadLane lane);

// Raised (from any thread) when nobody waits for the read's answer any more.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The default time budget of a request's database work.
inline constexpr std::chrono::milliseconds kDefaultTimeBudget{10000};

class ReadSide {
public:
  struct Options {
    std::filesystem::path path;  // the database file
    std::chrono::milliseconds budget = kDefaultTimeBudget;
    std::size_t page_slots = 3;
    std::size_t scan_slots = 2;
  };

  explicit ReadSide(Options options);
  ~ReadSide();
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

  // How much the scans' threads raise their nice value.
  static constexpr int kScanNiceIncrement = 5;

  const std::filesystem::path& path() const { return path_; }
  std::chrono::milliseconds budget() const { return budget_; }
  // The threads of a lane's reads.
  asio::thread_pool& threads(ReadLane lane) { return lane == ReadLane::pages ? page_threads_ : scan_threads_; }
  JobLimit& lane(ReadLane lane) { return lane == ReadLane::pages ? *pages_ : *scans_; }

  // Reads ended early since the start, by cause.
  std::uint64_t stopped_client_left() const { return stopped_client_left_.load(); }
  std::uint64_t stopped_at_budget() const { return stopped_at_budget_.load(); }

  // Counts and logs a read that ended early after `ran` of database time.
  void note_stop(ReadLane lane, StatementLimits::Cause cause, std::chrono::steady_clock::duration ran);

  // A connection kept from an earlier read of `lane`, if any.
  std::optional<Db> take_idle(ReadLane lane);
  // Keeps `conn` for the next read of `lane`; gives it back when it may not
  // be kept (the lane keeps one per slot, or it is inside a transaction),
  // for the caller to close.
  std::optional<Db> keep_idle(ReadLane lane, Db conn);

  // Called on a thread of `lane` before its read runs: a scans' thread
  // lowers its own priority the first time (it is never raised again; a
  // failure leaves it as it was).
  static void prepare_thread(ReadLane lane);

private:
  std::vector<Db>& idle_of(ReadLane lane) { return lane == ReadLane::pages ? idle_pages_ : idle_scans_; }

  std::filesystem::path path_;
  std::chrono::milliseconds budget_;
  std::shared_ptr<JobLimit> pages_;
  std::shared_ptr<JobLimit> scans_;
  std::mutex idle_m_;
  std::vector<Db> idle_pages_;
  std::vector<Db> idle_scans_;
  asio::thread_pool page_threads_;
  asio::thread_pool scan_threads_;
  std::atomic<std::uint64_t> stopped_client_left_{0};
  std::atomic<std::uint64_t> stopped_at_budget_{0};
};

// One read on the read side: its lane's slot, its read-only connection and
// what is left of its time budget. A read may run several pieces of work
// (run()), with waits between them that hold no thread and use no budget
// (a streamed answer waits for its client between two pieces). The slot and
// the connection go when the session goes.
class ReadSession {
public:
  // Waits for a slot of `lane`, then opens the connection on the read
  // side's threads. A read whose stop flag was raised meanwhile ends here
  // with the Busy error, without opening anything.
  static awaitable<Result<std::unique_ptr<ReadSession>>> open(std::shared_ptr<ReadSide> side, ReadLane lane,
                                                              StopFlag stop);

  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // Runs `f(conn)` on the read side's threads under the rest of the budget
  // and the stop flag.
  template <class F>
  awaitable<std::invoke_result_t<F&, Db&>> run(F f) {
    co_return co_await blocking(side_->threads(lane_), [&] {
      ReadSide::prepare_thread(lane_);
      Watch watch(*this);
      return f(*conn_);
    });
  }

  // Gives the connection back to the read side (or closes it, on the read
  // side's threads) and the slot back to its lane.
  awaitable<void> close();

  // The read ends before its statement did because nobody waits for the
  // rest (a streamed answer whose client went away between two pieces):
  // noted as stopped, like a statement the stop flag ended.
  void abandon();

  bool stopped() const { return stop_ && stop_->load(); }

private:
  ReadSession(std::shared_ptr<ReadSide> side, ReadLane lane, StopFlag stop, JobLimit::Slot slot);

  // Installs the limits for one piece of work and books its time.
  class Watch {
  public:
    explicit Watch(ReadSession& s);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

  private:
    ReadSession& s_;
    std::chrono::steady_clock::time_point start_;
  };

  std::shared_ptr<ReadSide> side_;
  ReadLane lane_;
  StopFlag stop_;
  JobLimit::Slot slot_;
  std::optional<Db> conn_;
  StatementLimits limits_;
  std::chrono::steady_clock::duration left_;
  std::chrono::steady_clock::duration used_{};
  bool noted_ = false;
};

// Runs `f(conn)` as one read of `lane`: a slot, a fresh read-only
// connection, the budget and the stop flag (which may be empty). An open
// failure or a refused start comes back as the error.
template <class F>
awaitable<JobResultOf<F>> with_read_db(std::shared_ptr<ReadSide> side, ReadLane lane, StopFlag stop, F f) {
  using R = std::invoke_result_t<F&, Db&>;
  auto session = co_await ReadSession::open(std::move(side), lane, std::move(stop));
  if (!session) co_return fail(session.error());
  if constexpr (std::is_void_v<R>) {
    co_await (*session)->run(f);
    co_await (*session)->close();
    co_return JobResultOf<F>{};
  } else {
    JobResultOf<F> out = co_await (*session)->run(f);
    co_await (*session)->close();
    co_return out;
  }
}

}  // namespace vantorel::db
