#pragma once
// The agent's process entry, start-up sequence and orderly shutdown.
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

// The process entry: prepares the standard streams and signals, builds the
// runtime and runs the start-up sequence on it. Returns the exit status.
int agent_main(int argc, char** argv);

// Threads that run the io_context: half the cores, at least 2 and at most 4.
// Every connection and task has a strand of its own, so more threads add
// parallelism only up to the load the agent ever has, while each one more
// adds wake-ups (a burst of a thousand event-stream clients connected in
// half the time with 4 threads as with 8 on the 8-core machine).
unsigned io_thread_count();

// The start-up sequence, on a strand of its own; lasts as long as the HTTP
// server. `runtime` is the executor of the io_context itself: the shared
// state keeps it, and every task, job and connection gets a strand of it.
awaitable<Status> run_agent(asio::any_io_executor runtime, asio::thread_pool& pool);

// Waits for SIGINT, then ends the open stream row, clears the live state,
// sets the shutdown flag, waits `grace` and exits the process with status 0.
// `signals` listens for SIGINT already, so an interrupt that arrives before
// this task first runs is not lost.
awaitable<void> wait_for_shutdown(std::shared_ptr<AppState> state, std::shared_ptr<asio::signal_set> signals,
                                  std::chrono::milliseconds grace = std::chrono::seconds(2));

// The API token: VANTOREL_TOKEN when set, valid UTF-8 and not empty, else 32
// random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> choose_api_token();

// Served by the HTTP core; the start-up sequence awaits it last. `announce`
// runs once the server listens and before it accepts anyone.
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr);
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, std::function<Status()> announce);

}  // namespace vantorel
