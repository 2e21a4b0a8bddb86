#pragma once
// The agent child: start on a free port with its environment, its output read
// by a thread of its own (token captured, lines copied to the console and the
// log), stop by SIGKILL. An agent that ends by itself is reported, never
// restarted.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "agent_state.hpp"

namespace vantorel::shell {

// One started agent process. The reader thread reaps it; a kill after the
// reap is a no-op, so a recycled process id is never hit.
class AgentChild {
public:
  AgentChild(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL (unless already reaped) and the stdin pipe closed; an error text
  // when the signal cannot be sent.
  std::expected<void, std::string> kill();
  // Waits for the end and returns the wait status (once; later calls return
  // the same status).
  int reap();

private:
  std::mutex reap_mutex_;  // held while waiting; never taken under mutex_
  std::mutex mutex_;       // guards the fields; kill() takes only this one
  pid_t pid_;
  int stdin_fd_;
  bool reaped_ = false;
  int status_ = 0;
};

struct AgentProgram {
  std::filesystem::path executable;  // "vantorel-agent" beside the shell's own executable
  std::string resource_dir;          // VANTOREL_RESOURCE_DIR, as text
};

// Starts the agent unless one is held (running or ended): the port is chosen
// under the state lock, the child is stored with it and its output reader
// started. Must run on the GTK main thread: the agent ends with the thread that
// started it.
std::expected<void, std::string> start_agent(AgentState& state, const AgentProgram& program);

// Takes the child out of the state and kills it; success when none is held.
std::expected<void, std::string> stop_agent(AgentState& state);

// The port handed to the last started agent (9420 before the first start).
std::uint16_t get_agent_port(AgentState& state);

// The token last captured, or none before the first token line.
std::optional<std::string> get_api_token(AgentState& state);

// Whether an agent child is held (running or ended by itself).
bool agent_held(AgentState& state);

}  // namespace vantorel::shell

#include <chrono>
#include <functional>

#include "ports.hpp"

namespace vantorel::shell {

inline constexpr int kReadyTries = 20;
inline constexpr std::chrono::milliseconds kReadyPause{250};

// Waits until the agent listens on `port` (the port no longer binds) and its
// token line has been captured, at most 20 tries 250 ms apart, and returns the
// token held then (none when it never came).
std::optional<std::string> wait_for_agent_ready(std::uint16_t port, const TokenSlot& token,
                                                const std::function<bool(std::uint16_t)>& is_free = port_is_free,
                                                std::chrono::milliseconds pause = kReadyPause);

}  // namespace vantorel::shell
