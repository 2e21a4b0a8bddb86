#pragma once
// The rule every race of the agent follows: `a || b` and `a && b` run on a
// strand (or on a context that one thread runs). Their two branches finish
// on the race's executor; off a strand of a context run by several threads
// they could finish on two threads at once while the race is still being set
// up, which corrupts it. The operators of infra/async_race.hpp check the rule
// each time a race starts.
//
// A context declares how many threads run it (the agent's runtime, the test
// runner); a race on a context that declared more than one thread, on an
// executor that is not a strand, is reported: logged at ERROR "race started
// off a strand", counted, and, when VANTOREL_STRICT_RACES is "1" (the test
// suite sets it) or in a debug build, the process aborts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <cstddef>

namespace vantorel {

namespace asio = boost::asio;

// Declares that `threads` threads run `context`.
void declare_run_threads(asio::execution_context& context, unsigned threads);

// True when `ex` is a strand (of any_io_executor, of an io_context or of a thread pool).
bool is_strand(const asio::any_io_executor& ex);

// True when the handlers of `ex` never run on two threads at once: a strand,
// or an executor of a context that declared at most one thread (or nothing).
bool runs_serially(const asio::any_io_executor& ex);

// Reports a race started on `ex` unless it runs serially.
void check_race_executor(const asio::any_io_executor& ex);

// How many races were reported so far.
std::size_t races_off_strand();

// Whether a report aborts the process (set from VANTOREL_STRICT_RACES at
// first use; tests of the check itself turn it off).
void set_strict_races(bool strict);

}  // namespace vantorel
