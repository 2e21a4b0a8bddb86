#include "infra/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "infra/async_race.hpp"
#include "infra/env.hpp"
#include "infra/spawn.hpp"
#include "infra/unique_fd.hpp"

namespace vantorel {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

ExitStatus decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text("pipe", errno));
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

struct Spawned {
  pid_t pid;
  UniqueFd in, out, err;  // parent ends
};

// The children still running, by process id (each leads its own process
// group), for kill_child_process_groups.
std::mutex g_children_mutex;
std::set<pid_t> g_children;

void track_child(pid_t pid) {
  std::lock_guard lk(g_children_mutex);
  g_children.insert(pid);
}

void forget_child(pid_t pid) {
  std::lock_guard lk(g_children_mutex);
  g_children.erase(pid);
}

// Kills the child's whole process group, or the child alone when it has none.
void kill_group(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

namespace {

// What the child needs between the clone and the exec, all of it prepared
// beforehand: from the clone on, the child runs on memory it shares with
// the agent and makes system calls only.
struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int fd_in = -1, fd_out = -1, fd_err = -1;  // -1: the null device
  const char* cwd = nullptr;
  pid_t parent = -1;
  int report = -1;  // the write end of the pipe that carries a failed exec's errno
};

[[noreturn]] void child_fail(const ChildSetup& c, int err) {
  (void)!::write(c.report, &err, sizeof err);
  ::_exit(127);
}

void child_place(const ChildSetup& c, int fd, int target, int null_flags) {
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (fd < 0) child_fail(c, errno);
  }
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);  // keep it across the exec
  } else if (::dup2(fd, target) < 0) {
    child_fail(c, errno);
  }
}

// The child from the clone to the exec.
int child_main(void* arg) {
  const ChildSetup& c = *static_cast<const ChildSetup*>(arg);
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(c, errno);
  if (::getppid() != c.parent) ::_exit(127);  // the agent died before the line above
  // Every signal back to its default action (the agent's handlers live in
  // the memory this child shares until its exec), then none blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  child_place(c, c.fd_in, 0, O_RDONLY);
  child_place(c, c.fd_out, 1, O_WRONLY);
  child_place(c, c.fd_err, 2, O_WRONLY);
  if (c.cwd && ::chdir(c.cwd) != 0) child_fail(c, errno);
  ::execve(c.program, c.argv, c.envp);
  child_fail(c, errno);
}

// Starts `fn(arg)` as a new process. The child shares the caller's memory
// and the caller waits until it has called exec or exited (vfork
// semantics): nothing of the agent's memory is copied, so the start costs
// the same however large the agent is. The sanitizers' run-time cannot live
// with a child that shares its memory: under them the child is forked.
pid_t start_child(int (*fn)(void*), void* arg) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn(arg));
  return pid;
#else
  static constexpr std::size_t kChildStack = 256 * 1024;
  // Each thread that starts children has a stack for them; only one child
  // uses it at a time, since the thread waits for the exec.
  thread_local void* stack = [] {
    void* p = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  if (!stack) {
    errno = ENOMEM;
    return -1;
  }
  return ::clone(fn, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#endif
}

// Blocks every signal on the calling thread while it lives, so that no
// handler runs in a child between its clone and its exec.
class SignalsBlocked {
public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t saved_;
};

// Starts the program with the three standard streams set up as asked. The
// child leads a process group of its own and is killed by the kernel when
// the thread that started it ends (the spawner thread lives as long as the
// process, so: when the agent dies, even by SIGKILL).
Result<Spawned> spawn_raw(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail("spawn: empty command line");
  const std::string& name = opts.argv[0];
  auto program = resolve_program(name);
  if (!program) return fail(errno_text(("failed to start " + name).c_str(), ENOENT));
  std::optional<Pipe> pin, pout, perr;
  if (opts.pipe_stdin) pin = VTRY(make_pipe());
  if (opts.pipe_stdout) pout = VTRY(make_pipe());
  if (opts.pipe_stderr) perr = VTRY(make_pipe());
  // The child reports a failed exec through this pipe; it closes on success.
  Pipe report = VTRY(make_pipe());

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = opts.env ? *opts.env : env::child_environment();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ChildSetup setup;
  setup.program = program->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.fd_in = pin ? pin->read.fd : -1;
  setup.fd_out = pout ? pout->write.fd : -1;
  setup.fd_err = perr ? perr->write.fd : -1;
  setup.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  setup.parent = ::getpid();
  setup.report = report.write.fd;

  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = start_child(child_main, &setup);
  }
  if (pid < 0) return fail(errno_text(("failed to start " + name).c_str(), errno));

  report.write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report.read.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return fail(errno_text(("failed to start " + name).c_str(), err));
  }
  ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  track_child(pid);

  Spawned s{pid, {}, {}, {}};
  if (pin) s.in = std::move(pin->write);
  if (pout) s.out = std::move(pout->read);
  if (perr) s.err = std::move(perr->read);
  return s;
}

