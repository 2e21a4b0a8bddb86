// The stream list, the open stream, the per-stream series, the chat history
// and the stream notes, through the HTTP routes on a real SQLite file.
#include <nlohmann/json.hpp>

#include <regex>

#include "clip/engine.hpp"
#include "db/streams.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
// Parsed with the key order kept, so a dump shows the order the agent wrote.
using ojson = nlohmann::ordered_json;
using Ids = std::vector<std::int64_t>;

// Drives the stream, chat and note routes over HTTP against a server per test, and mostly compares
// whole bodies or id lists, so order, nulls and number forms count along with the values. The base
// fixture starts the server, seeds rows by SQL and reads answers back; the chat and note fixtures
// extend it with rows of their own. Which stream is open is kept in memory and set directly by the
// tests, apart from the tables, so the two can differ on purpose. Adding a note also needs a live
// clip engine, which the note fixture controls through a fixed clock.
class StreamRoutesTest : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }

  // Runs SQL on the agent's own connection (no handler runs meanwhile).
  void sql(const std::string& text) {
    // A connection that is in use fails the check at once instead of being waited for. A failed
    // ASSERT leaves this helper but not the calling test, which goes on without its rows.
    auto g = srv.state->db->try_lock();
    ASSERT_TRUE(g);
    auto r = (*g)->exec_batch(text);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::optional<std::string> text_of(const std::string& query) { return state_db_text(*srv.state, query); }

  Response get(std::string_view target) { return fetch(srv.port, "GET", target, {bearer()}); }
  // A wrong status or content type is recorded without ending the test. A body that is not JSON
  // becomes a discarded value, because the parser is told not to throw.
  ojson get_json(std::string_view target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200u) << target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
    return ojson::parse(r.body, nullptr, false);
  }
  // Keeps the order of the answer, so comparing with an expected list checks the sorting as well
  // as the selection.
  Ids ids(std::string_view target) {
    Ids out;
    auto j = get_json(target);
    if (!j.is_array()) {
      // Without this failure an error object would pass for an empty list in the cases that expect
      // no ids.
      ADD_FAILURE() << target << " answered " << j.dump();
      return out;
    }
    for (auto& row : j) out.push_back(row["id"].get<std::int64_t>());
    return out;
  }
  // Sends the JSON content type with the body; the note routes answer 415 without it, so the test
  // of that refusal calls fetch itself.
  Response send_json(std::string_view method, std::string_view target, std::string_view body) {
    return fetch(srv.port, method, target, {bearer(), "content-type: application/json"}, body);
  }

  // Already constructed before SetUp runs, so a derived fixture can change its state before the
  // base starts it.
  TestServer srv;
};

