// The post routes on a running server with a real SQLite file: publishing a
// reel to several platforms, publish-now, retry, the posts of a reel, and
// scheduling, rescheduling, cancelling and listing scheduled posts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "publish_rig.hpp"
#include "social/post_helpers.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds the route of one reel. The tail carries its own leading slash, so reel 7 with "/publish"
// gives "/api/social-reels/7/publish"; a tail without it would run into the id.
std::string reel_path(std::int64_t reel, const char* tail) {
  return "/api/social-reels/" + std::to_string(reel) + tail;
}
// The same for one post: post 3 with "/retry" gives "/api/social-posts/3/retry". The id goes in
// unchecked, so a test can ask for one that has no row.
std::string post_path(std::int64_t post, const char* tail) {
  return "/api/social-posts/" + std::to_string(post) + tail;
}

// Google Test builds a new fixture object per test, so SetUp starts a server and opens the rows
// helper anew each time. The tests count on that: they expect exact row counts and take 999 as an
// id that no row has.
class PublishRoutes : public PublishApiTest {
protected:
  // Counts the rows of every reel and status. A failed query gives -1, which cannot be mistaken
  // for the 0 that the refusal tests expect.
  std::int64_t post_count() { return rows->scalar("SELECT COUNT(*) FROM social_posts").value_or(-1); }
};

TEST_F(PublishRoutes, PublishRefusalsWriteNothing) {
  // The one reel here that could be published. Its cases must therefore be refused for their
  // platforms map alone; the reels below have one flaw apiece.
  const auto rendered = rendered_reel();
  const auto rendering = rows->add_reel("rendering", reel_file("r2.mp4"));
  const auto no_output = rows->add_reel("done", std::nullopt);
  // This path is inside the directory that reel_file fills, but no file of that name is made, so
  // the row looks complete and just the check on disk can refuse it.
  const auto file_gone = rows->add_reel("done", (srv.dir / "reels" / "gone.mp4").string());
  const auto deleted = rows->add_reel("done", reel_file("r3.mp4"));
  // The reel keeps its row, its "done" status and its file. The 404 below can then come from
  // deleted_at alone, and it reads the same as for a reel that does not exist.
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1", deleted));
  // The smallest content the body reader takes: hashtags must be there, though the list may be
  // empty.
  const std::string yt = R"({"platforms":{"youtube":{"hashtags":[]}}})";
  // The table also fixes which check wins. Reel 999 with an empty map gets 400, while the same
  // reel with a good map gets 404. Platform names are case-sensitive, and one unknown name refuses
  // the request even beside a good one.
  struct Case {
    std::int64_t reel;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {999, R"({"platforms":{}})", 400, "platforms map is empty"},  // checked before the reel
      {rendered, R"({"platforms":{"YouTube":{"hashtags":[]}}})", 400, "unsupported platform: YouTube"},
      {rendered, R"({"platforms":{"youtube":{"hashtags":[]},"myspace":{"hashtags":[]}}})", 400,
       "unsupported platform: myspace"},
      {999, yt, 404, "not found: reel 999 not found"},
      {deleted, yt, 404, "not found: reel " + std::to_string(deleted) + " not found"},
      {rendering, yt, 400, "reel is not rendered (status: rendering)"},
      {no_output, yt, 400, "reel has no output file"},
      {file_gone, yt, 404, "not found: reel video file not found on disk"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", reel_path(c.reel, "/publish"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The whole body is compared, so an extra key beside "error" fails too. Parsing without
    // exceptions turns a body that is not JSON into a failed comparison instead of a throw.
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}})) << c.body;
  }
  // The body reader refuses a content without its hashtags.
  EXPECT_EQ(api("POST", reel_path(rendered, "/publish"), R"({"platforms":{"youtube":{}}})").status, 422u);
  // Covers the eight cases and the 422 together: had one of them stored a row before refusing, the
  // count would show it here.
  EXPECT_EQ(post_count(), 0);
}

