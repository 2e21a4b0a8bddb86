// The read side of the database through the HTTP routes: long reads on
// read-only connections of their own beside the shared connection, their
// lanes, their stops (the client leaving, the time budget) and the list
// answers streamed piece by piece.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "chat_tables.hpp"
#include "core/shared_db.hpp"
#include "db/analytics.hpp"
#include "db/clips.hpp"
#include "db/read_side.hpp"
#include "db/streams.hpp"
#include "model/json.hpp"
#include "model/json_write.hpp"
#include "model/records.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

// A hang guard: a wait that runs this long fails its test instead of blocking the run.
constexpr auto kReadGuard = 60s;
// Compared byte for byte, so a read stopped at its budget, a shared-connection job stopped at it
// and a write that meets a lock must give the same answer.
constexpr const char* kReadBusyBody = R"({"error":"the database is busy; try again"})";

// Polls `done` every 5 ms on the calling thread. The condition is tested before the deadline, so
// one that already holds returns true even with a zero limit. False means the time ran out, so
// callers wrap the call in an assertion.
bool read_wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kReadGuard) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sends the request and returns without reading the answer, so a test can look at the server while
// the query still runs. The caller owns the client and reads, closes or drops it later.
std::unique_ptr<Client> start_read_get(unsigned short port, const std::string& target) {
  auto c = std::make_unique<Client>(port);
  c->send(request_text("GET", target, {bearer()}));
  return c;
}

JobLimit& scans_lane(TestServer& srv) { return srv.state->reads->lane(db::ReadLane::scans); }

// Runs `f` on a connection of its own to the state's database, which goes away on return. An
// ASSERT that fails inside `f` leaves just `f`; the test itself carries on.
void fill_state(TestServer& srv, const std::function<void(db::Db&)>& f) {
  auto conn = open_state_db(*srv.state);
  f(conn);
}

// ---------------------------------------------------------------------------
// Pages and writes beside long reads

TEST(ReadSide, PagesAndWritesAnswerWhileSearchesRun) {
  TestServer srv;
  fill_state(srv, [](db::Db& c) {
    // The bulk of the rows makes the search slow; the topic and the note give the quick routes
    // below something to read and to rename.
    fill_slow_chat(c, 1, 2000);
    ASSERT_TRUE(c.execute("INSERT INTO stream_topics (stream_id, start_ms, end_ms, label) VALUES (1, 0, 10, 'Intro')"));
    ASSERT_TRUE(c.execute("INSERT INTO stream_notes (id, stream_id, stream_seconds, label) VALUES (1, 1, 2, 'old')"));
  });
  srv.start();

  // Three searches: two fill the scans lane, the third waits for a slot.
  std::vector<std::unique_ptr<Client>> searches;
  for (int i = 0; i < 3; ++i) searches.push_back(start_read_get(srv.port, "/api/chat?" + slow_search_query()));
  // This wait must come before the quick requests: they prove something only while both slots are
  // taken and a third search is queued.
  ASSERT_TRUE(read_wait_until([&] { return scans_lane(srv).running() == 2 && scans_lane(srv).waiting() == 1; }));

  // Sent while the scans lane is full: a page read, a second list and a write. If any of them
  // needed a scans slot or the connection of a running search, it would wait until a search ended.
  auto page = fetch(srv.port, "GET", "/api/chat?limit=20", {bearer()});
  auto topics = fetch(srv.port, "GET", "/api/streams/1/topics", {bearer()});
  auto write =
      fetch(srv.port, "PUT", "/api/notes/1", {bearer(), "content-type: application/json"}, R"({"label":"renamed"})");
  // Not one search has answered meanwhile.
  for (auto& s : searches) EXPECT_FALSE(s->fill(0ms));

  ASSERT_EQ(page.status, 200u) << page.body;
  auto rows = nlohmann::json::parse(page.body);
  ASSERT_EQ(rows.size(), 20u);
  // The list is newest first, so 20 of the 2000 rows begin with id 2000.
  EXPECT_EQ(rows[0]["id"], 2000);
  EXPECT_EQ(topics.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(topics.body)[0]["label"], "Intro");
  EXPECT_EQ(write.status, 200u) << write.body;
  // Read through a fresh connection, so the new label must be committed, not just visible to the
  // connection that wrote it.
  EXPECT_EQ(state_db_text(*srv.state, "SELECT label FROM stream_notes WHERE id = 1"), "renamed");
  // A connection the read side kept from an earlier read sees the write too.
  auto notes = fetch(srv.port, "GET", "/api/notes?stream_id=1", {bearer()});
  EXPECT_EQ(nlohmann::json::parse(notes.body)[0]["label"], "renamed") << notes.body;

  for (auto& s : searches) {
    auto r = s->read_response(false, kReadGuard);
    EXPECT_EQ(r.status, 200u);
    // The search matches nothing, so it must go through its rows to the end before it can answer
    // with an empty list.
    EXPECT_EQ(r.body, "[]");
  }
  // Both counters at zero show that the searches ended by themselves and were not cut off.
  EXPECT_EQ(srv.state->reads->stopped_client_left(), 0u);
  EXPECT_EQ(srv.state->reads->stopped_at_budget(), 0u);
}