// Both ends are included: descending(25, 23) is 25, 24, 23. A start below the end gives an empty
// list.
Ids descending(std::int64_t from, std::int64_t to) {
  Ids out;
  for (auto i = from; i >= to; --i) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------------------
// Stream list and current stream

TEST_F(StreamRoutesTest, StreamListIsEmptyArrayOnEmptyTable) {
  auto r = get("/api/streams");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(StreamRoutesTest, StreamListLimitsOrdersAndCounts) {
  std::string seed;
  for (int i = 1; i <= 25; ++i)
    seed += "INSERT INTO streams (id, started_at) VALUES (" + std::to_string(i) + ", '2024-05-01 10:00:00');";
  // The oldest row carries the latest start: the order is by id all the same.
  seed += "UPDATE streams SET started_at = '2099-01-01 00:00:00' WHERE id = 1;";
  // Stream 24 gets an end, a title and a game, while 25 keeps a null end and game, so the two
  // dumps below show both forms.
  seed += "UPDATE streams SET ended_at = '2024-05-01 12:00:00', title = 'Finals', game = 'Chess' WHERE id = 24;";
  seed += "UPDATE streams SET title = 'Open' WHERE id = 25;";
  // Stream 25: two live clips and a deleted one, three notes, one chunk of speech.
  seed +=
      "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, deleted_at) VALUES "
      "(25, 'a.mkv', 0, 1, 'manual', NULL), (25, 'a.mkv', 1, 2, 'manual', NULL), "
      "(25, 'a.mkv', 2, 3, 'manual', datetime('now'));";
  // The counts per table differ on purpose. If the tables were joined and their rows multiplied,
  // two live clips and three notes would show up as six of each instead of 2 and 3.
  seed +=
      "INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (25, 1, 'a'), (25, 2, 'b'), (25, 3, 'c');";
  seed += "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (25, 0, 5, 'hi');";
  // Stream 24: only deleted clips, but its notes and speech still count.
  seed +=
      "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, deleted_at) VALUES "
      "(24, 'b.mkv', 0, 1, 'manual', datetime('now'));";
  seed += "INSERT INTO stream_notes (stream_id, stream_seconds, label) VALUES (24, 1, 'x');";
  seed += "INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (24, 0, 5, 'a'), (24, 5, 9, 'b');";
  sql(seed);

  // Without a limit the list stops at 20 rows: of 25 streams, 25 down to 6.
  EXPECT_EQ(ids("/api/streams"), descending(25, 6));
  EXPECT_EQ(ids("/api/streams?limit=3"), descending(25, 23));
  // Zero is taken at its word and gives no rows, while a negative limit lifts the cap, as it does
  // in SQLite's own LIMIT.
  EXPECT_EQ(ids("/api/streams?limit=0"), Ids{});
  EXPECT_EQ(ids("/api/streams?limit=-1"), descending(25, 1));
  // This route pages by limit alone: with offset=5 applied the answer would be 20 and 19.
  EXPECT_EQ(ids("/api/streams?limit=2&offset=5&page=9"), descending(25, 24));

  auto rows = get_json("/api/streams?limit=2");
  ASSERT_EQ(rows.size(), 2u);
  // Taken from the answer and put into the expected text, so the dump checks where the key stands.
  // The dump of stream 24 spells its time out and checks the value too.
  const std::string started = rows[0]["started_at"];
  EXPECT_EQ(rows[0].dump(), R"({"id":25,"started_at":")" + started +
                                R"(","ended_at":null,"title":"Open","game":null,"clip_count":2,"note_count":3,)"
                                R"("transcription_count":1})");
  EXPECT_EQ(rows[1].dump(),
            R"({"id":24,"started_at":"2024-05-01 10:00:00","ended_at":"2024-05-01 12:00:00",)"
            R"("title":"Finals","game":"Chess","clip_count":0,"note_count":1,"transcription_count":2})");
  // The last row is stream 1, whose start in 2099 would have put it first in an order by time.
  EXPECT_EQ(get_json("/api/streams?limit=-1").back()["started_at"], "2099-01-01 00:00:00");
}

TEST_F(StreamRoutesTest, StreamListRefusesBadLimits) {
  // An empty value is not the same as a missing one, a repeated key is refused, and the last
  // number has 20 digits, more than a signed 64-bit integer can hold.
  for (const char* q : {"?limit=abc", "?limit=", "?limit=1&limit=2", "?limit=1.5", "?limit=99999999999999999999"}) {
    auto r = get(std::string("/api/streams") + q);
    EXPECT_EQ(r.status, 400u) << q;
    // Searching backwards from position 0 can match at the start only, so a result of 0 means that
    // the body begins with this text.
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q << " " << r.body;
  }
}

TEST_F(StreamRoutesTest, CurrentStreamComesFromMemory) {
  EXPECT_EQ(get("/api/streams/current").body, R"({"stream_id":null})");
  // An id kept in memory is answered even though no row holds it.
  srv.state->current_stream_id.set(4242);
  EXPECT_EQ(get("/api/streams/current").body, R"({"stream_id":4242})");
  srv.state->current_stream_id.set(std::nullopt);
  auto r = get("/api/streams/current");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"stream_id":null})");
}

// ---------------------------------------------------------------------------
// Per-stream series

