// POST /api/social-reels/{id}/generate-content on a served agent state with a
// real database and the fake model service behind the own-key provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ai/social_content.hpp"
#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "infra/crypto.hpp"
#include "server/router.hpp"
#include "server/server_fixture.hpp"
#include "server/social_content.hpp"

namespace vantorel {
namespace {

using nlohmann::json;

// Each test starts a served agent state with its own database and a fake model endpoint, writes
// rows straight into the tables, posts a generation request over HTTP and then checks three
// places: the answer, the stored row and what the model was sent. ContentRig holds both servers
// and the row helpers, while full_reel fills in a clip with every piece of context the prompt can
// use. Replies are scripted before the request that needs them, and settings written to the
// database are reloaded before they are relied on. The tests cover the prompt text, reuse of
// stored content, damaged or refused input, model and database failures, and serving other
// requests during a slow model call.
constexpr const char* kContentSentence = "You are a social media content writer for gaming streamers.";
constexpr const char* kRoute = "/api/social-reels/{id}/generate-content";

test::ServerSetup content_setup() {
  test::ServerSetup setup;
  server::RouteRegistry handlers = server::default_route_handlers();
  // The path must be the registered route pattern, with {id} left in place, and not a concrete
  // reel path. EXPECT is used because an ASSERT cannot sit in a function that returns a value.
  EXPECT_TRUE(handlers.set("POST", kRoute, server::generate_social_content));
  setup.handlers = std::move(handlers);
  return setup;
}

// Epoch seconds of a local wall-clock time (the time base of recording names).
std::int64_t local_seconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-03 becomes 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies on that date. A fixed 0
  // could shift the result by an hour in zones that observe it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// The stored form of a chat timestamp (UTC, as datetime('now') writes it).
std::string utc_text(std::int64_t epoch_seconds) {
  // Together with local_seconds this crosses the zone boundary: in a zone one hour ahead of UTC,
  // local 18:00:00 is written as 17:00:00. Chat rows therefore line up with the recording name
  // whatever zone the test machine uses.
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Member order matters: models is built before srv and destroyed after it, so the fake endpoint
// exists for the whole life of the server that calls it.
struct ContentRig {
  test::FakeModelServer models;
  test::TestServer srv{content_setup()};

  ContentRig() {
    srv.start();
    // The provider key goes into secrets as ciphertext and nonce, encrypted with the running
    // state's own secret key, while the address and model name are plain config rows.
    auto key = encrypt_secret(*srv.state->secret_key, "sk-test-own-key").value();
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT OR REPLACE INTO secrets (key, ciphertext, nonce) VALUES ('ai_api_key', ?1, ?2)",
                          key.ciphertext, key.nonce));
    EXPECT_TRUE(
        c.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('ai_base_url', ?1), ('ai_model', 'gpt-test')",
                  models.url() + "/v1"));
    // The rows above were written through a separate connection, so the running state is told to
    // read its settings again before any request depends on them.
    test::reload_settings(*srv.state);
  }

  // Opens a new connection on the served database at each call. Helpers keep it in a local so that
  // it lasts for their statement and closes on return.
  db::Db conn() { return db::open_db(srv.state->db_path).value(); }
  void exec(const std::string& sql) {
    auto c = conn();
    auto r = c.exec_batch(sql);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
    test::reload_settings(*srv.state);
  }

