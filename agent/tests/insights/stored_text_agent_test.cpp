// Rows that came from elsewhere (a restored file, an older version) on the
// assembled agent binary: text that is not UTF-8 is answered with U+FFFD in
// its place and never fails a page, and the chat history reads its query
// values as a browser writes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel {
namespace stored_text_test {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Streams 1 and 150, and rows whose texts end in a cut two-byte character
// ("\xC3" then "(") in the columns the pages show.
void lay_down(test::RunningAgent& agent) {
  ASSERT_TRUE(agent.set_config("channel_name", "tester"));
  auto conn = db::open_db(agent.db_path());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(
      conn->exec_batch("INSERT INTO streams (id, started_at, ended_at, title, game) VALUES "
                       " (1, '2026-12-01 18:00:00', '2026-12-01 20:00:00', CAST(X'4E69676874C328' AS TEXT), 'Chess'),"
                       " (150, '2026-12-02 18:00:00', '2026-12-02 20:00:00', 'Second', CAST(X'C328' AS TEXT));"
                       "INSERT INTO chat_messages (stream_id, platform, username, display_name, message) VALUES "
                       " (1, 'twitch', 'a', CAST(X'416EC328' AS TEXT), 'hello'),"
                       " (1, 'kick', 'b', 'B', CAST(X'6869C328' AS TEXT)),"
                       " (150, 'twitch', 'c', 'C', 'in the second stream');"
                       "INSERT INTO stream_summaries (stream_id, provider, model, raw_response) VALUES "
                       " (1, CAST(X'6F7765C328' AS TEXT), 'm', CAST(X'7B2273756D6D617279223A2277C328227D' AS TEXT));"));
}

TEST(StoredTextAgent, TextThatIsNotUtf8IsAnsweredReplacedAndTheRowStaysAsItIs) {
  test::RunningAgent agent;
  lay_down(agent);
  ASSERT_TRUE(agent.start());

  // Each page and the value of it that holds a planted text.
  struct Case {
    const char* target;
    std::function<std::string(const nlohmann::json&)> planted;
    std::string expected;
  };
  const std::string r(kReplacement);
  const Case cases[] = {
      {"/api/chat?stream_id=1", [](const nlohmann::json& j) { return j.at(1).at("display_name").get<std::string>(); },
       "An" + r + "("},
      {"/api/chat?platform=kick", [](const nlohmann::json& j) { return j.at(0).at("message").get<std::string>(); },
       "hi" + r + "("},
      {"/api/chat?search=hi", [](const nlohmann::json& j) { return j.at(0).at("message").get<std::string>(); },
       "hi" + r + "("},
      {"/api/streams",
       [](const nlohmann::json& j) {
         for (const auto& s : j)
           if (s.at("id") == 1) return s.at("title").get<std::string>();
         return std::string("no stream 1");
       },
       "Night" + r + "("},
      {"/api/streams/1/summary", [](const nlohmann::json& j) { return j.at("provider").get<std::string>(); },
       "owe" + r + "("},
      {"/api/streams/1/summary", [](const nlohmann::json& j) { return j.at("summary").get<std::string>(); },
       "w" + r + "("},
  };
  for (const auto& c : cases) {
    auto res = agent.request("GET", c.target);
    ASSERT_EQ(res.status, 200u) << c.target << ": " << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.target << ": " << res.body;
    EXPECT_EQ(c.planted(j), c.expected) << c.target;
  }
  // A page that reads the titles and games without showing them all.
  auto trends = agent.request("GET", "/api/analytics/stream-trends");
  EXPECT_EQ(trends.status, 200u) << trends.body;

  // Reading repaired nothing in the file.
  EXPECT_EQ(agent.text("SELECT hex(display_name) FROM chat_messages WHERE username = 'a'"), "416EC328");
  EXPECT_EQ(agent.text("SELECT hex(title) FROM streams WHERE id = 1"), "4E69676874C328");
}

TEST(StoredTextAgent, ChatHistoryQueryValuesAsBrowsersWriteThem) {
  test::RunningAgent agent;
  lay_down(agent);
  ASSERT_TRUE(agent.start());

  struct Case {
    const char* query;
    unsigned status;
    std::size_t rows;  // when 200
  };
  const Case cases[] = {
      {"stream_id=150", 200, 1},       {"stream_id=+150", 200, 1},  // "+" as it stands decodes as a blank
      {"stream_id=%2B150", 200, 1},    {"stream_id=-150", 200, 0},
      {"stream_id=%20%20150", 400, 0},                          // one blank is the sign, two are not a number
      {"stream_id=150%20", 400, 0},    {"search=%00", 400, 0},  // would have matched every message
      {"search=a%00b", 400, 0},        {"search=second", 200, 1},
  };
  for (const auto& c : cases) {
    auto res = agent.request("GET", std::string("/api/chat?") + c.query);
    EXPECT_EQ(res.status, c.status) << c.query << ": " << res.body;
    if (res.status == 200 && c.status == 200) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      EXPECT_EQ(j.size(), c.rows) << c.query << ": " << res.body;
    }
  }
  // The other routes read a number the same way.
  auto notes = agent.request("GET", "/api/notes?stream_id=+150");
  EXPECT_EQ(notes.status, 200u) << notes.body;
}

}  // namespace
}  // namespace stored_text_test
}  // namespace vantorel