TEST_F(StreamRoutesTest, SeriesComeInTheirOrderWithNulls) {
  // Ids and times disagree on purpose: the sentiment rows sorted by timestamp have the ids 2, 3,
  // 1. The rows of stream 6 reveal a missing stream filter, for example as a twitch peak of 999.
  sql("INSERT INTO streams (id) VALUES (5), (6);"
      "INSERT INTO chat_sentiment (id, stream_id, timestamp, score, sample_size, source, mood) VALUES "
      "(1, 5, 3000, -0.25, 4, 'llm', 'hype'), (2, 5, 1000, 0.5, 10, 'emote', NULL), (3, 5, 2000, 1, 3, 'emote', "
      "'calm'),"
      "(4, 6, 500, 0, 1, 'emote', NULL);"
      "INSERT INTO chat_velocity (id, stream_id, timestamp, messages_per_sec, unique_chatters) VALUES "
      "(1, 5, 2000, 1.5, 7), (2, 5, 1000, 0.25, 2), (3, 6, 1, 9, 9);"
      "INSERT INTO stream_topics (id, stream_id, start_ms, end_ms, label, description) VALUES "
      "(1, 5, 60000, 90000, 'Boss', 'the last boss'), (2, 5, 0, 60000, 'Intro', NULL), (3, 6, 0, 1, 'Other', NULL);"
      "INSERT INTO viewer_snapshots (stream_id, platform, viewer_count) VALUES "
      "(5, 'twitch', 10), (5, 'twitch', 50), (5, 'kick', 7), (5, 'kick', 3), (6, 'twitch', 999);");

  auto sentiment = get_json("/api/streams/5/sentiment");
  ASSERT_EQ(sentiment.size(), 3u);
  EXPECT_EQ(sentiment[0].dump(),
            R"({"id":2,"stream_id":5,"timestamp":1000,"score":0.5,"sample_size":10,"source":"emote","mood":null})");
  EXPECT_EQ(sentiment[1]["id"], 3);
  EXPECT_EQ(sentiment[2].dump(),
            R"({"id":1,"stream_id":5,"timestamp":3000,"score":-0.25,"sample_size":4,"source":"llm","mood":"hype"})");

  auto velocity = get_json("/api/streams/5/velocity");
  // By time the row with id 2 comes first (1000 before 2000), and the one of stream 6 at time 1
  // stays out.
  EXPECT_EQ(velocity.dump(), R"([{"id":2,"stream_id":5,"timestamp":1000,"messages_per_sec":0.25,"unique_chatters":2},)"
                             R"({"id":1,"stream_id":5,"timestamp":2000,"messages_per_sec":1.5,"unique_chatters":7}])");

  auto topics = get_json("/api/streams/5/topics");
  EXPECT_EQ(topics.dump(),
            R"([{"id":2,"stream_id":5,"start_ms":0,"end_ms":60000,"label":"Intro","description":null},)"
            R"({"id":1,"stream_id":5,"start_ms":60000,"end_ms":90000,"label":"Boss","description":"the last boss"}])");

  // The largest count per platform: 50 of 10 and 50, 7 of 7 and 3. The larger one was inserted
  // last for twitch and first for kick, so picking the first or the last snapshot would fail for
  // one of them.
  auto peaks = get_json("/api/streams/5/peak-viewers");
  // The platforms' order is not part of the answer.
  EXPECT_EQ(nlohmann::json::parse(peaks.dump()), nlohmann::json::parse(R"({"twitch":50,"kick":7})"));
}

TEST_F(StreamRoutesTest, SeriesOfAStreamWithoutRowsAreEmptyNeverNotFound) {
  sql("INSERT INTO streams (id) VALUES (8);");
  struct Case {
    std::string suffix;
    std::string empty;
  };
  // Peaks are an object keyed by platform, so their empty form is {} and not [].
  const std::vector<Case> cases = {{"sentiment", "[]"}, {"velocity", "[]"}, {"topics", "[]"}, {"peak-viewers", "{}"}};
  for (const auto& c : cases) {
    // Stream 8 exists without rows, 777 has no row in streams, and -3 is a valid number that
    // matches nothing; the three get the same answer.
    for (const char* id : {"8", "777", "-3"}) {
      auto r = get(std::string("/api/streams/") + id + "/" + c.suffix);
      EXPECT_EQ(r.status, 200u) << c.suffix << " " << id;
      EXPECT_EQ(r.body, c.empty) << c.suffix << " " << id;
    }
    // A path segment that is not a number is refused with another text than a bad query value.
    auto bad = get("/api/streams/abc/" + c.suffix);
    EXPECT_EQ(bad.status, 400u) << c.suffix;
    EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u) << bad.body;
  }
}

