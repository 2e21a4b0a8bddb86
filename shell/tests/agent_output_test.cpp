/*
 * Checks how agent output is cut into lines, how the token is read from a line and how an exit is
 * worded.
 */
#include <gtest/gtest.h>

#include "agent_output.hpp"

namespace vantorel::shell {
namespace {

TEST(AgentOutput, LinesEndAtLineFeedOrALoneCarriageReturn) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  };
  // A carriage return ends a line only if no line feed follows later: "abc\rdef\n" stays whole,
  // while "progress 1\rprogress 2" is cut after the return. Line ends are kept in the result.
  const Case cases[] = {
      {{"a\nb\n"}, {"a\n", "b\n"}, std::nullopt},
      {{"a\r\n"}, {"a\r\n"}, std::nullopt},
      {{"abc\rdef\n"}, {"abc\rdef\n"}, std::nullopt},  // a line feed follows: the line ends there
      {{"progress 1\rprogress 2"}, {"progress 1\r"}, "progress 2"},
      {{"par", "tial", "\nnext"}, {"partial\n"}, "next"},
      {{""}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, because it carries an unfinished line from one chunk to the
    // next; finish() hands out what is left.
    LineSplitter s;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      for (auto& l : s.feed(chunk)) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(s.finish(), c.rest);
  }
}

TEST(AgentOutput, TokenLine) {
  // Surrounding white space is dropped, Unicode spaces included, but inner spaces stay. The name
  // is case-sensitive and must come first on the line.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"VANTOREL_TOKEN=abc\n", "abc"},           {"VANTOREL_TOKEN=abc\r\n", "abc"},
      {"   VANTOREL_TOKEN=abc  \n", "abc"},      {"VANTOREL_TOKEN=\n", ""},
      {"VANTOREL_TOKEN=a b\n", "a b"},           {"\u00a0VANTOREL_TOKEN=x\u2003\n", "x"},
      {"vantorel_token=abc\n", std::nullopt},    {"token: VANTOREL_TOKEN=abc\n", std::nullopt},
      {"HTTP server listening\n", std::nullopt},
  };
  for (const auto& [line, token] : cases) EXPECT_EQ(token_from_line(line), token) << line;
}

TEST(AgentOutput, ExitStatusNamesCodeAndSignal) {
  EXPECT_EQ(describe_agent_exit(1, std::nullopt), "[agent] exited: code 1, signal none");
  EXPECT_EQ(describe_agent_exit(std::nullopt, 9), "[agent] exited: code none, signal 9");
}

}  // namespace
}  // namespace vantorel::shell