// The one thread that starts programs: a start waits there (for the clone
// and the exec), never on a thread of the event loop. It lives as long as
// the process, so the children it starts die with the agent, not with a
// thread. A process forked from this one (a test's stand-in agent) gets a
// spawner of its own: the forked copy has none of the parent's threads.
asio::thread_pool& spawner_thread() {
  struct Spawner {
    pid_t owner = ::getpid();
    asio::thread_pool thread{1};
  };
  static std::mutex m;
  static Spawner* current = nullptr;
  std::lock_guard lk(m);
  if (!current || current->owner != ::getpid()) current = new Spawner();  // never destroyed: lives with the process
  return current->thread;
}

}  // namespace

ChildProcess::ChildProcess(asio::any_io_executor ex) : pidfd_(ex), in_(ex), out_(ex), err_(ex) {}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) kill_and_reap();
}

awaitable<Result<std::unique_ptr<ChildProcess>>> ChildProcess::spawn(asio::any_io_executor ex, ProcessOptions opts) {
  auto started = co_await blocking(spawner_thread(), [&] { return spawn_raw(opts); });
  if (!started) co_return fail(started.error());
  Spawned& s = *started;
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
  co_return c;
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
  if (status_) forget_child(pid_);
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
      // No pidfd (a kernel or sandbox without it): poll, and end as the
      // pidfd wait does when the wait is cancelled.
      co_await sleep_for(std::chrono::milliseconds(20));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void ChildProcess::kill(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::kill_and_reap() {
  if (status_ || pid_ <= 0) return;
  kill_group(pid_, SIGKILL);  // with whatever the child started itself
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(st) : -1;
  forget_child(pid_);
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

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

std::string exit_status_text(ExitStatus status) {
  if (status < 0) return "signal: " + std::to_string(-status);
  return "exit status: " + std::to_string(status);
}

void kill_child_process_groups(int sig) {
  std::lock_guard lk(g_children_mutex);
  for (pid_t pid : g_children) kill_group(pid, sig);
}

namespace {

awaitable<std::string> drain(asio::posix::stream_descriptor& pipe, std::size_t limit) {
  if (!pipe.is_open()) co_return std::string();
  co_return co_await read_all(pipe, limit);
}

awaitable<CapturedRun> finish(ChildProcess& child, std::size_t output_limit) {
  auto [out, err] = co_await (drain(child.stdout_pipe(), output_limit) && drain(child.stderr_pipe(), output_limit));
  CapturedRun run;
  run.out = std::move(out);
  run.err = std::move(err);
  run.status = co_await child.wait();
  co_return run;
}

}  // namespace

awaitable<Result<CapturedRun>> run_program(ProcessOptions opts, std::optional<std::chrono::milliseconds> limit,
                                           std::size_t output_limit) {
  opts.pipe_stdin = false;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = co_await ChildProcess::spawn(ex, opts);
  if (!spawned) co_return fail(spawned.error());
  std::unique_ptr<ChildProcess> child = std::move(*spawned);
  if (!limit) co_return co_await finish(*child, output_limit);
  asio::steady_timer timer(ex, *limit);
  auto raced = co_await (finish(*child, output_limit) || timer.async_wait(use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  child->kill_and_reap();
  CapturedRun run;
  run.status = child->try_wait().value_or(-1);
  run.timed_out = true;
  co_return run;
}

Result<CapturedRun> run_capture(const ProcessOptions& opts, std::optional<std::chrono::milliseconds> timeout) {
  asio::io_context io;
  std::optional<Result<CapturedRun>> result;
  std::string failure = "did not finish";
  asio::co_spawn(
      io, [&]() -> awaitable<void> { result = co_await run_program(opts, timeout); },
      [&](std::exception_ptr e) {
        if (e) failure = exception_text(e);
      });
  io.run();
  if (!result) return fail("run " + (opts.argv.empty() ? std::string() : opts.argv[0]) + ": " + failure);
  return std::move(*result);
}

}  // namespace vantorel