TEST_F(PublishRoutes, PublishStoresOneRowPerPlatformAndStartsItsTask) {
  const auto reel = rendered_reel();
  // Opened before the request because the runs fail almost at once for lack of an account, and
  // their frames could be gone before a later reader connects.
  EventStreamReader events(srv.port, kToken);
  auto made = api_json("POST", reel_path(reel, "/publish"),
                       R"({"platforms":{"youtube":{"hashtags":[]},
                                        "tiktok":{"title":"Hi","text":"from text","hashtags":["a","#b"],"visibility":"private"}},
                           "thumbnail_time":1.5})");
  ASSERT_TRUE(made["post_ids"].is_array()) << made;
  // On a JSON object size() counts keys, so the answer holds nothing besides post_ids. The
  // schedule route adds scheduled_at to its answer.
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made["post_ids"].size(), 2u);
  // The ids come in the order of the request: youtube was sent first and is first here, although
  // sorting by name would put tiktok ahead of it. The two row checks below would fail if the order
  // changed.
  const std::int64_t yt = made["post_ids"][0], tt = made["post_ids"][1];
  // In SQL, joining NULL to a string gives NULL for the whole result, hence a coalesce around each
  // nullable column. The empty hashtags list is expected as NULL rather than "[]", and
  // thumbnail_time as NULL although the request sent 1.5.
  EXPECT_EQ(
      rows->text("SELECT platform || '|' || coalesce(title, 'NULL') || '|' || coalesce(description, 'NULL') || '|' "
                 "|| coalesce(hashtags_json, 'NULL') || '|' || coalesce(visibility, 'NULL') || '|' || "
                 "coalesce(scheduled_at, 'NULL') || '|' || coalesce(thumbnail_time, 'NULL') "
                 "FROM social_posts WHERE id = " +
                 std::to_string(yt)),
      "youtube|NULL|NULL|NULL|NULL|NULL|NULL");
  // The "text" of the request ends up in the description column, and the tags are kept as sent:
  // "#b" keeps its sign and "a" gains none.
  EXPECT_EQ(rows->text("SELECT platform || '|' || title || '|' || description || '|' || hashtags_json || '|' || "
                       "visibility FROM social_posts WHERE id = " +
                       std::to_string(tt)),
            R"(tiktok|Hi|from text|["a","#b"]|private)");
  // Each row gets its own run, which here ends at the missing account.
  for (auto [id, platform] : {std::pair{yt, "youtube"}, std::pair{tt, "tiktok"}}) {
    // The two runs can interleave on the one stream, so the wait matches the post id as well as
    // the status. Otherwise the failure of one post could end the wait for the other.
    ASSERT_TRUE(events.wait_for("social-post-progress", [&](const json& d) {
      return d["post_id"] == id && d["status"] == "failed";
    })) << id;
    // Comparing the full list also catches repeated or extra frames up to the failure. The frames
    // of the other post are filtered out by progress_of.
    EXPECT_EQ(progress_of(events, id),
              (std::vector<std::string>{"uploading", std::string("failed: no ") + platform + " account connected"}));
  }
}

TEST_F(PublishRoutes, APlatformWithAPostUnderWayRefusesAnother) {
  // The seven refused statuses are those of a post still waiting or running; the three free ones
  // are end states, after which the platform may be used again.
  struct Case {
    const char* status;
    bool refused;
  } cases[] = {{"pending", true},    {"uploading", true},  {"processing", true}, {"finalizing", true},
               {"posting", true},    {"publishing", true}, {"scheduled", true},  {"failed", false},
               {"published", false}, {"cancelled", false}};
  for (const auto& c : cases) {
    // A new reel for each status, since the requests below leave rows of their own. With one
    // shared reel the youtube request could meet the row of the round before and get 409.
    const auto reel = rendered_reel();
    // The row is written directly, so no task runs behind it and its status stays put during the
    // request. The "scheduled" row has no time and a NULL scheduled_status, so the refusal there
    // rests on the status column.
    rows->add_post(reel, "twitter", c.status);
    auto r = api("POST", reel_path(reel, "/publish"), R"({"platforms":{"twitter":{"hashtags":[]}}})");
    if (c.refused) {
      EXPECT_EQ(r.status, 409u) << c.status;
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                (json{{"error", "conflict: a pending post already exists for platform twitter"}}))
          << c.status;
    } else {
      EXPECT_EQ(r.status, 200u) << c.status << ": " << r.body;
    }
    // Another platform of the same reel, and the same platform of another reel, are free.
    EXPECT_EQ(api("POST", reel_path(reel, "/publish"), R"({"platforms":{"youtube":{"hashtags":[]}}})").status, 200u);
  }
}