TEST_F(StreamRoutesTest, PeakOutsideTheCountRangeIsADatabaseError) {
  // One step outside an unsigned 32-bit count on either side: 4294967296 is 2^32, and -1 lies
  // below zero.
  for (const char* value : {"4294967296", "-1"}) {
    // The second round finds stream 9 in place, hence OR IGNORE. The snapshots are cleared first,
    // or the 4294967296 of the first round would remain the kick peak and -1 would go untested.
    sql(std::string("INSERT OR IGNORE INTO streams (id) VALUES (9); DELETE FROM viewer_snapshots; INSERT INTO "
                    "viewer_snapshots (stream_id, platform, viewer_count) "
                    "VALUES (9, 'twitch', 5), (9, 'kick', ") +
        value + ");");
    auto r = get("/api/streams/9/peak-viewers");
    // The valid twitch count of 5 is not answered on its own: one bad peak fails the whole
    // request.
    EXPECT_EQ(r.status, 500u) << value;
    auto body = ojson::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body["error"].get<std::string>().rfind("database error: ", 0), 0u) << r.body;
  }
  // The largest count still fits.
  sql("DELETE FROM viewer_snapshots; INSERT INTO viewer_snapshots (stream_id, platform, viewer_count) "
      "VALUES (9, 'twitch', 4294967295);");
  // 4294967295 is 2^32 - 1 and must come out in full, neither negative nor rounded.
  EXPECT_EQ(get("/api/streams/9/peak-viewers").body, R"({"twitch":4294967295})");
}

// ---------------------------------------------------------------------------
// Chat history

class ChatHistoryTest : public StreamRoutesTest {
protected:
  // Messages 1 to 8 carry the filter cases; 9 to 30 are plain lines of stream 43 that give paging
  // enough rows. The filler texts contain none of the searched terms, and a new one must keep it
  // that way or the expected ids change.
  void SetUp() override {
    StreamRoutesTest::SetUp();
    // Pairs of texts tell a literal match from a wildcard: "50%" as a pattern would also find "500
    // off", and "e_c" would also find "snakeXcase". Message 7 belongs to no stream and, after C++
    // unescaping, holds a single backslash.
    sql("INSERT INTO streams (id) VALUES (41), (42), (43);"
        "INSERT INTO chat_messages (id, stream_id, platform, username, display_name, message, badges, is_mod, is_sub) "
        "VALUES "
        "(1, 41, 'twitch', 'bob', 'Bob', 'hello there', 'moderator/1', 1, 0),"
        "(2, 41, 'kick', 'bob', NULL, '50% off today', NULL, 0, 1),"
        "(3, 41, 'twitch', 'alice', 'Alice', '500 off', NULL, 0, 0),"
        "(4, 42, 'twitch', 'bob', 'Bob', 'snake_case', NULL, 0, 0),"
        "(5, 42, 'youtube', 'carol', 'Carol', 'snakeXcase', NULL, 0, 0),"
        "(6, 42, 'twitch', 'Bob', 'Bob', 'POG champ', NULL, 0, 0),"
        "(7, NULL, 'twitch', 'bob', 'Bob', 'back\\slash', NULL, 0, 0),"
        "(8, 41, 'tiktok', 'dave', 'Dave', 'pog', NULL, 0, 0);");
    std::string filler;
    for (int i = 9; i <= 30; ++i)
      filler += "INSERT INTO chat_messages (id, stream_id, platform, username, message) VALUES (" + std::to_string(i) +
                ", 43, 'twitch', 'filler', 'line " + std::to_string(i) + "');";
    sql(filler);
  }
};