// The server is never started here: seven coroutines call with_read_db directly on its io_context,
// which two threads run. Each tries to insert a row through its read connection, so one run checks
// both the lane's bound and the refusal to write.
TEST(ReadSide, LanesBoundTheReadsAtOnceAndReadsNeverWrite) {
  TestServer srv;
  constexpr int kReads = 7;
  std::atomic<int> inside{0}, most{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kReads; ++i) {
    // A strand for each coroutine lets them run side by side. They capture the locals by
    // reference, which holds because the threads are joined before the test returns.
    asio::co_spawn(
        asio::make_strand(srv.io()),
        [&]() -> awaitable<void> {
          auto r = co_await with_read_db(*srv.state, db::ReadLane::scans, nullptr, [&](db::Db& c) {
            int now = ++inside;
            int seen = most.load();
            // Keeps the highest count seen. A failed exchange reloads `seen`, so with now = 2 and
            // seen = 1 the loop stores 2, or ends if another read has stored 2 or more meanwhile.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            // Holds the slot for a while so that reads overlap; without the pause they could pass
            // one by one and the bound would not be tested.
            std::this_thread::sleep_for(20ms);
            --inside;
            return c.execute("INSERT INTO stream_notes (stream_seconds, label) VALUES (1, 'from a read')");
          });
          // A read-only connection refuses to write.
          EXPECT_FALSE(r);
          ++ended;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { srv.io().run(); });
  // Wait for the coroutines before stopping: stop() makes run() return even with reads still
  // pending, and those would never be counted.
  EXPECT_TRUE(read_wait_until([&] { return ended.load() == kReads; }));
  srv.io().stop();
  for (auto& t : threads) t.join();
  // The lower bound is just 1 because how far reads overlap depends on scheduling; the lane's
  // limit is the part that must hold.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), static_cast<int>(scans_lane(srv).limit()));
  auto conn = open_state_db(*srv.state);
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM stream_notes").value(), 0);
}

// Reads of the two lanes in turn: the scans run on threads whose nice value
// is raised (the pages' threads keep the process's), and each lane keeps
// its connections to itself, so a page never reads through a connection a
// scan has used.
TEST(ReadSide, ScansRunAtALowerPriorityOnConnectionsOfTheirOwn) {
  TestServer srv;
  struct Seen {
    db::ReadLane lane;
    int nice;
    const void* conn;
  };
  // Needs no lock: the coroutine awaits each read before it starts the next, and the test looks at
  // the list after joining the thread.
  std::vector<Seen> seen;
  std::atomic<bool> ended{false};
  asio::co_spawn(
      asio::make_strand(srv.io()),
      [&]() -> awaitable<void> {
        for (auto lane : {db::ReadLane::scans, db::ReadLane::pages, db::ReadLane::scans, db::ReadLane::pages,
                          db::ReadLane::scans, db::ReadLane::pages}) {
          auto r = co_await with_read_db(*srv.state, lane, nullptr, [&](db::Db& c) {
            // getpriority may return -1 as a real nice value, so an error shows only in errno,
            // which has to be cleared first. The -100 stored on failure lies outside the nice
            // range and cannot match an expected value.
            errno = 0;
            // On Linux the nice value belongs to the thread, so the worker's thread id is asked
            // for, not the process.
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            seen.push_back({lane, errno == 0 ? nice : -100, c.handle()});
            return c.query_value<std::int64_t>("SELECT count(*) FROM clips");
          });
          EXPECT_TRUE(r) << (r ? "" : r.error().message);
        }
        ended = true;
      },
      asio::detached);
  std::thread t([&] { srv.io().run(); });
  EXPECT_TRUE(read_wait_until([&] { return ended.load(); }));
  srv.io().stop();
  t.join();
  ASSERT_EQ(seen.size(), 6u);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  // Linux caps nice at 19, so the expected value is capped as well: a test run already at 19
  // expects 19 for both lanes.
  const int lowered = std::min(base + db::ReadSide::kScanNiceIncrement, 19);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const bool scan = seen[i].lane == db::ReadLane::scans;
    EXPECT_EQ(seen[i].nice, scan ? lowered : base) << "read " << i;
    // Compares each read with those of the other lane, not just its neighbour, so a connection
    // handed over at any later turn shows too.
    for (std::size_t j = 0; j < seen.size(); ++j)
      if (seen[j].lane != seen[i].lane) {
        EXPECT_NE(seen[i].conn, seen[j].conn) << "reads " << i << " and " << j;
      }
  }
  // One read at a time: each lane reads through the connection it kept.
  EXPECT_EQ(seen[0].conn, seen[2].conn);
  EXPECT_EQ(seen[1].conn, seen[3].conn);
}

// ---------------------------------------------------------------------------
// Stops

TEST(ReadSide, SearchWhoseClientLeavesIsStopped) {
  TestServer srv;
  fill_state(srv, [](db::Db& c) { fill_slow_chat(c, 1, 4000); });
  srv.start();

  auto search = start_read_get(srv.port, "/api/chat?" + slow_search_query());
  // The search must hold its slot before the client closes; otherwise the close could come before
  // there is a statement to stop.
  ASSERT_TRUE(read_wait_until([&] { return scans_lane(srv).running() == 1; }));
  search->close_now();
  // The statement is stopped, not run to its end, and the lane is free again.
  EXPECT_TRUE(read_wait_until([&] { return srv.state->reads->stopped_client_left() == 1; }));
  // Polled apart from the counter, since the slot may be given back a moment after the stop is
  // counted.
  EXPECT_TRUE(read_wait_until([&] { return scans_lane(srv).running() == 0; }));
  EXPECT_EQ(fetch(srv.port, "GET", "/api/chat?limit=1", {bearer()}).status, 200u);
}

TEST(ReadSide, StreamWhoseClientLeavesIsStopped) {
  ServerSetup setup;
  // Small pieces make the first rows go out while the query is still running.
  setup.options.list_piece_bytes = 300;
  TestServer srv(setup);
  fill_state(srv, [](db::Db& c) { fill_slow_chat(c, 1, 6000, 20); });
  srv.start();

  Client c(srv.port);
  c.send(request_text("GET", "/api/chat?limit=-1&" + slow_search_query(), {bearer()}));
  auto head = c.read_head(kReadGuard);
  ASSERT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  // Once a row has arrived the answer is under way, so the close below hits a stream in the middle
  // and not a query that has sent nothing.
  EXPECT_FALSE(c.read_chunked_until("\"id\":", kReadGuard).empty());
  c.close_now();
  EXPECT_TRUE(read_wait_until([&] { return srv.state->reads->stopped_client_left() == 1; }));
  EXPECT_TRUE(read_wait_until([&] { return scans_lane(srv).running() == 0; }));
}

TEST(ReadSide, TimeBudgetAnswersBusyOnTheReadSideAndOnTheSharedConnection) {
  ServerSetup setup;
  // 100 ms is far less than the slow search or the count below needs, so both end at the budget.
  setup.configure = [](Config& c) { c.db_time_budget_ms = 100; };
  setup.handlers = server::default_route_handlers();
  // A handler whose work on the shared connection would count for minutes.
  setup.handlers->set(
      "POST", "/api/suggestions/generate",
      [](server::RequestContext& ctx) -> awaitable<server::Reply> {
        auto n = co_await with_shared_db(ctx.state(), [](db::Db& c) {
          // Counts to ten billion inside SQLite without touching a table, so it is the running
          // statement itself that must be interrupted.
          return c.query_value<std::int64_t>(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
              "SELECT count(*) FROM n");
        });
        // The interrupted statement comes back as a database error; the 503 expected below depends
        // on ApiError::database telling it from other errors.
        if (!n) co_return server::ApiError::database(n.error());
        co_return server::json_reply("{}");
      },
      server::BodyUse::none);
  TestServer srv(setup);
  fill_state(srv, [](db::Db& c) { fill_slow_chat(c, 1, 4000); });
  srv.start();

  auto search = fetch(srv.port, "GET", "/api/chat?" + slow_search_query(), {bearer()});
  EXPECT_EQ(search.status, 503u);
  EXPECT_EQ(search.body, kReadBusyBody);
  EXPECT_EQ(search.header("content-type"), "application/json");
  EXPECT_EQ(srv.state->reads->stopped_at_budget(), 1u);

  auto shared = fetch(srv.port, "POST", "/api/suggestions/generate", {bearer()});
  EXPECT_EQ(shared.status, 503u);
  EXPECT_EQ(shared.body, kReadBusyBody);
  // Neither stop holds anything: a page and a write still answer.
  EXPECT_EQ(fetch(srv.port, "GET", "/api/chat?limit=1", {bearer()}).status, 200u);
  EXPECT_EQ(
      fetch(srv.port, "PUT", "/api/notes/1", {bearer(), "content-type: application/json"}, R"({"label":"x"})").status,
      200u);
}

TEST(ReadSide, LockedDatabaseAnswersBusyNotAnError) {
  TestServer srv;
  srv.start();
  {
    // The guard lives in this block alone: held any longer, it would keep the PUT below from the
    // shared connection.
    auto shared = srv.state->db->try_lock();
    ASSERT_TRUE(shared);
    // With a 50 ms wait for locks the blocked write gives up soon.
    ASSERT_TRUE((*shared)->set_busy_timeout(50));
  }
  auto other = open_state_db(*srv.state);
  // Takes SQLite's write lock at once, without writing anything, and keeps it until the ROLLBACK.
  ASSERT_TRUE(other.exec_batch("BEGIN IMMEDIATE"));
  auto locked =
      fetch(srv.port, "PUT", "/api/notes/1", {bearer(), "content-type: application/json"}, R"({"label":"x"})");
  EXPECT_EQ(locked.status, 503u);
  EXPECT_EQ(locked.body, kReadBusyBody);
  // A read does not wait for the writer at all.
  EXPECT_EQ(fetch(srv.port, "GET", "/api/chat?limit=5", {bearer()}).status, 200u);
  ASSERT_TRUE(other.exec_batch("ROLLBACK"));
  // The same write now passes, so the busy answer left nothing behind on the shared connection.
  EXPECT_EQ(
      fetch(srv.port, "PUT", "/api/notes/1", {bearer(), "content-type: application/json"}, R"({"label":"x"})").status,
      200u);
}

// ---------------------------------------------------------------------------
// Streamed lists

// Rows of every list the streamed answers cover, some of them long.
void fill_read_lists(db::Db& c) {
  // Two streams, so the cases that filter by stream_id have rows to leave out.
  fill_plain_chat(c, 1, 60);
  fill_plain_chat(c, 2, 9);
  for (int i = 1; i <= 12; ++i) {
    // Odd rows carry quotes that need escaping, even ones a non-ASCII letter. The times are exact
    // in binary: i = 3 gives 4.5 and 8.75.
    ASSERT_TRUE(c.execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label) "
        "VALUES (1, 'rec.mkv', ?1, ?2, ?3, 'manual', ?4)",
        "/clips/" + std::to_string(i) + ".mkv", i * 1.5, i * 1.5 + 4.25, i % 2 ? "a \"label\"" : "\u00fcber"));
    // ?1 fills both name columns. Odd rows have a message with a line break, even ones NULL, so
    // both forms pass through the streamed writer.
    ASSERT_TRUE(
        c.execute("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, message) "
                  "VALUES (1, 'twitch', 'sub', ?1, ?1, ?2, ?3)",
                  "user" + std::to_string(i), i, i % 2 ? std::optional<std::string>("thanks\n!") : std::nullopt));
    ASSERT_TRUE(c.execute(
        "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (1, ?1, ?2, 'words, words')",
        i * 1000, i * 1000 + 900));
    // The mood is NULL for i = 3, 6, 9 and 12.
    ASSERT_TRUE(
        c.execute("INSERT INTO chat_sentiment (stream_id, timestamp, score, sample_size, mood) "
                  "VALUES (1, ?1, ?2, 10, ?3)",
                  i * 500, 0.125 * i, i % 3 ? std::optional<std::string>("hype") : std::nullopt));
    ASSERT_TRUE(
        c.execute("INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (1, ?1, 'note')", i * 2.5));
  }
}

