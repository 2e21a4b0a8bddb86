/*
 * Swaps spdlog's default logger for one whose sink copies each message into a shared store, and
 * puts the old logger back on destruction. The searches work on a snapshot from lines(), so
 * logging threads are not held up while a test looks through the text. Messages sent through other
 * logger objects are not captured.
 */
#include "fakes/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace vantorel::test {

// Owned jointly by the capture and its sink, so a logger that outlives the capture still writes to
// valid memory. `m` is needed besides the sink's own mutex because lines() reads without taking
// that one.
struct LogCapture::Store {
  mutable std::mutex m;
  std::vector<Line> lines;
  bool echo = false;
};

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogCapture::Line line{
        std::string(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size()),
        std::string(msg.payload.data(), msg.payload.size())};
    // spdlog says "warning", while callers of count_at() pass "warn".
    if (line.level == "warning") line.level = "warn";
    if (store_->echo) std::cerr << "[" << line.level << "] " << line.text << "\n";
    std::lock_guard lk(store_->m);
    store_->lines.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  const char* echo = std::getenv("VANTOREL_TEST_LOG");
  // Unset, empty and "0" mean no echo; any other value turns it on.
  store_->echo = echo && *echo && std::string(echo) != "0";
  previous_ = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<CaptureSink>(store_));
  // A new spdlog logger starts at info and would drop trace and debug lines.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  if (previous_) spdlog::set_default_logger(std::static_pointer_cast<spdlog::logger>(previous_));
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lk(store_->m);
  return store_->lines;
}

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.text.find(needle) != std::string::npos) out.push_back(l.text);
  return out;
}

bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more for a line that came during the last sleep; with a limit of 0 this is the only
  // check.
  return count(needle) >= n;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines()) out += "[" + l.level + "] " + l.text + "\n";
  return out;
}

std::size_t LogCapture::count_at(const std::string& level, const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.level == level && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace vantorel::test
