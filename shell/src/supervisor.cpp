/*
 * Starts, watches and stops the agent process. start_agent spawns it with pipes and hands the two
 * output pipes to a detached thread, which forwards lines to the shell's own streams and the log,
 * stores the token and finally reaps the child. The state and that thread share the AgentChild, so
 * it lives until both have let go. stop_agent closes the agent's input and kills it, leaving the
 * exit status to the thread. The state's mutex guards the held child and its port.
 */
#include "supervisor.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "agent_output.hpp"
#include "common/text.hpp"
#include "diag.hpp"
#include "ports.hpp"

namespace vantorel::shell {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Holds shared references, so the thread can go on after the state has dropped its own. run closes
// both descriptors, so an instance is good for one run.
struct OutputReader {
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<TokenSlot> token;
  std::shared_ptr<LogFile> log;
  int out_fd;
  int err_fd;

  void on_out_line(const std::string& bytes) {
    std::string line = text::utf8_lossy(bytes);
    // A token line goes to the slot alone and reaches neither standard output nor the log.
    if (auto t = token_from_line(line)) {
      token->set(std::move(*t));
      return;
    }
    write_all(STDOUT_FILENO, line);
    if (log) log->append(line);
  }

  void on_err_line(const std::string& bytes) {
    std::string line = text::utf8_lossy(bytes);
    write_all(STDERR_FILENO, line);
    if (log) log->append("[stderr] " + line);
  }

  void run() {
    LineSplitter out_lines, err_lines;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    bool open[2] = {true, true};
    char buf[8192];
    auto read_one = [&](int i) {
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {  // end of stream (a read error ends it too)
        open[i] = false;
        ::close(fds[i].fd);
        // poll passes over a negative descriptor, so the closed pipe takes no part in later
        // rounds.
        fds[i].fd = -1;
        auto& splitter = i == 0 ? out_lines : err_lines;
        // A last line that ended without a line feed is still delivered.
        if (auto rest = splitter.finish()) i == 0 ? on_out_line(*rest) : on_err_line(*rest);
        return;
      }
      auto& splitter = i == 0 ? out_lines : err_lines;
      for (const auto& line : splitter.feed({buf, static_cast<std::size_t>(n)}))
        i == 0 ? on_out_line(line) : on_err_line(line);
    };
    bool exited = false;
    while (open[0] || open[1]) {
      // Once the agent has ended, read only what is already in the pipes: a
      // program it started may still hold their write ends.
      const int r = ::poll(fds, 2, exited ? 0 : 250);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) {
        for (int i = 0; i < 2; ++i)
          if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_one(i);
        // The exit check below is reached only when a poll brings nothing, so pending output is
        // read first.
        continue;
      }
      if (exited) break;
      // With WNOHANG a still running child leaves si_pid at the zero set here. WNOWAIT keeps the
      // status for reap and the pid from being reused meanwhile.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        exited = true;
    }
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        auto& splitter = i == 0 ? out_lines : err_lines;
        if (auto rest = splitter.finish()) i == 0 ? on_out_line(*rest) : on_err_line(*rest);
        ::close(fds[i].fd);
      }
    // If the agent closed both pipes but still runs, this waits until it ends.
    const int status = child->reap();
    std::optional<int> code, sig;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) sig = WTERMSIG(status);
    const std::string line = describe_agent_exit(code, sig);
    diag(line);
    if (log) log->append(line + "\n");
  }
};

}  // namespace

AgentChild::~AgentChild() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::expected<void, std::string> AgentChild::kill() {
  std::lock_guard lock(mutex_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (reaped_) return {};
  // ESRCH means the process is already gone, which is what the caller wanted.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error_text(errno));
  return {};
}

int AgentChild::reap() {
  // One waiter at a time; a second one gets the status the first one saw.
  std::lock_guard reap_lock(reap_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
  }
  // The wait runs without mutex_, so that kill can take it and end the very process being waited
  // for.
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  reaped_ = true;
  status_ = status;
  return status;
}

std::expected<void, std::string> start_agent(AgentState& state, const AgentProgram& program) {
  // Held from the test of agent_child until the new child is stored, so two callers cannot both
  // start an agent.
  std::lock_guard lock(state.mutex);
  if (state.agent_child) return {};
  const std::uint16_t port = choose_agent_port();

  gchar** envp = g_get_environ();
  const char* force = g_environ_getenv(envp, "VANTOREL_FORCE_SETUP");
  // Copied before the setenv calls, because force points into envp and replacing the variable
  // frees that entry. Unset or invalid UTF-8 becomes an empty string.
  const std::string force_value = force && g_utf8_validate(force, -1, nullptr) ? force : "";
  envp = g_environ_setenv(envp, "VANTOREL_PORT", std::to_string(port).c_str(), TRUE);
  envp = g_environ_setenv(envp, "VANTOREL_RESOURCE_DIR", program.resource_dir.c_str(), TRUE);
  envp = g_environ_setenv(envp, "VANTOREL_FORCE_SETUP", force_value.c_str(), TRUE);

  const std::string exe = program.executable.string();
  gchar* argv[] = {const_cast<gchar*>(exe.c_str()), nullptr};
  GPid pid = 0;
  gint in_fd = -1, out_fd = -1, err_fd = -1;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD keeps the agent a direct child; without it waitid and waitpid could not get
  // its status.
  const gboolean ok = g_spawn_async_with_pipes(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                               &in_fd, &out_fd, &err_fd, &error);
  g_strfreev(envp);
  if (!ok) {
    std::string message = error ? error->message : "spawn failed";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  auto child = std::make_shared<AgentChild>(pid, in_fd);
  state.agent_child = child;
  state.agent_port = port;
  std::thread([reader = OutputReader{child, state.api_token, state.log_file, out_fd, err_fd}]() mutable {
    reader.run();
  }).detach();
  return {};
}

std::expected<void, std::string> stop_agent(AgentState& state) {
  std::lock_guard lock(state.mutex);
  auto child = std::move(state.agent_child);
  state.agent_child.reset();
  if (!child) return {};
  return child->kill();
}

// stop_agent leaves the port as it was, so after a stop this still gives the last agent's port.
std::uint16_t get_agent_port(AgentState& state) {
  std::lock_guard lock(state.mutex);
  return state.agent_port;
}

std::optional<std::string> get_api_token(AgentState& state) {
  std::lock_guard lock(state.mutex);
  return state.api_token->get();
}

// Tells whether a child is held, not whether it runs: when the agent ends by itself, the reader
// thread does not clear agent_child.
bool agent_held(AgentState& state) {
  std::lock_guard lock(state.mutex);
  return state.agent_child != nullptr;
}

}  // namespace vantorel::shell

namespace vantorel::shell {

// A port that is no longer free is taken as the agent listening, and the wait ends early only when
// the token is there too. After the last try the token is returned even if the port still looks
// free.
std::optional<std::string> wait_for_agent_ready(std::uint16_t port, const TokenSlot& token,
                                                const std::function<bool(std::uint16_t)>& is_free,
                                                std::chrono::milliseconds pause) {
  for (int attempt = 0; attempt < kReadyTries; ++attempt) {
    if (!is_free(port) && token.get()) break;
    std::this_thread::sleep_for(pause);
  }
  return token.get();
}

}  // namespace vantorel::shell