TEST_F(PublishRoutes, ARefusedMultiPlatformRequestLeavesNoRowBehind) {
  const auto reel = rendered_reel();
  rows->add_post(reel, "tiktok", "uploading");
  // This is 1, the tiktok row just added. The test compares with it after both failed requests and
  // once more after the good one.
  const auto before = post_count();
  // A conflict on the last platform: none of the earlier ones is written.
  auto r = api("POST", reel_path(reel, "/publish"),
               R"({"platforms":{"youtube":{"hashtags":[]},"twitter":{"hashtags":[]},"tiktok":{"hashtags":[]}}})");
  EXPECT_EQ(r.status, 409u) << r.body;
  // youtube and twitter come before tiktok in the body and have no conflict themselves. A route
  // that checked and inserted one platform at a time would have left two rows, giving 3 instead of
  // 1.
  EXPECT_EQ(post_count(), before);

  // An insert that fails half-way takes the rows before it back with it.
  ASSERT_TRUE(rows->conn().exec_batch(
      "CREATE TRIGGER refuse_facebook BEFORE INSERT ON social_posts WHEN NEW.platform = 'facebook' "
      "BEGIN SELECT RAISE(ABORT, 'facebook refused'); END"));
  // The trigger belongs to the database file, so it also acts on the server's own connection.
  // Facebook is last in the body so that youtube and twitter are inserted before the failure; with
  // facebook first there would be nothing to roll back.
  r = api("POST", reel_path(reel, "/publish"),
          R"({"platforms":{"youtube":{"hashtags":[]},"twitter":{"hashtags":[]},"facebook":{"hashtags":[]}}})");
  EXPECT_EQ(r.status, 500u) << r.body;
  // The text given to RAISE comes back behind the "database error: " prefix, which shows that the
  // trigger caused the 500 and not some other fault.
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], "database error: facebook refused");
  EXPECT_EQ(post_count(), before);
  // The row from the set-up is "uploading", so a single pending row would have to come from the
  // rolled-back request, and would block its platform from then on.
  EXPECT_EQ(rows->scalar("SELECT COUNT(*) FROM social_posts WHERE status = 'pending'"), 0);

  // Nothing blocks the next request.
  ASSERT_TRUE(rows->conn().exec_batch("DROP TRIGGER refuse_facebook"));
  // The same two platforms as in the rolled-back request: a leftover row for either would turn
  // this into a 409.
  auto made = api_json("POST", reel_path(reel, "/publish"),
                       R"({"platforms":{"youtube":{"hashtags":[]},"twitter":{"hashtags":[]}}})");
  EXPECT_EQ(made["post_ids"].size(), 2u) << made;
  EXPECT_EQ(post_count(), before + 2);
}

