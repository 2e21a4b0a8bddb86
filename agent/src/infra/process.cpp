#include "infra/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/env.hpp"

namespace vantorel {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

ExitStatus decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text("pipe", errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

struct Spawned {
  pid_t pid;
  Fd in, out, err;  // parent ends
};

// posix_spawn with the three standard streams set up as asked.
Result<Spawned> spawn_raw(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail("spawn: empty command line");
  std::optional<Pipe> pin, pout, perr;
  if (opts.pipe_stdin) pin = VTRY(make_pipe());
  if (opts.pipe_stdout) pout = VTRY(make_pipe());
  if (opts.pipe_stderr) perr = VTRY(make_pipe());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto null_or = [&](std::optional<Pipe>& p, int target, bool child_reads) {
    if (p) {
      posix_spawn_file_actions_adddup2(&fa, child_reads ? p->read.fd : p->write.fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  null_or(pin, 0, true);
  null_or(pout, 1, false);
  null_or(perr, 2, false);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask
  // (the agent ignores SIGPIPE; its children should not inherit that).
  sigset_t def, empty;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = opts.env ? *opts.env : env::child_environment();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_text(("failed to start " + opts.argv[0]).c_str(), rc));

  Spawned s{pid, {}, {}, {}};
  if (pin) s.in = std::move(pin->write);
  if (pout) s.out = std::move(pout->read);
  if (perr) s.err = std::move(perr->read);
  return s;
}

}  // namespace

ChildProcess::ChildProcess(asio::any_io_executor ex) : pidfd_(ex), in_(ex), out_(ex), err_(ex) {}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) kill_and_reap();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor ex, const ProcessOptions& opts) {
  auto s = VTRY(spawn_raw(opts));
  std::unique_ptr<ChildProcess> c(new ChildProcess(ex));
  c->pid_ = s.pid;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    c->pidfd_.assign(pfd);
  }
  if (s.in.fd >= 0) c->in_.assign(s.in.release());
  if (s.out.fd >= 0) c->out_.assign(s.out.release());
  if (s.err.fd >= 0) c->err_.assign(s.err.release());
  return c;
}

void ChildProcess::close_stdin() {
  boost::system::error_code ec;
  if (in_.is_open()) in_.close(ec);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere
  }
  return status_;
}

awaitable<ExitStatus> ChildProcess::wait() {
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    if (pidfd_.is_open()) {
      boost::system::error_code ec;
      co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        // Cancelled (for example by `||`): leave the process to the caller.
        throw boost::system::system_error(ec);
      }
    } else {
      co_await sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void ChildProcess::kill(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::kill_and_reap() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(st) : -1;
}

awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n) out.append(buf, std::min(n, limit - std::min(limit, out.size())));
    if (ec) break;
  }
  co_return out;
}

Result<CapturedRun> run_capture(const ProcessOptions& opts_in, std::optional<std::chrono::milliseconds> timeout) {
  ProcessOptions opts = opts_in;
  opts.pipe_stdin = false;
  auto s = VTRY(spawn_raw(opts));
  CapturedRun run;
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  std::vector<pollfd> fds;
  auto rebuild = [&] {
    fds.clear();
    if (s.out.fd >= 0) fds.push_back({s.out.fd, POLLIN, 0});
    if (s.err.fd >= 0) fds.push_back({s.err.fd, POLLIN, 0});
  };
  rebuild();
  char buf[16384];
  while (!fds.empty()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      bool is_out = p.fd == s.out.fd;
      if (n > 0) {
        (is_out ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        (is_out ? s.out : s.err).reset();
      }
    }
    rebuild();
  }
  if (run.timed_out) ::kill(s.pid, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  run.status = r == s.pid ? decode_status(st) : -1;
  return run;
}

}  // namespace vantorel
