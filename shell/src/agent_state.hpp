#pragma once
// The shell's one shared record: the agent child, its port, the captured API
// token and today's log file. Lock order: AgentState::mutex before the token
// slot's and the log file's own locks; the output reader never takes the
// AgentState lock.
#include <cstdint>
#include <filesystem>
#include <functional>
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
// whole line. The file follows the UTC date: the first line of a new day
// goes to that day's file (in the same directory), and the old logs are
// pruned then.
class LogFile {
public:
  // Whole seconds since the epoch.
  using Clock = std::function<std::int64_t()>;
  // `fd` is the open file of the day of `clock()` in `dir`.
  LogFile(int fd, std::filesystem::path dir, Clock clock);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Appends `text` as it stands; a write error is ignored.
  void append(std::string_view text);

private:
  void follow_the_date();  // under mutex_

  std::mutex mutex_;
  int fd_;
  std::filesystem::path dir_;
  Clock clock_;
  std::int64_t day_;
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