// The event history as the route wrote it when it built its answer whole.
std::string whole_events_json(const std::vector<model::PlatformEvent>& rows) {
  model::ojson out = model::ojson::array();
  for (const auto& e : rows) out.push_back(model::to_json(e));
  return model::dump(out);
}

// Each expected text is built in one go from the db functions on a separate connection, then
// compared with what the route sends in pieces of about 300 bytes. Nothing writes in between, so
// both see the same rows.
TEST(ReadSide, StreamedListsAreTheWholeAnswerByteForByte) {
  ServerSetup setup;
  setup.options.list_piece_bytes = 300;
  TestServer srv(setup);
  fill_state(srv, fill_read_lists);
  srv.start();
  auto conn = open_state_db(*srv.state);
  auto chat = [&](std::int64_t limit, std::optional<std::string> platform = {},
                  std::optional<std::int64_t> stream = {}) {
    db::ChatHistoryFilter f;
    f.limit = limit;
    f.platform = std::move(platform);
    f.stream_id = stream;
    return model::record_array_text(db::list_chat_history(conn, f).value());
  };

  struct Case {
    std::string target;
    std::string whole;
    bool chunked;
  };
  // `chunked` is true where the answer outgrows the first piece. A single chat row, an empty list
  // and the short list of streams fit into it and go out with a length. A negative limit means no
  // limit, and an offset of -4 must act like none.
  const std::vector<Case> cases = {
      {"/api/chat?limit=-1", chat(-1), true},
      {"/api/chat?limit=-1&offset=-4&platform=kick", chat(-1, "kick"), true},
      {"/api/chat?stream_id=2&limit=500", chat(500, {}, 2), true},
      {"/api/chat?limit=1", chat(1), false},
      {"/api/chat?platform=none", "[]", false},
      {"/api/clips?limit=-1&stream_id=1", model::serialize_clips(db::list_clips(conn, -1, 0, 1).value()), true},
      {"/api/transcriptions?limit=-1&stream_id=1",
       model::serialize_transcriptions(db::list_transcriptions(conn, -1, 0, 1).value()), true},
      {"/api/events/history?limit=-1", whole_events_json(db::list_events(conn, -1, 0, {}).value()), true},
      {"/api/streams?limit=-1", model::record_array_text(db::list_streams(conn, -1).value()), false},
      {"/api/streams/1/sentiment", model::record_array_text(db::list_chat_sentiment(conn, 1).value()), true},
      {"/api/notes?stream_id=1", model::record_array_text(db::list_stream_notes(conn, 1).value()), true},
  };
  for (const auto& c : cases) {
    auto r = fetch(srv.port, "GET", c.target, {bearer()});
    EXPECT_EQ(r.status, 200u) << c.target << " " << r.body;
    EXPECT_EQ(r.body, c.whole) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(r.header("transfer-encoding") == "chunked", c.chunked) << c.target;
    // An answer has either chunks or a length, never both.
    EXPECT_EQ(r.header("content-length").has_value(), !c.chunked) << c.target;
  }
}