// Filters add up, and matches come with the highest id first. User names are compared with their
// case ("bob" finds 7, 4, 1 and "Bob" just 6), while a search ignores it ("pog" finds 8 and 6). An
// empty platform or username is a filter that matches no row here, but an empty search lets
// everything through.
TEST_F(ChatHistoryTest, FiltersAndPages) {
  struct Case {
    std::string query;
    Ids expected;
  };
  // With limit=10 and offset=10 the ids 30 to 21 are skipped and 20 to 11 returned; offset=29
  // leaves the single oldest message. A negative limit lifts the cap, a negative offset skips
  // nothing, and page has no effect. In the queries %25 stands for "%", %5C for a backslash and
  // %2B for a plus sign.
  const std::vector<Case> cases = {
      {"", descending(30, 1)},
      {"?limit=10&offset=10", descending(20, 11)},
      {"?limit=5", descending(30, 26)},
      {"?limit=-1&offset=-4", descending(30, 1)},
      {"?offset=29", {1}},
      {"?platform=twitch&username=bob", {7, 4, 1}},
      {"?platform=kick", {2}},
      {"?platform=", {}},
      {"?username=", {}},
      {"?username=Bob", {6}},
      {"?search=pog", {8, 6}},
      {"?search=POG&platform=tiktok", {8}},
      {"?search=", descending(30, 1)},
      // The user's text is matched literally: "%", "_" and "\" are no wildcards.
      {"?search=50%25", {2}},
      {"?search=%25", {2}},
      {"?search=e_c", {4}},
      {"?search=_", {4}},
      {"?search=%5C", {7}},
      {"?search=k%5Cs", {7}},
      {"?stream_id=41", {8, 3, 2, 1}},
      {"?stream_id=%2B41", {8, 3, 2, 1}},
      {"?stream_id=42&platform=twitch&search=pog", {6}},
      {"?stream_id=999", {}},
      // No stream is live: the live stream's chat is empty, not every stream's.
      {"?stream_id=current", {}},
      {"?stream_id=43&limit=3&offset=1&page=2", {29, 28, 27}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("/api/chat" + c.query), c.expected) << c.query;

  // From here the word "current" stands for stream 42 and selects its three messages.
  srv.state->current_stream_id.set(42);
  EXPECT_EQ(ids("/api/chat?stream_id=current"), (Ids{6, 5, 4}));
  // Message 6 drops out because its user name is "Bob"; message 5 is from carol.
  EXPECT_EQ(ids("/api/chat?stream_id=current&username=bob"), (Ids{4}));
  // "current" names the live stream only in lower case.
  EXPECT_EQ(get("/api/chat?stream_id=Current").status, 400u);
}

TEST_F(ChatHistoryTest, RefusesMalformedQueries) {
  struct Case {
    std::string query;
    std::string prefix;
  };
  // There are two forms of refusal. A bad stream_id gets a JSON error that names the accepted
  // values; a bad limit or offset, or a repeated key, gets a text about the query string. The
  // value "4%202" decodes to "4 2", which must not be read as 4 or 42.
  const std::vector<Case> cases = {
      {"?stream_id=abc", R"({"error":"stream_id must be \"current\" or a stream id"})"},
      {"?stream_id=", R"({"error":"stream_id must be \"current\" or a stream id"})"},
      {"?stream_id=4%202", R"({"error":"stream_id must be \"current\" or a stream id"})"},
      {"?stream_id=99999999999999999999", R"({"error":"stream_id must be \"current\" or a stream id"})"},
      {"?limit=abc", "Failed to deserialize query string: "},
      {"?offset=", "Failed to deserialize query string: "},
      {"?platform=a&platform=b", "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    auto r = get("/api/chat" + c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << c.query << " " << r.body;
  }
}

TEST_F(ChatHistoryTest, MessagesKeepEveryKeyInOrder) {
  auto rows = get_json("/api/chat?stream_id=41&limit=-1");
  ASSERT_EQ(rows.size(), 4u);
  // The highest id comes first, so the four rows are 8, 3, 2, 1 and message 1 is the last. The
  // seed sets no timestamp, so the test can check its shape but not a fixed value.
  const std::string ts = rows[3]["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << ts;
  EXPECT_EQ(rows[3].dump(), R"({"id":1,"platform":"twitch","timestamp":")" + ts +
                                R"(","username":"bob","display_name":"Bob","message":"hello there",)"
                                R"("badges":"moderator/1","is_mod":true,"is_sub":false})");
  // Missing values stay in the object as null instead of being left out, and the stored 0 and 1 of
  // the two flags come out as booleans.
  EXPECT_EQ(rows[2].dump(), R"({"id":2,"platform":"kick","timestamp":")" + rows[2]["timestamp"].get<std::string>() +
                                R"(","username":"bob","display_name":null,"message":"50% off today",)"
                                R"("badges":null,"is_mod":false,"is_sub":true})");
}

