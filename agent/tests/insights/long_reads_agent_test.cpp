// Long reads of the chat history on the assembled agent binary: a page and a
// write are answered while searches run, a search whose client leaves is
// stopped, the time budget answers busy, and the whole chat goes out in
// pieces with flat memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "chat_tables.hpp"
#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
constexpr auto kGuard = 60s;

// The agent's database laid down before the start, filled by `f`.
void lay_down(test::RunningAgent& agent, const std::function<void(db::Db&)>& f) {
  ASSERT_TRUE(agent.set_config("channel_name", "tester"));
  auto conn = db::open_db(agent.db_path());
  ASSERT_TRUE(conn) << conn.error().message;
  // Filling is the test's own set-up: no need to wait for the disk.
  ASSERT_TRUE(conn->exec_batch("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;"));
  f(*conn);
}

std::unique_ptr<test::Client> start_get(const test::RunningAgent& agent, const std::string& target) {
  auto c = std::make_unique<test::Client>(agent.port);
  c->send(test::request_text("GET", target, {"authorization: Bearer " + agent.token}));
  return c;
}

TEST(LongReadsAgent, PageAndWriteAnswerWhileSearchesRun) {
  test::RunningAgent agent;
  lay_down(agent, [](db::Db& c) {
    test::fill_slow_chat(c, 1, 2000);
    ASSERT_TRUE(c.execute("INSERT INTO stream_notes (id, stream_id, stream_seconds, label) VALUES (1, 1, 2, 'old')"));
  });
  ASSERT_TRUE(agent.start());

  std::vector<std::unique_ptr<test::Client>> searches;
  for (int i = 0; i < 4; ++i) searches.push_back(start_get(agent, "/api/chat?" + test::slow_search_query()));
  std::this_thread::sleep_for(100ms);  // let the searches reach the agent first

  auto page = agent.request("GET", "/api/chat?limit=20");
  auto write = agent.request("PUT", "/api/notes/1", R"({"label":"renamed"})");
  // The page and the write came back before any search.
  for (auto& s : searches) EXPECT_FALSE(s->fill(0ms));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(page.body).size(), 20u);
  EXPECT_EQ(write.status, 200u) << write.body;
  EXPECT_EQ(agent.text("SELECT label FROM stream_notes WHERE id = 1"), "renamed");
  for (auto& s : searches) EXPECT_EQ(s->read_response(false, kGuard).body, "[]");
}

TEST(LongReadsAgent, SearchWhoseClientLeavesIsStopped) {
  test::RunningAgent agent;
  lay_down(agent, [](db::Db& c) { test::fill_slow_chat(c, 1, 6000); });
  ASSERT_TRUE(agent.start());

  auto search = start_get(agent, "/api/chat?" + test::slow_search_query());
  std::this_thread::sleep_for(200ms);
  search->close_now();
  ASSERT_TRUE(agent.proc->wait_stderr("database read stopped", kGuard)) << agent.log();
  EXPECT_NE(agent.log().find("cause=client_left"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.log().find("cause=time_budget"), std::string::npos) << agent.log();
}

TEST(LongReadsAgent, TimeBudgetAnswersBusy) {
  test::RunningAgent agent;
  agent.env["VANTOREL_DB_TIME_BUDGET_MS"] = "150";
  lay_down(agent, [](db::Db& c) { test::fill_slow_chat(c, 1, 4000); });
  ASSERT_TRUE(agent.start());

  auto r = agent.request("GET", "/api/chat?" + test::slow_search_query());
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":"the database is busy; try again"})");
  EXPECT_TRUE(agent.proc->wait_stderr("cause=time_budget", kGuard)) << agent.log();
  EXPECT_EQ(agent.request("GET", "/api/chat?limit=3").status, 200u);
}

// The rows of a chat answer, counted by their first key.
std::size_t row_count(std::string_view body) {
  std::size_t n = 0;
  for (auto at = body.find("{\"id\":"); at != std::string_view::npos; at = body.find("{\"id\":", at + 1)) ++n;
  return n;
}

TEST(LongReadsAgent, WholeChatGoesOutInPiecesWithFlatMemory) {
  if (!test::kPeakMemoryTellsWhatIsHeld) GTEST_SKIP() << "peak memory does not tell what is held here";
  constexpr int kRows = 380000;
  test::RunningAgent agent;
  lay_down(agent, [](db::Db& c) { test::fill_plain_chat(c, 1, kRows); });
  ASSERT_TRUE(agent.start());
  // The newest and the oldest message as pages of one answer them.
  const std::string newest = agent.request("GET", "/api/chat?limit=1").body;
  const std::string oldest = agent.request("GET", "/api/chat?limit=1&offset=" + std::to_string(kRows - 1)).body;
  ASSERT_GT(newest.size(), 2u);
  ASSERT_GT(oldest.size(), 2u);
  const long before = test::peak_resident_kib(agent.proc->pid());
  ASSERT_GT(before, 0);

  auto c = start_get(agent, "/api/chat?limit=-1");
  auto head = c->read_head(kGuard);
  ASSERT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  const std::string body = c->read_chunked_body(kGuard);
  EXPECT_TRUE(c->stream_ended());
  // More than the bound: an answer built whole in memory would break it.
  ASSERT_GT(body.size(), std::size_t{64} << 20);
  EXPECT_EQ(row_count(body), static_cast<std::size_t>(kRows));
  EXPECT_EQ(body.substr(0, newest.size() - 1), newest.substr(0, newest.size() - 1));
  EXPECT_EQ(body.substr(body.size() - oldest.size() + 1), oldest.substr(1));
  const long after = test::peak_resident_kib(agent.proc->pid());
  EXPECT_LE(after - before, 64 * 1024) << "peak resident KiB before " << before << ", after " << after;
}

}  // namespace
}  // namespace vantorel
