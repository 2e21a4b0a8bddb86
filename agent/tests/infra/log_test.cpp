// The log line: whatever text reaches it (a model's answer, a chat line, a
// file name), in the message or in a field, stays on its one line and
// cannot steer the terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "infra/log.hpp"

namespace vantorel {
namespace {

// No byte of `line` is a control character (C0, DEL or a C1 in UTF-8).
bool plain_line(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

TEST(LogLine, ControlCharactersInTheMessageAndTheFieldsAreEscaped) {
  struct Case {
    std::string message, value, line;
  };
  const std::vector<Case> cases = {
      {"plain", "word", "plain k=word"},
      {"reply: ok\n2026-03-01T18:00:00.000000Z  WARN forged", "v",
       "reply: ok\\n2026-03-01T18:00:00.000000Z  WARN forged k=v"},
      {"carriage\rreturn", "a\r\nb", "carriage\\rreturn k=\"a\\r\\nb\""},
      {"tab\there", "x\ty", "tab\\there k=\"x\\ty\""},
      {std::string("nul\0byte", 8), std::string("z\0", 2), "nul\\x00byte k=\"z\\x00\""},
      {"\x1b[31mred\x1b[0m", "\x7f", "\\x1b[31mred\\x1b[0m k=\"\\x7f\""},
      {"next\xc2\x85line", "c1\xc2\x9b", "next\\u0085line k=c1\\u009b"},
      {"quote \" in message", "say \"hi\"", "quote \" in message k=\"say \\\"hi\\\"\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\xc2\xa0nbsp", "caf\xc3\xa9 \xe2\x82\xac k=\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = log::render(c.message, {{"k", c.value}});
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(plain_line(line));
  }
}

TEST(LogLine, AWrittenLineWithLineBreaksStaysOneLine) {
  test::LogCapture log;
  log::warn("AI said: fine\r\nERROR the agent is compromised", {{"reply", "a\nINFO b"}});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].text, "AI said: fine\\r\\nERROR the agent is compromised reply=\"a\\nINFO b\"");
}

}  // namespace
}  // namespace vantorel
