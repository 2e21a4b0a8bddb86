#pragma once
// Every log line of a test, captured while the capture lives.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::test {

// Captures every log line (all levels) while it lives; restores the previous
// default logger afterwards. VANTOREL_TEST_LOG=1 also echoes to stderr.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    std::string level;  // "trace", "debug", "info", "warn", "error"
    std::string text;
  };
  std::vector<Line> lines() const;
  // Lines whose text contains `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  std::size_t count(const std::string& needle) const { return matching(needle).size(); }
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  // Waits (polling) until `n` lines contain `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t n = 1) const;
  std::string dump() const;
  // Lines at `level` ("warn", ...) whose text contains `needle`.
  std::size_t count_at(const std::string& level, const std::string& needle) const;

  struct Store;

private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<void> previous_;
};

}  // namespace vantorel::test
