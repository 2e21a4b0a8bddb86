#pragma once
// Helpers shared by the agent's tests: temporary directories, running the
// real agent binary, reading its output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"

// A fatal check inside a coroutine (gtest's ASSERT_* cannot co_return).
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace vantorel::test {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// A free TCP port on 127.0.0.1 (bound and released at once).
unsigned short free_port();

// `s` as one word of a POSIX shell command: in single quotes, each quote inside escaped.
std::string shell_quote(const std::string& s);

// A child process with captured standard output and error, for tests that
// run the real binaries.
class Process {
public:
  // env: the full environment of the child; cwd: its working directory.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Waits up to `timeout` for a line of standard output that starts with
  // `prefix`; returns it without the line feed.
  std::optional<std::string> wait_stdout_line(const std::string& prefix, std::chrono::milliseconds timeout);
  // Waits up to `timeout` until standard error contains `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the exit; the exit status, or -signal, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);
  std::string stdout_text();
  std::string stderr_text();

private:
  void pump(std::chrono::milliseconds budget);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// The most resident memory process `pid` (0: this one) has held so far, in
// KiB (VmHWM); -1 when it cannot be read.
long peak_resident_kib(int pid = 0);

// Whether a peak of resident memory tells what a process held: under
// AddressSanitizer freed memory stays in its quarantine, so the peak grows
// with every byte that passed through.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakMemoryTellsWhatIsHeld = false;
#else
inline constexpr bool kPeakMemoryTellsWhatIsHeld = true;
#endif

// The environment for an agent started by a test: a private data directory,
// no dotenv files reachable from the working directory, a free port, no colour.
std::map<std::string, std::string> agent_env(const std::filesystem::path& data_dir, unsigned short port);

}  // namespace vantorel::test
