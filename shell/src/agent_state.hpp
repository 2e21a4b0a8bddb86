#pragma once
// The shell's one shared record: the agent child, its port, the captured API
// token and today's log file. Lock order: AgentState::mutex before the token
// slot's and the log file's own locks; the output reader never takes the
// AgentState lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::shell {

class AgentChild;

// The API token as last captured from the agent's output. The slot itself is
// never replaced, only its content.
struct TokenSlot {
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return token;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    token = std::move(value);
  }

  mutable std::mutex mutex;
  std::optional<std::string> token;
};

// Today's agent log, opened for appending; each writer holds the lock for one
// whole line.
class LogFile {
public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Appends `text` as it stands; a write error is ignored.
  void append(std::string_view text);

private:
  std::mutex mutex_;
  int fd_;
};

inline constexpr std::uint16_t kDefaultAgentPort = 9420;

struct AgentState {
  std::mutex mutex;
  std::shared_ptr<AgentChild> agent_child;  // held from a start until a stop, also after the agent ended by itself
  std::uint16_t agent_port = kDefaultAgentPort;
  std::shared_ptr<TokenSlot> api_token = std::make_shared<TokenSlot>();
  std::shared_ptr<LogFile> log_file;
  std::filesystem::path log_dir;
};

}  // namespace vantorel::shell