TEST(ReadSide, RowThatDoesNotReadCutsTheStreamShort) {
  ServerSetup setup;
  setup.options.list_piece_bytes = 300;
  TestServer srv(setup);
  fill_state(srv, [](db::Db& c) {
    // The oldest message holds bytes where text belongs.
    ASSERT_TRUE(c.execute("INSERT INTO streams (id) VALUES (1)"));
    // The X'..' literal is a blob, and SQLite keeps it a blob even in a text column, so reading it
    // as text fails.
    ASSERT_TRUE(
        c.execute("INSERT INTO chat_messages (id, stream_id, platform, username, message) "
                  "VALUES (1, 1, 'twitch', 'bob', X'00FF')"));
    // Thirty good rows on top of the bad one make 31. The list is newest first, so id 1 comes
    // last, well past the first 300 bytes.
    fill_plain_chat(c, 1, 30);
  });
  srv.start();

  // The bad row comes after the first pieces went out: the answer stops
  // without its end, so the client cannot take it for a whole one.
  Client c(srv.port);
  c.send(request_text("GET", "/api/chat?limit=-1", {bearer()}));
  auto head = c.read_head(kReadGuard);
  ASSERT_EQ(head.status, 200u);
  // The awaited text never comes, so this collects what arrives until the connection closes. The
  // comma keeps ids such as 10 or 12 from matching.
  std::string body = c.read_chunked_until("\"id\":1,", kReadGuard);
  EXPECT_TRUE(c.wait_closed(kReadGuard));
  // The final chunk is missing; with the 200 already sent, that is the one sign of failure left to
  // the client.
  EXPECT_FALSE(c.stream_ended());
  EXPECT_EQ(body.find("\"id\":1,"), std::string::npos);

  // Within the first piece, it is the database error.
  auto first = fetch(srv.port, "GET", "/api/chat?limit=3&offset=29", {bearer()});
  EXPECT_EQ(first.status, 500u);
  // Compares just the start of the body, since the error text goes on after the type.
  EXPECT_EQ(first.body.rfind(R"({"error":"database error: invalid column type Blob)", 0), 0u) << first.body;
}

}  // namespace
}  // namespace vantorel::test
