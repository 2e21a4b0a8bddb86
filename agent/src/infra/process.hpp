#pragma once
// Child processes: spawn with pipes and an explicit environment, wait
// asynchronously (pidfd), kill and reap. A ChildProcess that goes out of
// scope while its process still runs kills and reaps it (with its process
// group): no zombie is left. Every child leads a process group of its own
// and is killed by the kernel (SIGKILL) when the agent dies, however it dies.
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; searched on PATH when it has no '/'
  // The child's whole environment as NAME=value texts; when absent,
  // env::child_environment() (the real environment plus the dotenv overlay).
  std::optional<std::vector<std::string>> env;
  std::string cwd;          // empty: inherit
  bool pipe_stdin = false;  // otherwise /dev/null
  bool pipe_stdout = true;  // otherwise /dev/null
  bool pipe_stderr = true;  // otherwise /dev/null
};

// The program `name` names: itself when it holds a '/', else the first
// executable regular file of that name on the agent's PATH; the file a child
// started with argv[0] = `name` runs.
std::optional<std::string> resolve_program(const std::string& name);

// Exit status of a child: the exit code (0..255), or -N when killed by signal N.
using ExitStatus = int;

// "exit status: 22", "signal: 9".
std::string exit_status_text(ExitStatus status);
// A time limit in seconds as messages give it: "30", "2.5".
std::string seconds_text(std::chrono::milliseconds d);

class ChildProcess {
public:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the program on the spawner thread (the clone and the exec never
  // hold a thread of the event loop) and resumes on the caller's executor;
  // the pipes and the exit wait belong to `ex`.
  static awaitable<Result<std::unique_ptr<ChildProcess>>> spawn(asio::any_io_executor ex, ProcessOptions opts);

  int pid() const { return pid_; }
  // The pipe ends (valid only for the streams requested as pipes).
  asio::posix::stream_descriptor& stdin_pipe() { return in_; }
  asio::posix::stream_descriptor& stdout_pipe() { return out_; }
  asio::posix::stream_descriptor& stderr_pipe() { return err_; }
  void close_stdin();

  // Waits for the process to end and reaps it.
  awaitable<ExitStatus> wait();
  // The status if the process has ended (reaps it), else nullopt. Does not block.
  std::optional<ExitStatus> try_wait();
  // Sends `sig` (default SIGKILL) unless the process was already reaped.
  void kill(int sig = 9);
  // Kills with SIGKILL and reaps, blocking for the short moment that takes.
  void kill_and_reap();
  bool reaped() const { return status_.has_value(); }

private:
  ChildProcess(asio::any_io_executor ex);
  int pid_ = -1;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Sends `sig` to the process group of every child not yet reaped (the
// children and whatever they started); for the end of the process.
void kill_child_process_groups(int sig);

// Reads a pipe to its end (or until `limit` bytes), for use with a ChildProcess.
awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe, std::size_t limit = 64 << 20);

// The end of a program run to completion: its exit status and what it wrote
// on the streams captured. A run past its time limit ends timed_out, its
// child (with its process group) killed and reaped.
struct CapturedRun {
  ExitStatus status = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// No bound on the captured output.
inline constexpr std::size_t kUnboundedOutput = static_cast<std::size_t>(-1);

// The program runner: starts `opts.argv` with standard input on the null
// device, captures standard output and error (those requested as pipes, each
// up to `output_limit` bytes; the rest is read and dropped), and waits for
// the end, at most `limit` (absent: no limit). Fails only when the program
// cannot be started; a time-out is a value of the run.
awaitable<Result<CapturedRun>> run_program(ProcessOptions opts, std::optional<std::chrono::milliseconds> limit,
                                           std::size_t output_limit = kUnboundedOutput);

// The same run on the calling thread (its own event loop), for callers that
// already are on the blocking pool or run before the runtime.
Result<CapturedRun> run_capture(const ProcessOptions& opts,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace vantorel
