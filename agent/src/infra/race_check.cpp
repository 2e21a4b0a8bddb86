/*
 * Keeps a thread count with an execution context and judges from it whether handlers of an
 * executor can overlap. declare_run_threads stores the count in a service of the context, and
 * check_race_executor reads it through runs_serially before it counts, logs and, in strict mode,
 * aborts. A context must be declared before races start on it, because an undeclared one passes as
 * serial.
 */
#include "infra/race_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "infra/env.hpp"
#include "infra/log.hpp"

namespace vantorel {

namespace {

// How many threads run a context: a service of that context.
class RunThreads : public asio::execution_context::service {
public:
  using key_type = RunThreads;
  static inline asio::execution_context::id id;
  explicit RunThreads(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::atomic<unsigned> threads{1};

private:
  void shutdown() override {}
};

std::atomic<std::size_t> races_reported{0};

// -1 unset, 0 off, 1 on.
std::atomic<int> strict_mode{-1};

bool strict_races() {
  int s = strict_mode.load();
  if (s < 0) {
#ifdef NDEBUG
    s = env::get("VANTOREL_STRICT_RACES").value_or("") == "1" ? 1 : 0;
#else
    s = 1;
#endif
    int expected = -1;
    // Replaces only the unset value, so a set_strict_races call made meanwhile wins; the load
    // after it picks up whichever value stands.
    strict_mode.compare_exchange_strong(expected, s);
    s = strict_mode.load();
  }
  return s == 1;
}

template <class... Strands>
bool holds_one_of(const asio::any_io_executor& ex) {
  // target() matches the exact wrapped type only, so a strand over another executor type is not
  // recognised unless it is listed.
  return ((ex.target<Strands>() != nullptr) || ...);
}

}  // namespace

bool is_strand(const asio::any_io_executor& ex) {
  using io_ex = asio::io_context::executor_type;
  using pool_ex = asio::thread_pool::executor_type;
  return holds_one_of<asio::strand<asio::any_io_executor>, asio::strand<io_ex>, asio::strand<pool_ex>>(ex);
}

void declare_run_threads(asio::execution_context& context, unsigned threads) {
  asio::use_service<RunThreads>(context).threads = threads;
}

bool runs_serially(const asio::any_io_executor& ex) {
  // An empty executor has no context to ask, so it is answered before the query.
  if (!ex || is_strand(ex)) return true;
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RunThreads>(context)) return true;
  return asio::use_service<RunThreads>(context).threads <= 1;
}

void check_race_executor(const asio::any_io_executor& ex) {
  if (runs_serially(ex)) return;
  ++races_reported;
  log::error("race started off a strand", {{"executor", ex.target_type().name()}});
  if (strict_races()) {
    // abort() does not flush buffered output, so the report could be lost without this.
    spdlog::default_logger()->flush();
    std::abort();
  }
}

std::size_t races_off_strand() { return races_reported.load(); }

void set_strict_races(bool on) { strict_mode.store(on ? 1 : 0); }

}  // namespace vantorel
