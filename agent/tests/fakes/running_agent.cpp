/*
 * Runs the agent binary as a child process and drives it through HTTP, its output streams and its
 * SQLite file. start() must succeed before request() is of use, since it reads the access token
 * from stdout and waits until the server listens. EventStreamReader keeps a separate connection to
 * the event stream and stores each named frame it receives, so tests can look for events that came
 * earlier.
 */
#include "fakes/running_agent.hpp"

#include <signal.h>

#include <thread>

#include "db/sqlite.hpp"
#include "runtime/startup.hpp"

namespace vantorel::test {

using namespace std::chrono_literals;
using nlohmann::json;

RunningAgent::RunningAgent() : env(agent_env(dir.path(), port)) {
  env["VANTOREL_RESOURCE_DIR"] = (dir / "no-resources").string();
}

RunningAgent::~RunningAgent() {
  // Reached when a test ends without stop(), or when stop() timed out. SIGKILL cannot be caught,
  // and the wait collects the child.
  if (proc && !stopped_) {
    proc->signal(SIGKILL);
    proc->wait_exit(20s);
  }
}

::testing::AssertionResult RunningAgent::start() {
  std::vector<std::string> argv = launcher;
  argv.emplace_back(VANTOREL_AGENT_BIN);
  proc = std::make_unique<Process>(argv, env, dir.path());
  // The token comes on stdout and the listening message on stderr. Each wait has its own limit, so
  // start() may take twice kStartLimit.
  auto line = proc->wait_stdout_line("VANTOREL_TOKEN=", kStartLimit);
  if (!line) return ::testing::AssertionFailure() << "no token line\n" << proc->stderr_text();
  token = line->substr(std::string("VANTOREL_TOKEN=").size());
  if (!proc->wait_stderr("HTTP server listening", kStartLimit))
    return ::testing::AssertionFailure() << "not listening\n" << proc->stderr_text();
  listening_ = true;
  return ::testing::AssertionSuccess();
}

Response RunningAgent::request(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> headers{"authorization: Bearer " + token};
  if (!body.empty()) headers.push_back("content-type: application/json");
  return fetch(port, method, path, headers, body);
}

json RunningAgent::get_json(const std::string& path) {
  auto r = request("GET", path);
  // Any other status and a body that is not JSON both come back as JSON null.
  if (r.status != 200) return nullptr;
  auto j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

bool RunningAgent::poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The wait is for a byte that log text does not normally hold, so it serves as a 50 ms pause
    // that still reads stderr; an agent writing to a full pipe would block.
    if (stopped_ || !proc)
      std::this_thread::sleep_for(50ms);  // nothing left to drain
    else
      proc->wait_stderr("\x01", 50ms);
  }
  return true;
}

std::optional<int> RunningAgent::stop() {
  proc->signal(SIGINT);
  auto status = proc->wait_exit(15s);
  // Without an exit inside 15 s this stays false, so the destructor still kills the process.
  // start() must have run before, as `proc` is used unchecked.
  stopped_ = status.has_value();
  listening_ = false;
  return status;
}

std::string RunningAgent::log() { return proc ? proc->stderr_text() : std::string(); }

std::string RunningAgent::db_path() const { return env.at("VANTOREL_DATA_DIR") + "/vantorel.db"; }

std::optional<std::int64_t> RunningAgent::scalar(const std::string& sql) const {
  auto conn = db::open_db(db_path());
  if (!conn) return std::nullopt;
  auto v = conn->query_value<std::int64_t>(sql);
  // The outer check is for a failed query, the inner optional for a missing value; callers see
  // nullopt for both.
  return v ? *v : std::nullopt;
}

std::optional<std::string> RunningAgent::text(const std::string& sql) const {
  auto conn = db::open_db(db_path());
  if (!conn) return std::nullopt;
  auto v = conn->query_value<std::string>(sql);
  return v ? *v : std::nullopt;
}

::testing::AssertionResult RunningAgent::set_config(const std::string& key, const std::string& value) {
  if (listening_) {
    auto r = request("PUT", "/api/config", json{{key, value}}.dump());
    if (r.status != 200)
      return ::testing::AssertionFailure() << "PUT /api/config " << key << ": " << r.status << " " << r.body;
    return ::testing::AssertionSuccess();
  }
  // The insert below needs the config table, so the startup code creates the database first.
  // SQLite does not create missing directories, hence the call for the parent.
  if (!std::filesystem::exists(db_path())) {
    std::filesystem::create_directories(std::filesystem::path(db_path()).parent_path());
    auto made = init_startup_database(db_path());
    if (!made) return ::testing::AssertionFailure() << made.error().message;
  }
  auto conn = db::open_db(db_path());
  if (!conn) return ::testing::AssertionFailure() << conn.error().message;
  auto done = conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
  if (!done) return ::testing::AssertionFailure() << done.error().message;
  return ::testing::AssertionSuccess();
}

EventStreamReader::EventStreamReader(unsigned short port, const std::string& token) : client_(port) {
  client_.send(request_text("GET", "/api/events?token=" + token));
  status = client_.read_head(10s).status;
}

std::optional<EventStreamReader::Frame> EventStreamReader::wait_for(const std::string& event,
                                                                    const std::function<bool(const json&)>& match,
                                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each call starts at the first stored frame, so it finds events that came before it, and a
  // repeated call with the same condition returns the same frame again. Stored frames are searched
  // before the deadline is checked, so a limit of 0 still finds them.
  for (std::size_t seen = 0;;) {
    for (; seen < frames_.size(); ++seen)
      if (frames_[seen].event == event && match(frames_[seen].data)) return frames_[seen];
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    read_for(std::min<std::chrono::milliseconds>(left, 200ms));
  }
}

void EventStreamReader::read_for(std::chrono::milliseconds limit) {
  pending_ += client_.read_chunked_until("\n\n", limit);
  take_frames();
}

void EventStreamReader::take_frames() {
  // A read may end inside a frame: from "event: a\ndata: 1\n\nevent: b" one frame is taken, and
  // "event: b" stays in pending_ for the next read.
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    const std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    Frame f;
    std::string data;
    std::size_t pos = 0;
    while (pos < frame.size()) {
      auto nl = frame.find('\n', pos);
      if (nl == std::string::npos) nl = frame.size();
      const std::string line = frame.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data += (data.empty() ? "" : "\n") + line.substr(6);
    }
    if (f.event.empty()) continue;  // keep-alive comments
    f.data = json::parse(data, nullptr, false);
    // Data that is not JSON is kept as a JSON string, so `match` must allow for that type.
    if (f.data.is_discarded()) f.data = data;
    frames_.push_back(std::move(f));
  }
}

}  // namespace vantorel::test