  // A nullopt game is stored as NULL, which is how a test gets a stream whose game is unknown.
  std::int64_t add_stream(const std::optional<std::string>& game) {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO streams (started_at, title, game) VALUES ('2026-03-01 17:00:00', 'Run', ?1)", game));
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert.
    return c.last_insert_rowid();
  }
  // start and end are offsets in seconds into the recording, not clock times. The wall-clock
  // position comes from the recording's file name, so the path passed here decides which chat
  // lines fall within the clip. A nullopt stream leaves the clip without game or chat.
  std::int64_t add_clip(std::optional<std::int64_t> stream, const std::string& recording, double start, double end,
                        const std::optional<std::string>& label = std::nullopt,
                        const std::optional<std::string>& ai_title = std::nullopt) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO clips (stream_id, recording_path, start_seconds, end_seconds, trigger_type, label, ai_title, "
        "status) VALUES (?1, ?2, ?3, ?4, 'chat_spike', ?5, ?6, 'approved')",
        stream, recording, start, end, label, ai_title));
    return c.last_insert_rowid();
  }
  // The fixed updated_at in the year 2000 is a marker: a test can tell whether the row was touched
  // by comparing with it, without depending on the current time. A nullopt for generated leaves
  // the column NULL, meaning nothing has been generated yet.
  std::int64_t add_reel(std::int64_t clip, const std::optional<std::string>& subtitle_edits = std::nullopt,
                        const std::optional<std::string>& generated = std::nullopt) {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO social_reels (clip_id, subtitle_edits_json, generated_content_json, updated_at) "
                  "VALUES (?1, ?2, ?3, '2000-01-01 00:00:00')",
                  clip, subtitle_edits, generated));
    return c.last_insert_rowid();
  }
  // Takes epoch seconds, so callers can write times as recording start plus an offset; utc_text
  // turns them into the stored text.
  void add_chat(std::int64_t stream, std::int64_t epoch_seconds, const std::string& user, const std::string& msg) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO chat_messages (stream_id, platform, timestamp, username, message) VALUES (?1, 'twitch', ?2, ?3, "
        "?4)",
        stream, utc_text(epoch_seconds), user, msg));
  }
  void set_config(const std::string& key, const std::string& value) {
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value));
    test::reload_settings(*srv.state);
  }
  // Reads the raw column text without parsing it, so tests can compare stored content byte for
  // byte. A failed query, a missing row and a NULL column all come back as nullopt.
  std::optional<std::string> stored(std::int64_t reel) {
    auto c = conn();
    auto r = c.query_one(
        "SELECT generated_content_json FROM social_reels WHERE id = ?1",
        [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }, reel);
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  std::string updated_at(std::int64_t reel) {
    auto c = conn();
    return c.query_value<std::string>("SELECT updated_at FROM social_reels WHERE id = ?1", reel).value().value_or("");
  }

  test::Response generate(std::int64_t reel, const std::string& body) {
    return test::fetch(srv.port, "POST", "/api/social-reels/" + std::to_string(reel) + "/generate-content",
                       {test::bearer(), "content-type: application/json"}, body);
  }
  // Counts the chat requests the fake has recorded. Tests compare it before and after a request to
  // prove that the model was, or was not, asked.
  std::size_t model_calls() const { return models.requests_to_chat().size(); }
  std::string last_user_text() const {
    auto r = models.requests_to_chat();
    return r.empty() ? std::string() : test::FakeModelServer::user_text(r.back());
  }
};