TEST_F(PublishRoutes, PublishNowTakesOnlyAMissedScheduledPost) {
  const auto reel = rendered_reel();
  const auto no_output = rows->add_reel("done", std::nullopt);
  const auto file_gone = rows->add_reel("done", (srv.dir / "reels" / "gone.mp4").string());
  const auto deleted = rows->add_reel("done", reel_file("r4.mp4"));
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1", deleted));
  // Both are SQL expressions that add_post splices into its INSERT, so SQLite works out the time
  // when the row is written, by the same UTC clock as its other datetime('now') values.
  const char* later = "datetime('now', '+1 hour')";
  const char* lapsed = "datetime('now', '-1 hour')";
  // A post counts as missed through its scheduled_status, not through its time: the cancelled post
  // lapsed an hour ago and is still refused. The last three posts are properly missed and fail on
  // their reel instead. Several youtube posts can share one reel here because direct inserts
  // bypass the conflict check of the routes.
  struct Case {
    std::int64_t post;
    unsigned status;
    std::string error;
  } cases[] = {
      {999, 404, "not found: post 999 not found"},
      {rows->add_post(reel, "youtube", "scheduled", later), 400,
       "publish-now is only available for missed scheduled posts"},
      {rows->add_post(reel, "youtube", "failed"), 400, "publish-now is only available for missed scheduled posts"},
      {rows->add_post(reel, "youtube", "published"), 400, "publish-now is only available for missed scheduled posts"},
      {rows->add_post(reel, "youtube", "cancelled", lapsed, "cancelled"), 400,
       "publish-now is only available for missed scheduled posts"},
      {rows->add_post(deleted, "youtube", "scheduled", lapsed, "missed"), 404,
       "not found: reel " + std::to_string(deleted) + " not found"},
      {rows->add_post(no_output, "youtube", "scheduled", lapsed, "missed"), 400, "reel has no output file"},
      {rows->add_post(file_gone, "youtube", "scheduled", lapsed, "missed"), 404,
       "not found: reel video file not found on disk"},
  };
  for (const auto& c : cases) {
    // For the unknown id 999 this is "<no row>" before and after, so the comparison needs no
    // special case and also shows that no row was created.
    const auto before = rows->post_state(c.post);
    auto r = api("POST", post_path(c.post, "/publish-now"));
    EXPECT_EQ(r.status, c.status) << c.post;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}})) << c.post;
    EXPECT_EQ(rows->post_state(c.post), before) << "a refusal changes nothing";
  }

  EventStreamReader events(srv.port, kToken);
  const auto missed = rows->add_post(reel, "tiktok", "scheduled", lapsed, "missed");
  // SQLite computed this time during the insert, so it is read back for the comparison at the end
  // instead of being worked out a second time here.
  const auto at = rows->text("SELECT scheduled_at FROM social_posts WHERE id = " + std::to_string(missed));
  EXPECT_EQ(api_json("POST", post_path(missed, "/publish-now")), (json{{"ok", true}, {"post_id", missed}}));
  ASSERT_TRUE(events.wait_for("social-post-progress",
                              [&](const json& d) { return d["post_id"] == missed && d["status"] == "failed"; }));
  // The same two steps as for a direct publish: the missed post goes through a normal run and ends
  // at the missing account.
  EXPECT_EQ(progress_of(events, missed),
            (std::vector<std::string>{"uploading", "failed: no tiktok account connected"}));
  // Its schedule stays as it was.
  EXPECT_EQ(rows->text("SELECT scheduled_status || '|' || scheduled_at FROM social_posts WHERE id = " +
                       std::to_string(missed)),
            "missed|" + at.value_or("?"));
}

