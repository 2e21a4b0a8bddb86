#pragma once
// What the shell makes of the agent's output: lines, the token line, the end
// status.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::shell {

// Splits a byte stream into lines: a line ends at the first line feed, or at a
// carriage return when no line feed follows in the data read so far. Each
// line keeps its terminator.
class LineSplitter {
public:
  // The complete lines of what has arrived so far.
  std::vector<std::string> feed(std::string_view bytes);
  // The rest without a terminator (the stream ended), if any.
  std::optional<std::string> finish();

private:
  std::string pending_;
};

// The token of a "VANTOREL_TOKEN=" line (Unicode white space trimmed first), or
// none for any other line.
std::optional<std::string> token_from_line(std::string_view line);

// "[agent] exited: code 1, signal none" for an exit code or a signal number.
std::string describe_agent_exit(std::optional<int> code, std::optional<int> signal);

}  // namespace vantorel::shell
