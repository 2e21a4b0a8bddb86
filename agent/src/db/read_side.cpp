/*
 * Runs database reads apart from the shared connection: a read waits for a lane slot, borrows an
 * idle connection or opens one, and works under limits. ReadSession::open does the first part,
 * run() wraps a piece of work in a Watch that sets the limits and books the time, and close()
 * hands back the connection and then the slot. The idle lists are shared between sessions and are
 * touched only under idle_m_. Early ends reach note_stop from open, from a Watch or from
 * abandon().
 */
#include "db/read_side.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/schema.hpp"
#include "infra/log.hpp"

namespace vantorel::db {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string_view cause_name(StatementLimits::Cause cause) {
  switch (cause) {
    case StatementLimits::Cause::stopped: return "client_left";
    case StatementLimits::Cause::deadline: return "time_budget";
    case StatementLimits::Cause::none: break;
  }
  return "none";
}

}  // namespace

std::string_view lane_name(ReadLane lane) { return lane == ReadLane::pages ? "pages" : "scans"; }

// A budget of zero or less becomes the default of 10000 ms, and a slot count of 0 becomes 1, so
// that a lane can still run a read. The pools take their size from limit(), so the limits must
// stay declared before them in the class.
ReadSide::ReadSide(Options options)
    : path_(std::move(options.path)),
      budget_(options.budget.count() > 0 ? options.budget : kDefaultTimeBudget),
      pages_(JobLimit::make(std::max<std::size_t>(1, options.page_slots))),
      scans_(JobLimit::make(std::max<std::size_t>(1, options.scan_slots))),
      page_threads_(pages_->limit()),
      scan_threads_(scans_->limit()) {}

ReadSide::~ReadSide() = default;

void ReadSide::note_stop(ReadLane lane, StatementLimits::Cause cause, Clock::duration ran) {
  if (cause == StatementLimits::Cause::none) return;
  if (cause == StatementLimits::Cause::stopped)
    stopped_client_left_.fetch_add(1);
  else
    stopped_at_budget_.fetch_add(1);
  log::info("database read stopped",
            {{"lane", lane_name(lane)}, {"cause", cause_name(cause)}, {"ran_ms", whole_ms(ran)}});
}

std::optional<Db> ReadSide::take_idle(ReadLane lane) {
  std::lock_guard lk(idle_m_);
  auto& idle = idle_of(lane);
  if (idle.empty()) return std::nullopt;
  std::optional<Db> conn(std::move(idle.back()));
  idle.pop_back();
  return conn;
}

// With 3 page slots, a fourth connection is handed back; the caller then destroys it outside the
// lock.
std::optional<Db> ReadSide::keep_idle(ReadLane lane, Db conn) {
  if (conn.in_transaction()) return conn;
  std::lock_guard lk(idle_m_);
  auto& idle = idle_of(lane);
  if (idle.size() >= this->lane(lane).limit()) return conn;
  idle.push_back(std::move(conn));
  return std::nullopt;
}

void ReadSide::prepare_thread(ReadLane lane) {
  if (lane != ReadLane::scans) return;
  thread_local bool lowered = false;
  if (lowered) return;
  // Set before the attempt, so a thread whose call fails doesn't try again on later reads.
  lowered = true;
  // The nice value of this thread alone (Linux keeps one per thread).
  const auto tid = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno, cleared first, tells it from a failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  if (::setpriority(PRIO_PROCESS, tid, std::min(now + kScanNiceIncrement, 19)) != 0)
    log::debug("the scans' thread keeps its priority", {{"error", std::strerror(errno)}});
}

// ---------------------------------------------------------------------------
// ReadSession

ReadSession::ReadSession(std::shared_ptr<ReadSide> side, ReadLane lane, StopFlag stop, JobLimit::Slot slot)
    : side_(std::move(side)), lane_(lane), stop_(std::move(stop)), slot_(std::move(slot)), left_(side_->budget()) {
  limits_.stop = stop_.get();
}

ReadSession::~ReadSession() = default;

awaitable<Result<std::unique_ptr<ReadSession>>> ReadSession::open(std::shared_ptr<ReadSide> side, ReadLane lane,
                                                                  StopFlag stop) {
  JobLimit::Slot slot = co_await side->lane(lane).acquire();
  if (stop && stop->load()) {
    side->note_stop(lane, StatementLimits::Cause::stopped, Clock::duration::zero());
    co_return fail(ErrorKind::Busy, "interrupted: nobody waits for the answer");
  }
  std::unique_ptr<ReadSession> session(new ReadSession(side, lane, std::move(stop), std::move(slot)));
  if (auto idle = side->take_idle(lane)) {
    session->conn_.emplace(std::move(*idle));
    co_return session;
  }
  auto conn = co_await blocking(side->threads(lane), [&] {
    ReadSide::prepare_thread(lane);
    return open_job_db(side->path(), OpenMode::ReadOnly);
  });
  if (!conn) co_return fail(conn.error());
  session->conn_.emplace(std::move(*conn));
  co_return session;
}

// The connection goes back before the slot is released, so the read that gets the slot next can
// find it idle instead of opening another.
awaitable<void> ReadSession::close() {
  if (conn_) {
    std::optional<Db> unkept = side_->keep_idle(lane_, std::move(*conn_));
    conn_.reset();
    if (unkept) co_await blocking(side_->threads(lane_), [&] { unkept.reset(); });
  }
  slot_.release();
}

// noted_ is shared with Watch, so a read whose stop was already noted isn't counted twice.
void ReadSession::abandon() {
  if (noted_) return;
  noted_ = true;
  side_->note_stop(lane_, StatementLimits::Cause::stopped, used_);
}

// With 4 s of a 10 s budget used, this piece gets a deadline 6 s away; an overdrawn budget gives a
// deadline of now.
ReadSession::Watch::Watch(ReadSession& s) : s_(s), start_(Clock::now()) {
  s_.limits_.cause = StatementLimits::Cause::none;
  s_.limits_.deadline = start_ + std::max(s_.left_, Clock::duration::zero());
  s_.conn_->limit(&s_.limits_);
}

ReadSession::Watch::~Watch() {
  // The connection may outlive this session in the idle list, so it must let go of limits_, which
  // is a session member.
  s_.conn_->limit(nullptr);
  const auto ran = Clock::now() - start_;
  s_.left_ -= ran;
  s_.used_ += ran;
  // One read is noted once, however many of its pieces a stop ends.
  if (s_.limits_.cause != StatementLimits::Cause::none && !s_.noted_) {
    s_.noted_ = true;
    s_.side_->note_stop(s_.lane_, s_.limits_.cause, s_.used_);
  }
}

}  // namespace vantorel::db