TEST(ChatHistorySql, PatternEscapesTheUsersText) {
  struct Case {
    std::string text;
    std::string pattern;
  };
  // The text is wrapped in "%" on both sides, and a backslash goes before each "%", "_" and
  // backslash inside it. So "50%" becomes %50\%%, where the last sign is the closing wildcard.
  // SQLite's LIKE has no escape character by default, so a query using such a pattern must name
  // the backslash with ESCAPE. Empty text gives %%, which matches any text.
  const std::vector<Case> cases = {{"", "%%"},         {"pog", "%pog%"}, {"50%", "%50\\%%"},
                                   {"a_b", "%a\\_b%"}, {"\\", "%\\\\%"}, {"%_\\x", "%\\%\\_\\\\x%"}};
  for (const auto& c : cases) EXPECT_EQ(db::like_contains_pattern(c.text), c.pattern) << c.text;
}

// ---------------------------------------------------------------------------
// Stream notes

constexpr std::int64_t kNoteClock = 1'714'566'896'000;  // 2024-05-01 12:34:56 UTC

class NotesTest : public StreamRoutesTest {
protected:
  void SetUp() override {
    // The engine's clock is fixed before the server runs any task.
    srv.state->clip_engine->clock = [] { return kNoteClock; };
    StreamRoutesTest::SetUp();
    sql("INSERT INTO streams (id) VALUES (41), (42);");
  }
  // The argument is in milliseconds: go_live(90'500) places the start 90.5 seconds before the
  // fixed clock. As that clock stands still, a note's position is exact however long the test
  // takes.
  void go_live(std::int64_t seconds_ms_ago) {
    resume_live_state(*srv.state->clip_engine, "streaming", kNoteClock - seconds_ms_ago);
  }
  // A status other than the expected one is recorded, and the body is still returned for the
  // caller to look at.
  ojson add(std::string_view body, unsigned expect = 200) {
    auto r = send_json("POST", "/api/note", body);
    EXPECT_EQ(r.status, expect) << r.body;
    return ojson::parse(r.body, nullptr, false);
  }
  // The default condition "1" is true for every row, so count() covers the whole table. The number
  // comes back as text, and "?" marks a query without a result, which equals no expected count.
  std::string count(const std::string& where = "1") {
    return text_of("SELECT CAST(COUNT(*) AS TEXT) FROM stream_notes WHERE " + where).value_or("?");
  }
};

TEST_F(NotesTest, AddingWhileNotLiveIsRefusedAndStoresNothing) {
  auto r = send_json("POST", "/api/note", R"({"label":"too early"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"not live — waiting for stream to start"})");
  // Checks the literal of the test itself: the dash takes three bytes in UTF-8, so 38 characters
  // make 40 bytes. A source file saved in another encoding would show here.
  EXPECT_EQ(std::string("not live — waiting for stream to start").size(), 40u);
  // A stream row open without a live period does not make the engine live.
  srv.state->current_stream_id.set(41);
  EXPECT_EQ(send_json("POST", "/api/note", R"({"label":"still early"})").status, 400u);
  // After a live period ended, too.
  go_live(1000);
  // Ends the live period while 41 is still set as the current stream, so the refusal below depends
  // on the engine alone.
  clear_live_state(*srv.state->clip_engine);
  EXPECT_EQ(send_json("POST", "/api/note", R"({"label":"too late"})").status, 400u);
  EXPECT_EQ(count(), "0");
}