TEST_F(PublishRoutes, RetryTakesOnlyAFailedPostOfARenderedReel) {
  const auto reel = rendered_reel();
  const auto rendering = rows->add_reel("rendering", reel_file("r5.mp4"));
  const auto no_output = rows->add_reel("done", std::nullopt);
  const auto deleted = rows->add_reel("done", reel_file("r6.mp4"));
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1", deleted));
  // The first posts have a good reel and the wrong status; the last three are failed posts whose
  // reel is at fault. Unlike publish, retry leaves the render status out of its "reel is not
  // rendered" message.
  struct Case {
    std::int64_t post;
    unsigned status;
    std::string error;
  } cases[] = {
      {999, 404, "not found: post 999 not found"},
      {rows->add_post(reel, "youtube", "published"), 400, "post is not in failed status (current: published)"},
      {rows->add_post(reel, "youtube", "pending"), 400, "post is not in failed status (current: pending)"},
      {rows->add_post(reel, "youtube", "posting"), 400, "post is not in failed status (current: posting)"},
      {rows->add_post(reel, "youtube", "scheduled", "datetime('now', '+1 hour')"), 400,
       "post is not in failed status (current: scheduled)"},
      {rows->add_post(deleted, "youtube", "failed"), 404, "not found: reel " + std::to_string(deleted) + " not found"},
      {rows->add_post(rendering, "youtube", "failed"), 400, "reel is not rendered"},
      {rows->add_post(no_output, "youtube", "failed"), 400, "reel has no output file"},
  };
  for (const auto& c : cases) {
    const auto before = rows->post_state(c.post);
    auto r = api("POST", post_path(c.post, "/retry"));
    EXPECT_EQ(r.status, c.status) << c.post;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}})) << c.post;
    EXPECT_EQ(rows->post_state(c.post), before) << "a refusal changes nothing";
  }

  // A failed post of an earlier success keeps the platform's id and address
  // through the new attempt; the file on disk is not looked at.
  const auto file_gone = rows->add_reel("done", (srv.dir / "reels" / "gone.mp4").string());
  // The reel's file does not exist, which publish and publish-now answer with 404. Retry must
  // accept the post all the same.
  const auto failed = rows->add_post(file_gone, "youtube", "failed");
  // The old error and a progress of 40 are there to be replaced, the platform id and address to be
  // kept. Without these values the checks at the end would prove nothing.
  ASSERT_TRUE(
      rows->conn().execute("UPDATE social_posts SET error = 'quota', progress = 40, platform_post_id = 'vid1', "
                           "platform_url = 'https://example.invalid/v/1' WHERE id = ?1",
                           failed));
  EventStreamReader events(srv.port, kToken);
  EXPECT_EQ(api_json("POST", post_path(failed, "/retry")), (json{{"ok", true}, {"post_id", failed}}));
  ASSERT_TRUE(events.wait_for("social-post-progress",
                              [&](const json& d) { return d["post_id"] == failed && d["status"] == "failed"; }));
  // The row is read as soon as the failed frame arrives, so this relies on the row being written
  // before the frame is sent. Progress went from 40 to 0 and "quota" gave way to the new error;
  // the value is a floating-point number, hence "0.0" in text.
  EXPECT_EQ(rows->post_state(failed), "failed|no youtube account connected|0.0");
  EXPECT_EQ(rows->text("SELECT platform_post_id || '|' || platform_url FROM social_posts WHERE id = " +
                       std::to_string(failed)),
            "vid1|https://example.invalid/v/1");
}

TEST_F(PublishRoutes, ThePostsOfAReelNewestFirstWithTheirSeventeenKeys) {
  const auto reel = rendered_reel();
  const auto other = rendered_reel();
  // A reel without posts is an empty list with status 200, while an unknown reel is an error. A
  // client can tell the two apart.
  EXPECT_EQ(api_json("GET", reel_path(reel, "/posts")), json::array());
  EXPECT_EQ(api("GET", reel_path(999, "/posts")).body, R"({"error":"not found: reel 999 not found"})");

  // Its creation time is set back to 2024 below, and the other columns are filled so that the full
  // comparison meets real values as well as nulls.
  const auto old_post = rows->add_post(reel, "youtube", "published");
  ASSERT_TRUE(rows->conn().execute(
      "UPDATE social_posts SET created_at = '2024-01-01 10:00:00', platform_url = 'u', platform_post_id = 'p', "
      "published_at = '2024-01-01 10:05:00', progress = 100, thumbnail_time = 2.5 WHERE id = ?1",
      old_post));
  const auto a = rows->add_post(reel, "tiktok", "failed");
  const auto b = rows->add_post(reel, "twitter", "scheduled", "'2030-01-01 00:00:00'");
  // A post of a different reel, which would make the list four long if the query did not filter by
  // reel.
  rows->add_post(other, "youtube", "pending");

  auto list = api_json("GET", reel_path(reel, "/posts"));
  ASSERT_EQ(list.size(), 3u) << list;
  // Should the clock tick between the two inserts, `b` is the newer one anyway, so the expected
  // order holds in either case.
  EXPECT_EQ(list[0]["id"], b);  // same second as `a`: the later row first
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[2]["id"], old_post);
  const std::vector<std::string> keys{
      "id",           "reel_id",       "platform",     "platform_post_id", "platform_url",  "title",
      "description",  "hashtags_json", "visibility",   "status",           "error",         "progress",
      "published_at", "created_at",    "scheduled_at", "scheduled_status", "thumbnail_time"};
  // Key order as sent (the parsed object is sorted, so read the text).
  const std::string body = api("GET", reel_path(reel, "/posts")).body;
  // Cutting at the first closing brace gives the first object, because its values hold no braces:
  // the hashtags are a string with square brackets.
  const std::string first = body.substr(0, body.find('}') + 1);
  std::size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the last key was found, so a key that comes too early in the text
    // is not found and the assertion stops the test. The opening quote in the pattern keeps "id"
    // from matching inside "reel_id".
    auto found = first.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " in " << first;
    at = found;
  }
  // The walk above would pass over an unexpected extra key; the count catches it.
  EXPECT_EQ(list[0].size(), 17u);
  // NULL columns must be present as null, not left out, and hashtags_json stays the stored string
  // instead of becoming an array.
  EXPECT_EQ(list[2], (json{{"id", old_post},
                           {"reel_id", reel},
                           {"platform", "youtube"},
                           {"platform_post_id", "p"},
                           {"platform_url", "u"},
                           {"title", "T"},
                           {"description", "D"},
                           {"hashtags_json", "[\"a\"]"},
                           {"visibility", "public"},
                           {"status", "published"},
                           {"error", nullptr},
                           {"progress", 100.0},
                           {"published_at", "2024-01-01 10:05:00"},
                           {"created_at", "2024-01-01 10:00:00"},
                           {"scheduled_at", nullptr},
                           {"scheduled_status", nullptr},
                           {"thumbnail_time", 2.5}}));
  EXPECT_EQ(list[0]["scheduled_at"], "2030-01-01 00:00:00");
  EXPECT_EQ(list[0]["scheduled_status"], "scheduled");
}