// Falls back to the whole body when it is not an object with a text "error", so a failed
// comparison prints what the server really sent.
std::string error_of(const test::Response& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

// A reel on a clip of 12.0 s to 57.7 s of a recording named for 2026-03-01 18:00:00.
struct FullReel {
  // The first three are row ids; rec_start is the recording's start in epoch seconds, the base for
  // chat offsets.
  std::int64_t stream = 0, clip = 0, reel = 0, rec_start = 0;
};

FullReel full_reel(ContentRig& rig) {
  FullReel f;
  f.rec_start = local_seconds(2026, 3, 1, 18, 0, 0);
  f.stream = rig.add_stream("Elden Ring");
  // Both a label and an AI title are given so the prompt shows which one wins: "Huge jump" is
  // expected, not "boss fight". The length, 57.7 - 12.0 = 45.7, is expected as 46s, so it is
  // rounded and not cut.
  f.clip = rig.add_clip(f.stream, "/recordings/2026-03-01 18-00-00.mkv", 12.0, 57.7, "boss fight", "Huge jump");
  // The second word entry has no text and must be skipped without spoiling the rest, giving "watch
  // this jump".
  f.reel = rig.add_reel(f.clip, R"({"aligned_words":[{"text":"watch","start":0.1},{"start":0.5},)"
                                R"({"text":"this","start":0.6},{"text":"jump","start":0.9}],"speakers":[]})");
  // Inserted out of time order; only the lines from 12 s to 57.7 s count.
  rig.add_chat(f.stream, f.rec_start + 40, "viewer2", "clip it");
  // The offsets test both edges: 11 is before the start, 12 is exactly on it and counts, 57 is
  // within 57.7 and 58 is past it.
  rig.add_chat(f.stream, f.rec_start + 11, "early", "too early");
  rig.add_chat(f.stream, f.rec_start + 12, "viewer1", "NO WAY");
  rig.add_chat(f.stream, f.rec_start + 58, "late", "too late");
  rig.add_chat(f.stream, f.rec_start + 57, "viewer3", "gg");
  const std::int64_t other = rig.add_stream("Chess");
  // This time lies inside the window, so only the stream id keeps the line out of the prompt.
  rig.add_chat(other, f.rec_start + 30, "elsewhere", "other stream");
  rig.set_config("channel_name", "ninja_cat");
  return f;
}

TEST(GenerateContent, AsksTheModelWithTheClipContextThenStoresAndAnswersWhatItRead) {
  ContentRig rig;
  const FullReel f = full_reel(rig);
  // The reply tests the reader's tolerance: it is wrapped in a code fence, carries an unknown
  // member "mood", leaves fields out and adds a tiktok entry nobody requested.
  rig.models.answer(kContentSentence,
                    "```json\n"
                    R"({"youtube":{"title":"Huge jump!","description":"What a moment","hashtags":["eldenring"],)"
                    R"("mood":"hype"},"twitter":{"text":"NO WAY #eldenring"},"tiktok":{"description":"jump #fyp"}})"
                    "\n```");
  auto r = rig.generate(f.reel, R"({"platforms":["youtube","twitter"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The normal form of the reply: absent texts become null, absent hashtags become an empty list,
  // "mood" is dropped, and tiktok stays although only youtube and twitter were requested. The same
  // text is expected as the answer and in the database.
  const std::string expected =
      R"({"youtube":{"title":"Huge jump!","description":"What a moment","text":null,"hashtags":["eldenring"]},)"
      R"("twitter":{"title":null,"description":null,"text":"NO WAY #eldenring","hashtags":[]},)"
      R"("tiktok":{"title":null,"description":"jump #fyp","text":null,"hashtags":[]}})";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(rig.stored(f.reel), expected);
  EXPECT_NE(rig.updated_at(f.reel), "2000-01-01 00:00:00");

  ASSERT_EQ(rig.model_calls(), 1u);
  const auto request = rig.models.requests_to_chat()[0];
  EXPECT_EQ(test::FakeModelServer::system_text(request), ai::social_content_system_prompt());
  // The whole prompt is compared, so a change in wording, section order or blank lines fails here.
  // Chat appears by time (offsets 12, 40, 57) and not in insertion order (40, 12, 57).
  EXPECT_EQ(test::FakeModelServer::user_text(request),
            "Generate social media content for these platforms: youtube, twitter\n"
            "\n"
            "## Clip Info\n"
            "- Title: Huge jump\n"
            "- Streamer: ninja_cat\n"
            "- Game: Elden Ring\n"
            "- Duration: 46s\n"
            "\n"
            "## Transcript\n"
            "watch this jump\n"
            "\n"
            "## Chat Messages During Clip\n"
            "viewer1: NO WAY\n"
            "viewer2: clip it\n"
            "viewer3: gg\n"
            "\n"
            "## Required Output Format\n"
            "Return a JSON object with keys for each requested platform (youtube, twitter). Each platform object "
            "should have the fields appropriate for that platform as described in the system prompt.");
}

TEST(GenerateContent, StoredContentAnswersWithoutTheModelUntilForced) {
  ContentRig rig;
  const FullReel f = full_reel(rig);
  rig.models.answer(kContentSentence, R"({"youtube":{"title":"first"}})");
  ASSERT_EQ(rig.generate(f.reel, R"({"platforms":["youtube"]})").status, 200u);
  ASSERT_EQ(rig.model_calls(), 1u);
  const std::string first = R"({"youtube":{"title":"first","description":null,"text":null,"hashtags":[]}})";

  // The script now holds a different reply, so a request that wrongly reached the model would show
  // in the body as well as in the call count.
  rig.models.answer(kContentSentence, R"({"facebook":{"description":"second"}})");
  // Stored content answers whatever platforms are named, even ones it does not contain. An
  // explicit false for force behaves like leaving it out, and an unknown member is accepted.
  for (const char* body : {R"({"platforms":["facebook","instagram"]})", R"({"platforms":["youtube"],"force":false})",
                           R"({"platforms":["x"],"other":1})"}) {
    SCOPED_TRACE(body);
    auto again = rig.generate(f.reel, body);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first);
  }
  EXPECT_EQ(rig.model_calls(), 1u);

  auto forced = rig.generate(f.reel, R"({"platforms":["facebook"],"force":true})");
  ASSERT_EQ(forced.status, 200u) << forced.body;
  // Forcing replaces the stored content as a whole: the earlier youtube entry is gone, not merged
  // with the facebook one.
  const std::string second = R"({"facebook":{"title":null,"description":"second","text":null,"hashtags":[]}})";
  EXPECT_EQ(forced.body, second);
  EXPECT_EQ(rig.stored(f.reel), second);
  EXPECT_EQ(rig.model_calls(), 2u);
}

TEST(GenerateContent, StoredTextThatNoLongerReadsIsGeneratedAgain) {
  ContentRig rig;
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  rig.models.answer(kContentSentence, R"({"youtube":{"title":"fresh"}})");
  const std::string fresh = R"({"youtube":{"title":"fresh","description":null,"text":null,"hashtags":[]}})";
  // The damage is of different kinds: text that is not JSON, and valid JSON of the wrong shape. A
  // null hashtags makes content unreadable, whereas leaving hashtags out reads as an empty list.
  for (const char* damaged : {"{not json", "", R"({"youtube":{"hashtags":null}})", "[]"}) {
    SCOPED_TRACE(damaged);
    // Each damaged text gets its own reel, because a successful run overwrites the column with
    // readable content.
    const std::int64_t reel = rig.add_reel(clip, std::nullopt, std::string(damaged));
    const std::size_t before = rig.model_calls();
    auto r = rig.generate(reel, R"({"platforms":["youtube"]})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, fresh);
    // The count is relative to this round, since calls from earlier rounds stay recorded.
    EXPECT_EQ(rig.model_calls(), before + 1);
    EXPECT_EQ(rig.stored(reel), fresh);
  }
}

TEST(GenerateContent, MissingContextFallsBackAndLeavesSectionsOut) {
  ContentRig rig;
  rig.models.answer(kContentSentence, R"({"instagram":{"description":"ok"}})");
  const std::int64_t rec_start = local_seconds(2026, 3, 1, 18, 0, 0);

  // No stream (so no game and no chat), no title, no channel name, no words.
  const std::int64_t bare_clip = rig.add_clip(std::nullopt, "/r/2026-03-01 18-00-00.mkv", 3.0, 33.4);
  const std::int64_t bare = rig.add_reel(bare_clip, R"({"aligned_words":[]})");
  ASSERT_EQ(rig.generate(bare, R"({"platforms":["instagram"]})").status, 200u);
  EXPECT_EQ(rig.last_user_text(),
            "Generate social media content for these platforms: instagram\n"
            "\n"
            "## Clip Info\n"
            "- Title: Untitled Clip\n"
            "- Streamer: the streamer\n"
            "- Game: Unknown Game\n"
            "- Duration: 30s\n"
            "\n"
            "## Required Output Format\n"
            "Return a JSON object with keys for each requested platform (instagram). Each platform object should "
            "have the fields appropriate for that platform as described in the system prompt.");

  // A stream without a game, chat beside a recording whose name carries no
  // time (the window then lies in 1970), the label as the title.
  const std::int64_t stream = rig.add_stream(std::nullopt);
  // This line would be in the window if the recording's name gave 18:00:00, so its absence below
  // shows that no start time was taken from elsewhere.
  rig.add_chat(stream, rec_start + 5, "viewer", "hello");
  // With a base of 0 the clip covers seconds 2 to 8 of the epoch, and 5 falls inside.
  rig.add_chat(stream, 5, "ancient", "from 1970");  // inside the 1970 window: proves the window's base
  const std::int64_t clip = rig.add_clip(stream, "/r/stream.mkv", 2.0, 8.0, "my label");
  // Subtitle text that cannot be parsed counts as having no words: the transcript section is left
  // out and the request still succeeds.
  const std::int64_t reel = rig.add_reel(clip, std::string("not json"));
  ASSERT_EQ(rig.generate(reel, R"({"platforms":["instagram"],"force":true})").status, 200u);
  const std::string user = rig.last_user_text();
  EXPECT_NE(user.find("- Title: my label\n- Streamer: the streamer\n- Game: Unknown Game\n- Duration: 6s\n\n"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("## Transcript"), std::string::npos) << user;
  EXPECT_NE(user.find("## Chat Messages During Clip\nancient: from 1970\n\n## Required Output Format\n"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("viewer: hello"), std::string::npos) << user;
}

TEST(GenerateContent, AnUnreadableReplyIsRefusedWithItsStartAndNothingIsStored) {
  // The euro sign takes three bytes, at positions 499 to 501, so a cut after 500 bytes would split
  // it. The expected excerpt stops at the 499 letters before it, which keeps the error text valid
  // UTF-8.
  const std::string long_reply = std::string(499, 'a') + "\xe2\x82\xac" + std::string(600, 'b');
  struct Case {
    std::string reply;
    std::string shown;
  };
  // Each reply is refused for its own reason: plain prose, text after the closing fence, an array
  // at the top level, null hashtags, a repeated platform key, and long text that is not JSON. The
  // fourth and fifth are well-formed enough that a lenient parser would accept them.
  const std::vector<Case> cases = {
      {"I think the best title would be \"Huge jump\".", "I think the best title would be \"Huge jump\"."},
      {"```json\n{\"youtube\":{\"title\":\"T\"}}\n```\nHope this helps!",
       "```json\n{\"youtube\":{\"title\":\"T\"}}\n```\nHope this helps!"},
      {R"([{"youtube":{"title":"T"}}])", R"([{"youtube":{"title":"T"}}])"},
      {R"({"youtube":{"title":"T","hashtags":null}})", R"({"youtube":{"title":"T","hashtags":null}})"},
      {R"({"youtube":{"title":"A"},"youtube":{"title":"B"}})", R"({"youtube":{"title":"A"},"youtube":{"title":"B"}})"},
      {long_reply, std::string(499, 'a')},
  };
  ContentRig rig;
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  // Being unreadable, this text makes every request go on to the model without force. It also
  // shows that a refused reply leaves the old value alone, which is why one reel can serve all the
  // cases.
  const std::string previous = "{broken";
  const std::int64_t reel = rig.add_reel(clip, std::nullopt, previous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    rig.models.answer(kContentSentence, c.reply);
    auto r = rig.generate(reel, R"({"platforms":["youtube"]})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r), "Failed to parse AI content response: " + c.shown);
    EXPECT_EQ(rig.stored(reel), previous);
    EXPECT_EQ(rig.updated_at(reel), "2000-01-01 00:00:00");
  }
}

TEST(GenerateContent, AFailedModelCallSaysOnlyThatItFailed) {
  ContentRig rig;
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  const std::int64_t reel = rig.add_reel(clip);
  // A good reply is scripted first, so the failure that follows comes from the injected fault and
  // not from a missing script.
  rig.models.answer(kContentSentence, R"({"youtube":{"title":"T"}})");

  rig.models.push_fault(test::FakeModelServer::Fault::status_503);
  auto r = rig.generate(reel, R"({"platforms":["youtube"]})");
  EXPECT_EQ(r.status, 500u);
  // The whole body is compared, so no provider status or message may be added to it.
  EXPECT_EQ(r.body, R"({"error":"AI content generation failed"})");
  EXPECT_EQ(rig.stored(reel), std::nullopt);

  // No key at all: the call is refused before anything is sent.
  rig.exec(
      "DELETE FROM secrets WHERE key = 'ai_api_key'; DELETE FROM config WHERE key = 'ai_base_url';"
      "UPDATE config SET value = 'gpt-4o' WHERE key = 'ai_model'");
  // Taken after the faulted request, which may itself have been recorded, so only calls made
  // without a key would change it.
  const std::size_t before = rig.model_calls();
  auto no_key = rig.generate(reel, R"({"platforms":["youtube"]})");
  EXPECT_EQ(no_key.status, 500u);
  EXPECT_EQ(no_key.body, R"({"error":"AI content generation failed"})");
  EXPECT_EQ(rig.model_calls(), before);
  EXPECT_EQ(rig.stored(reel), std::nullopt);
}

TEST(GenerateContent, RefusalsComeBeforeTheModelIsAsked) {
  ContentRig rig;
  // A usable reply is ready, so a check that let a request through would produce a 200 and a
  // recorded call.
  rig.models.answer(kContentSentence, R"({"youtube":{"title":"T"}})");
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  const std::int64_t reel = rig.add_reel(clip);
  // This reel holds readable content, so its 404 proves that deletion is checked before stored
  // content is served.
  const std::int64_t deleted = rig.add_reel(clip, std::nullopt, std::string(R"({"youtube":{"title":"old"}})"));
  rig.exec("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = " + std::to_string(deleted));
  const std::int64_t gone_clip = rig.add_clip(std::nullopt, "/r/b.mkv", 0, 10);
  const std::int64_t orphan = rig.add_reel(gone_clip);
  // The clip is only marked as deleted and its row remains, so the handler has to look at
  // deleted_at and not merely find the row.
  rig.exec("UPDATE clips SET deleted_at = datetime('now') WHERE id = " + std::to_string(gone_clip));

  struct Case {
    std::int64_t reel;
    std::string body;
    unsigned status;
    std::string error;
  };
  // Reel 9999 with an empty list gives 400 and not 404, which fixes the order: the list is checked
  // before the reel is looked up. The repeats with force show that forcing skips none of these
  // checks.
  for (const auto& c : std::vector<Case>{
           {9999, R"({"platforms":[]})", 400, "platforms list is empty"},
           {reel, R"({"platforms":[],"force":true})", 400, "platforms list is empty"},
           {9999, R"({"platforms":["youtube"]})", 404, "not found: reel 9999 not found"},
           {9999, R"({"platforms":["youtube"],"force":true})", 404, "not found: reel 9999 not found"},
           {deleted, R"({"platforms":["youtube"]})", 404, "not found: reel " + std::to_string(deleted) + " not found"},
           {orphan, R"({"platforms":["youtube"]})", 404, "not found: parent clip not found"},
           {orphan, R"({"platforms":["youtube"],"force":true})", 404, "not found: parent clip not found"},
       }) {
    SCOPED_TRACE(c.body + " on " + std::to_string(c.reel));
    auto r = rig.generate(c.reel, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
  // Bodies the extraction refuses.
  for (const char* body : {R"({"force":true})", R"({"platforms":"youtube"})",
                           R"({"platforms":["a"],"platforms":["b"]})", R"({"platforms":["a"],"force":"yes"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(rig.generate(reel, body).status, 422u);
  }
  EXPECT_EQ(rig.generate(reel, "{").status, 400u);
  EXPECT_EQ(rig.model_calls(), 0u);
  EXPECT_EQ(rig.stored(reel), std::nullopt);
}

TEST(GenerateContent, AFailingClipQueryIsADatabaseError) {
  ContentRig rig;
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  const std::int64_t reel = rig.add_reel(clip);
  rig.exec("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON; ALTER TABLE clips RENAME TO clips_moved");
  auto r = rig.generate(reel, R"({"platforms":["youtube"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(error_of(r).starts_with("database error: ")) << r.body;
  // The error must name the table, which ties the failure to the clip query and not to an earlier
  // one.
  EXPECT_NE(error_of(r).find("clips"), std::string::npos) << r.body;
  EXPECT_EQ(rig.model_calls(), 0u);
}

TEST(GenerateContent, AFailedStoreStillAnswersTheGeneratedContent) {
  ContentRig rig;
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  const std::int64_t reel = rig.add_reel(clip);
  // The trigger aborts any update that sets this column while reads and inserts still work, so the
  // request runs normally up to the point of storing.
  rig.exec(
      "CREATE TRIGGER keep_content BEFORE UPDATE OF generated_content_json ON social_reels "
      "BEGIN SELECT RAISE(ABORT, 'content is read-only'); END");
  rig.models.answer(kContentSentence, R"({"twitter":{"text":"hi"}})");
  auto r = rig.generate(reel, R"({"platforms":["twitter"]})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"twitter":{"title":null,"description":null,"text":"hi","hashtags":[]}})");
  // The caller gets the content although nothing was kept, so the column is still NULL for the
  // next request.
  EXPECT_EQ(rig.stored(reel), std::nullopt);
}

TEST(GenerateContent, OtherRequestsAreServedWhileTheModelIsAsked) {
  using namespace std::chrono_literals;
  ContentRig rig;
  // Replaces the scripted replies with a handler of its own, because the answer has to be held
  // back. It builds the chat completion shape by hand, with the generated JSON as text inside the
  // message content.
  rig.models.http().route("POST", "/v1/chat/completions", [](const test::FakeRequest&) {
    json answer = {
        {"choices",
         json::array({{{"message", {{"role", "assistant"}, {"content", R"({"youtube":{"title":"slow"}})"}}}}})}};
    auto r = test::FakeResponse::json(200, answer.dump());
    // The delay is the time in which the quick request must finish; the order checked below
    // depends on it being much longer than a database read.
    r.delay = 3s;
    return r;
  });
  const std::int64_t clip = rig.add_clip(std::nullopt, "/r/a.mkv", 0, 10);
  const std::int64_t slow_reel = rig.add_reel(clip);
  const std::string cached = R"({"tiktok":{"title":null,"description":"cached","text":null,"hashtags":[]}})";
  // Stored content lets this reel be answered without the model, so the quick request needs only
  // the server and the database.
  const std::int64_t cached_reel = rig.add_reel(clip, std::nullopt, cached);

  test::Client slow(rig.srv.port);
  // Sends without reading the answer, which leaves this thread free to make the second request
  // meanwhile.
  slow.send(test::request_text("POST", "/api/social-reels/" + std::to_string(slow_reel) + "/generate-content",
                               {test::bearer(), "content-type: application/json"}, R"({"platforms":["youtube"]})"));
  // Without this wait the quick request could be served before the slow one had reached the model,
  // and the test would pass without proving anything.
  ASSERT_TRUE(rig.models.http().wait_for_requests(1));
  // The model is being asked: a request that needs the database still gets its answer first.
  auto quick = rig.generate(cached_reel, R"({"platforms":["tiktok"]})");
  EXPECT_EQ(quick.status, 200u);
  EXPECT_EQ(quick.body, cached);
  // A zero timeout only looks at what has already arrived: no bytes means the slow answer is still
  // pending.
  EXPECT_FALSE(slow.fill(0ms)) << "the slow generation answered first";

  // The slow request must also finish properly, so being overtaken has not cost it its connection
  // or its result.
  auto done = slow.read_response();
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, R"({"youtube":{"title":"slow","description":null,"text":null,"hashtags":[]}})");
}

}  // namespace
}  // namespace vantorel