TEST_F(NotesTest, AddingWhileLiveStoresAndAnnouncesTheNote) {
  srv.state->current_stream_id.set(41);
  go_live(90'500);
  Client events(srv.port);
  // The token travels in the query because a browser's EventSource cannot set an Authorization
  // header.
  events.send(request_text("GET", std::string("/api/events?token=") + kToken));
  ASSERT_EQ(events.read_head().status, 200u);
  events.read_chunked_until("event: stream-stats");  // the snapshot ends here
  // Waits up to five seconds (500 times 10 ms) for the connection to subscribe to the bus. A note
  // added before that would be announced to nobody, and the read below would never see it.
  for (int i = 0; i < 500 && srv.state->event_bus.receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);

  // Unknown keys in the body are ignored. The position is the 90'500 ms since the start, given in
  // seconds.
  auto answer = add(R"({"label":"big play","ignored":[1,2]})");
  EXPECT_EQ(answer.dump(), R"({"id":1,"streamSeconds":90.5})");

  auto text = events.read_chunked_until("event: new-note");
  auto at = text.find("event: new-note\ndata: ");
  ASSERT_NE(at, std::string::npos) << text;
  // The event name line with its newline has 16 bytes and "data: " has 6, so the JSON begins 22
  // bytes after the match and runs to the end of that line.
  auto data = text.substr(at + 22, text.find('\n', at + 22) - at - 22);
  auto note = ojson::parse(data, nullptr, false);
  ASSERT_TRUE(note.is_object()) << data;
  const std::string ts = note["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << ts;
  EXPECT_EQ(data, R"({"id":1,"stream_id":41,"timestamp":")" + ts +
                      R"(","stream_seconds":90.5,"label":"big play","source":"manual"})");

  // The table holds the time with a blank between date and time and no zone, the form SQLite's
  // date functions write, while the event carries it with "T" and "Z".
  const auto stored = text_of("SELECT timestamp FROM stream_notes WHERE id = 1").value_or("");
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stored;
  EXPECT_EQ(text_of("SELECT stream_id || '|' || stream_seconds || '|' || label || '|' || source FROM stream_notes"),
            "41|90.5|big play|manual");
}

TEST_F(NotesTest, LiveWithoutOpenStreamStoresNullStream) {
  go_live(2'000);
  // An empty label is a valid one, and a whole number of seconds keeps its decimal: 2.0, not 2.
  EXPECT_EQ(add(R"({"label":""})").dump(), R"({"id":1,"streamSeconds":2.0})");
  EXPECT_EQ(count("stream_id IS NULL AND label = '' AND source = 'manual'"), "1");
  // With no open stream the list covers all notes, so one that belongs to no stream is found too.
  auto listed = get_json("/api/notes");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["stream_id"].is_null());
}