TEST_F(PublishRoutes, ScheduleTakesAFutureUtcTimeAndStoresItInTheDatabaseForm) {
  const auto reel = rendered_reel();
  const auto rendering = rows->add_reel("rendering", reel_file("r7.mp4"));
  const auto file_gone = rows->add_reel("done", (srv.dir / "reels" / "gone.mp4").string());
  // Builds a schedule request from a time and the inside of the platforms map. An empty second
  // argument gives "platforms":{}, and the default is one valid youtube entry.
  auto body = [](const std::string& at, const std::string& platforms = R"("youtube":{"hashtags":[]})") {
    return R"({"platforms":{)" + platforms + R"(},"scheduled_at":")" + at + R"("})";
  };
  const std::string invalid = "invalid scheduled_at format (use ISO 8601: YYYY-MM-DDTHH:MM:SSZ)";
  // Times must end in Z: an offset such as +02:00, a space in place of the T, or no zone at all
  // are refused with one message. A well-formed time in the past has its own. Reel 999 appears
  // twice, and its 400 for the empty map shows that the platforms are checked before the reel.
  struct Case {
    std::int64_t reel;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {999, body("2030-06-01T12:00:00Z", ""), 400, "platforms map is empty"},
      {reel, body("2030-06-01T12:00:00Z", R"("Twitter":{"hashtags":[]})"), 400, "unsupported platform: Twitter"},
      {reel, body("2030-06-01T12:00:00+02:00"), 400, invalid},
      {reel, body("2030-06-01 12:00:00"), 400, invalid},
      {reel, body("2030-06-01T12:00:00"), 400, invalid},
      {reel, body("2020-06-01T12:00:00Z"), 400, "scheduled_at must be in the future"},
      {999, body("2030-06-01T12:00:00Z"), 404, "not found: reel 999 not found"},
      {rendering, body("2030-06-01T12:00:00Z"), 400, "reel is not rendered (status: rendering)"},
      {file_gone, body("2030-06-01T12:00:00Z"), 404, "not found: reel video file not found on disk"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", reel_path(c.reel, "/schedule"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(post_count(), 0);

  // The fraction is dropped; three platforms give three rows with one time.
  auto r = api("POST", reel_path(reel, "/schedule"),
               R"({"platforms":{"youtube":{"hashtags":[]},"tiktok":{"text":"t","hashtags":["x"]},
                                "twitter":{"title":"X","hashtags":[]}},
                   "scheduled_at":"2030-06-01T12:00:00.750Z","thumbnail_time":3.25})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("post_ids":)"), std::string::npos);
  // The order of the keys is read from the raw text, because the parsed object sorts them and
  // would hide a change.
  EXPECT_LT(r.body.find(R"("post_ids":)"), r.body.find(R"("scheduled_at":)")) << r.body;
  auto made = json::parse(r.body);
  // The fraction is cut, not rounded: 12:00:00.750 would round to 12:00:01. The T and the Z go as
  // well, leaving the form that SQLite's datetime() writes.
  EXPECT_EQ(made["scheduled_at"], "2030-06-01 12:00:00");
  ASSERT_EQ(made["post_ids"].size(), 3u);
  // The inner query sorts by id so that the rows are joined in the order of insertion, which is
  // the order of the request. Here thumbnail_time is stored, with 3.25 on all three rows.
  EXPECT_EQ(
      rows->text("SELECT group_concat(platform || ':' || status || ':' || scheduled_status || ':' || scheduled_at "
                 "|| ':' || thumbnail_time || ':' || coalesce(description, 'NULL') || ':' || "
                 "coalesce(hashtags_json, 'NULL') || ':' || coalesce(visibility, 'NULL'), ',') "
                 "FROM (SELECT * FROM social_posts ORDER BY id)"),
      "youtube:scheduled:scheduled:2030-06-01 12:00:00:3.25:NULL:NULL:NULL,"
      R"(tiktok:scheduled:scheduled:2030-06-01 12:00:00:3.25:t:["x"]:NULL,)"
      "twitter:scheduled:scheduled:2030-06-01 12:00:00:3.25:NULL:NULL:NULL");

  // Scheduling again for a platform whose post is still under way is
  // refused and writes nothing.
  auto twice = api("POST", reel_path(reel, "/schedule"), body("2030-07-01T12:00:00Z"));
  // The new time is a month later than the stored one, so the conflict depends on reel and
  // platform and not on the time.
  EXPECT_EQ(twice.status, 409u);
  EXPECT_EQ(json::parse(twice.body, nullptr, false),
            (json{{"error", "conflict: a pending post already exists for platform youtube"}}));
  EXPECT_EQ(post_count(), 3);

  // A moment just ahead counts as the future.
  const auto other = rendered_reel();
  // Formatting to whole seconds can move the time by up to a second, so five seconds leave enough
  // room for the request to arrive while the time is still ahead.
  const auto soon =
      social::format_sql_datetime(social::UtcTime::from(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  std::string iso = *soon;
  // The date takes the characters 0 to 9, so index 10 is the space before the time. With a T there
  // and a Z at the end, the database form becomes the form the route accepts.
  iso[10] = 'T';
  iso += "Z";
  auto again = api_json("POST", reel_path(other, "/schedule"), body(iso));
  // The time comes back exactly as it was before the conversion, so nothing shifts between the
  // request form and the stored one.
  EXPECT_EQ(again["scheduled_at"], *soon);
  EXPECT_EQ(post_count(), 4);
}

TEST_F(PublishRoutes, RescheduleCancelAndTheScheduledList) {
  const auto reel = rendered_reel();
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET title = 'Reel A' WHERE id = ?1", reel));
  // The March post is inserted before the January one, so a list in order of insertion would fail
  // the checks below. The missed post has the latest time of all, which a sort by time alone would
  // put last.
  const auto late = rows->add_post(reel, "youtube", "scheduled", "'2030-03-01 10:00:00'");
  const auto early = rows->add_post(reel, "tiktok", "scheduled", "'2030-01-01 10:00:00'");
  const auto missed = rows->add_post(reel, "twitter", "scheduled", "'2031-01-01 10:00:00'", "missed");
  // Its scheduled_status is still "scheduled" but its status has moved on to pending. It shows
  // that the routes and the list must look at the status too.
  const auto fired = rows->add_post(reel, "youtube", "pending", "'2020-01-01 10:00:00'");
  const auto cancelled = rows->add_post(reel, "tiktok", "scheduled", "'2030-02-01 10:00:00'");

  // Cancelling twice: the row stays, the second call finds no scheduled post.
  EXPECT_EQ(api_json("DELETE", post_path(cancelled, "/cancel")), (json{{"ok", true}}));
  auto second = api("DELETE", post_path(cancelled, "/cancel"));
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.body, R"({"error":"not found: scheduled post )" + std::to_string(cancelled) + R"( not found"})");
  // Cancelling sets both columns, which takes the post out of the list and frees the platform for
  // a new one.
  EXPECT_EQ(
      rows->text("SELECT status || '|' || scheduled_status FROM social_posts WHERE id = " + std::to_string(cancelled)),
      "cancelled|cancelled");
  EXPECT_EQ(api("DELETE", post_path(fired, "/cancel")).status, 404u);
  // Cancelling is final: a new time does not bring the post back, and the answer is the same 404
  // as for an unknown id.
  EXPECT_EQ(api("PUT", post_path(cancelled, "/reschedule"), R"({"scheduled_at":"2030-05-01T00:00:00Z"})").status, 404u);
  EXPECT_EQ(api("PUT", post_path(999, "/reschedule"), R"({"scheduled_at":"2030-05-01T00:00:00Z"})").status, 404u);
  // +00:00 names the same instant as Z but is still refused, since the form is checked and not
  // just the moment. A missing scheduled_at is stopped by the body reader with 422.
  struct Bad {
    const char* body;
    unsigned status;
  } bad[] = {{R"({"scheduled_at":"2030-05-01T00:00:00+00:00"})", 400},
             {R"({"scheduled_at":"2001-05-01T00:00:00Z"})", 400},
             {R"({})", 422}};
  // These must leave the post untouched. Had the 2001 time been stored, `late` would come before
  // `early` in the list below.
  for (const auto& b : bad) EXPECT_EQ(api("PUT", post_path(late, "/reschedule"), b.body).status, b.status) << b.body;

  // The list: missed first whatever its time, then by time; cancelled and fired posts are not in it.
  auto list = api_json("GET", "/api/social-posts/scheduled");
  ASSERT_EQ(list.size(), 3u) << list;
  // Its time is in 2031, after both others, so it can be first only because it was missed.
  EXPECT_EQ(list[0]["id"], missed);
  EXPECT_EQ(list[1]["id"], early);
  EXPECT_EQ(list[2]["id"], late);
  // The entry has just these eight keys, with the title of the reel beside the post's own title.
  EXPECT_EQ(list[1], (json{{"id", early},
                           {"reel_id", reel},
                           {"reel_title", "Reel A"},
                           {"platform", "tiktok"},
                           {"title", "T"},
                           {"scheduled_at", "2030-01-01 10:00:00"},
                           {"status", "scheduled"},
                           {"scheduled_status", "scheduled"}}));

  // Rescheduling a missed post makes it scheduled again at the new time.
  EXPECT_EQ(api_json("PUT", post_path(missed, "/reschedule"), R"({"scheduled_at":"2030-02-15T08:30:00.5Z"})"),
            (json{{"ok", true}}));
  list = api_json("GET", "/api/social-posts/scheduled");
  ASSERT_EQ(list.size(), 3u);
  // 15 February lies between `early` (1 January) and `late` (1 March), so the post moves from
  // first place to second now that it no longer counts as missed.
  EXPECT_EQ(list[1]["id"], missed);
  EXPECT_EQ(list[1]["scheduled_at"], "2030-02-15 08:30:00");
  EXPECT_EQ(list[1]["scheduled_status"], "scheduled");
  // A missed post can be cancelled too.
  ASSERT_TRUE(rows->conn().execute("UPDATE social_posts SET scheduled_status = 'missed' WHERE id = ?1", late));
  EXPECT_EQ(api_json("DELETE", post_path(late, "/cancel")), (json{{"ok", true}}));
  // `early` and the rescheduled post remain; `late` has joined the cancelled one outside the list.
  EXPECT_EQ(api_json("GET", "/api/social-posts/scheduled").size(), 2u);
}

}  // namespace
}  // namespace vantorel::test
