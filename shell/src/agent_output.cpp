/*
 * Turns the agent's raw output into values the shell can use: bytes are cut into lines, a token is
 * read from a line, and an exit is put into words. Unfinished text stays in the splitter between
 * calls.
 */
#include "agent_output.hpp"

#include "common/text.hpp"

namespace vantorel::shell {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  while (!pending_.empty()) {
    std::size_t end = pending_.find('\n');
    // A line feed wins even over an earlier carriage return: "a\rb\nc\r" gives "a\rb\n", then
    // "c\r".
    if (end == std::string::npos) end = pending_.find('\r');
    if (end == std::string::npos) break;
    lines.emplace_back(pending_.substr(0, end + 1));
    pending_.erase(0, end + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  // A moved-from string has unspecified content, so it is emptied before any reuse.
  pending_.clear();
  return rest;
}

std::optional<std::string> token_from_line(std::string_view line) {
  constexpr std::string_view kPrefix = "VANTOREL_TOKEN=";
  const std::string_view trimmed = text::trim_unicode(line);
  if (!trimmed.starts_with(kPrefix)) return std::nullopt;
  return std::string(trimmed.substr(kPrefix.size()));
}

std::string describe_agent_exit(std::optional<int> code, std::optional<int> signal) {
  auto part = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
  return "[agent] exited: code " + part(code) + ", signal " + part(signal);
}

}  // namespace vantorel::shell