TEST_F(NotesTest, BodiesThatDoNotFitAreRefusedBeforeAnythingIsStored) {
  // While the engine is not live a good body is answered with 400 as well, so the live state makes
  // sure that the statuses below come from the body and its headers.
  go_live(1'000);
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
  };
  // The status tells what is wrong: 422 for valid JSON without a text label, 400 for text that is
  // not JSON as a whole, and 415 for a missing or different content type, even around a fitting
  // body.
  const std::vector<Case> cases = {
      {{"content-type: application/json"}, R"({"label":null})", 422},
      {{"content-type: application/json"}, R"({"label":5})", 422},
      {{"content-type: application/json"}, R"({})", 422},
      {{"content-type: application/json"}, R"({"label":"a"} x)", 400},
      {{"content-type: text/plain"}, R"({"label":"a"})", 415},
      {{}, R"({"label":"a"})", 415},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(bearer());
    auto r = fetch(srv.port, "POST", "/api/note", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Note 1 does not exist, yet the body decides the answer: a fitting one would be acknowledged
    // with 200 even for an id without a row.
    auto put = fetch(srv.port, "PUT", "/api/notes/1", headers, c.body);
    EXPECT_EQ(put.status, c.status) << c.body;
  }
  EXPECT_EQ(count(), "0");
}

TEST_F(NotesTest, ListFollowsTheOpenStreamOrTheNewestOfAll) {
  std::string seed;
  // 205 notes: ids 1-3 of stream 41, 4-5 of stream 42, the rest of none.
  for (int i = 1; i <= 205; ++i) {
    // Label and position follow the id, so a row can be recognised in an answer: note 5 belongs to
    // stream 42, is called "n5", lies at 5.5 seconds and, being odd, has the source "manual".
    const char* stream = i <= 3 ? "41" : i <= 5 ? "42" : "NULL";
    seed += "INSERT INTO stream_notes (id, stream_id, stream_seconds, label, source) VALUES (" + std::to_string(i) +
            ", " + stream + ", " + std::to_string(i) + ".5, 'n" + std::to_string(i) + "', '" +
            (i % 2 ? "manual" : "ai") + "');";
  }
  sql(seed);

  srv.state->current_stream_id.set(41);
  // Without a query the open stream decides. A stream_id in the query takes precedence over it,
  // and an unknown one gives an empty list instead of falling back.
  EXPECT_EQ(ids("/api/notes"), (Ids{3, 2, 1}));
  EXPECT_EQ(ids("/api/notes?stream_id=42"), (Ids{5, 4}));
  EXPECT_EQ(ids("/api/notes?stream_id=999"), Ids{});
  auto first = get_json("/api/notes?stream_id=42")[0];
  EXPECT_EQ(first.dump(), R"({"id":5,"stream_id":42,"timestamp":")" + first["timestamp"].get<std::string>() +
                              R"(","stream_seconds":5.5,"label":"n5","source":"manual"})");

  srv.state->current_stream_id.set(std::nullopt);
  // With no stream open the newest 200 of the 205 notes come, whichever stream they belong to: 205
  // down to 6.
  EXPECT_EQ(ids("/api/notes"), descending(205, 6));
  EXPECT_EQ(ids("/api/notes?stream_id=41&other=1"), (Ids{3, 2, 1}));

  // A bad stream_id is answered here with the text about the query string, not with the JSON error
  // of the chat route.
  for (const char* q : {"?stream_id=abc", "?stream_id=", "?stream_id=1&stream_id=2"}) {
    auto r = get(std::string("/api/notes") + q);
    EXPECT_EQ(r.status, 400u) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

TEST_F(NotesTest, RelabelAndDelete) {
  sql("INSERT INTO stream_notes (id, stream_id, stream_seconds, label, source) VALUES "
      "(1, 41, 10, 'first', 'manual'), (2, 41, 20, 'second', 'ai');");
  // One text made of the columns a rename must leave alone. In SQL, || with a NULL yields NULL, so
  // the seed has to fill these columns for the comparison to mean anything.
  const auto before =
      text_of("SELECT stream_id || stream_seconds || timestamp || source FROM stream_notes WHERE id = 2");

  // The stream_id in the body is ignored: the note stays with stream 41, as the comparison with
  // the earlier text shows.
  auto r = send_json("PUT", "/api/notes/2", R"({"label":"renamed","stream_id":9})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(text_of("SELECT label FROM stream_notes WHERE id = 2"), "renamed");
  EXPECT_EQ(text_of("SELECT stream_id || stream_seconds || timestamp || source FROM stream_notes WHERE id = 2"),
            before);
  EXPECT_EQ(send_json("PUT", "/api/notes/1", R"({"label":""})").body, R"({"ok":true})");
  EXPECT_EQ(text_of("SELECT label FROM stream_notes WHERE id = 1"), "");

  // Ids without a row are acknowledged and change nothing.
  EXPECT_EQ(send_json("PUT", "/api/notes/999", R"({"label":"ghost"})").body, R"({"ok":true})");
  auto gone = fetch(srv.port, "DELETE", "/api/notes/999", {bearer()});
  EXPECT_EQ(gone.status, 200u);
  EXPECT_EQ(gone.body, R"({"ok":true})");
  // Still the two seeded notes: renaming id 999 did not create a row, and deleting it removed
  // none.
  EXPECT_EQ(count(), "2");

  auto del = fetch(srv.port, "DELETE", "/api/notes/2", {bearer()});
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(ids("/api/notes?stream_id=41"), (Ids{1}));

  // An id in the path must be a whole number. These are refused, unlike a well-formed id that has
  // no row.
  EXPECT_EQ(fetch(srv.port, "DELETE", "/api/notes/x", {bearer()}).status, 400u);
  EXPECT_EQ(send_json("PUT", "/api/notes/1.5", R"({"label":"a"})").status, 400u);
}

}  // namespace
}  // namespace vantorel::test
