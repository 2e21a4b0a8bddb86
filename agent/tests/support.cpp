/*
 * Runs child processes for tests and captures what they print, next to small helpers for ports,
 * quoting, memory peaks and environments. Nothing reads the pipes in the background: pump moves
 * bytes from them into out_ and err_, and output advances only while a test calls a wait or text
 * method. The waits search those growing buffers, so text that arrived earlier is still found.
 * status_ is set once the child has been reaped, and from then on the destructor leaves the pid
 * alone.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Asio counts the references of a type-erased executor (an any_io_executor
// holding a strand) with a release decrement and, on the last one, an
// acquire fence before the free. ThreadSanitizer does not model the fence,
// so it reports that free as racing with another thread's earlier decrement.
extern "C" const char* __tsan_default_suppressions() { return "race:boost::asio::detail::ref_count_down\n"; }
#endif

namespace vantorel::test {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single-quoted word cannot hold a quote, so each one closes the word, adds an escaped quote
    // and reopens it: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

long peak_resident_kib(int pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  // atol skips the blanks after the six-character label and stops at the unit, so "VmHWM:  1234
  // kB" gives 1234.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

unsigned short free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  unsigned short port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& cwd) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the dup2 copies on 1 and 2 lack
  // the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> env_store;
  for (auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only after env_store is complete, since its growth could move the strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path; a relative one resolves after the
  // change to cwd.
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent must drop its write ends, or read would never report end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::pump(std::chrono::milliseconds budget) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // Sleeping here keeps wait_exit from spinning once both pipes are closed.
    std::this_thread::sleep_for(budget);
    return;
  }
  if (::poll(fds, n, static_cast<int>(budget.count())) <= 0) return;
  char buf[8192];
  for (int i = 0; i < n; ++i) {
    // A hang-up can come with bytes still unread, so the pipe is closed only when read returns no
    // data.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
    } else {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

std::optional<std::string> Process::wait_stdout_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t pos = 0;
    while (pos < out_.size()) {
      auto nl = out_.find('\n', pos);
      // An unfinished last line stays in the buffer and is looked at again after the next pump.
      if (nl == std::string::npos) break;
      auto line = out_.substr(pos, nl - pos);
      if (line.rfind(prefix, 0) == 0) return line;
      pos = nl + 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (out_fd_ < 0 && err_fd_ < 0) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
}

bool Process::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (err_.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return err_.find(needle) != std::string::npos;
    pump(std::chrono::milliseconds(20));
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Pumping while waiting keeps a child from blocking on a full pipe and never exiting.
    pump(std::chrono::milliseconds(10));
  }
  // Drain what is left.
  for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(std::chrono::milliseconds(10));
  // The drain is bounded because a descendant of the child may still hold a pipe open.
  return status_;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::string Process::stdout_text() {
  // A zero budget takes only what is already waiting, at most one read per pipe.
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::string Process::stderr_text() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

std::map<std::string, std::string> agent_env(const fs::path& data_dir, unsigned short port) {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  // A race started off a strand stops the agent under test.
  if (const char* s = std::getenv("VANTOREL_STRICT_RACES")) env["VANTOREL_STRICT_RACES"] = s;
  env["HOME"] = data_dir.string();
  env["VANTOREL_DATA_DIR"] = (data_dir / "data").string();
  env["VANTOREL_RECORDING_DIR"] = (data_dir / "rec").string();
  env["VANTOREL_PORT"] = std::to_string(port);
  env["NO_COLOR"] = "1";
  return env;
}

}  // namespace vantorel::test
