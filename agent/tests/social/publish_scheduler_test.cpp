// The post scheduler: its passes over a real SQLite file (missed and due
// posts, the 15-minute boundary, posts of reels that are gone), and the
// scheduler of the assembled agent ticking on its own.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "fakes/log_capture.hpp"
#include "publish_rig.hpp"
#include "social/scheduler.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test writes posts with times reckoned from the database's clock, drives one pass by hand,
// and then compares the row, the log lines and the events that the pass left behind.
class SchedulerPass : public PublishApiTest {
protected:
  // One tick of the scheduler on the server's runtime.
  void run_pass() {
    // The future's get() holds the test thread until the pass has ended and rethrows what it
    // threw. The server's own threads must run the coroutine, so a call from one of them could
    // wait on itself. Publish tasks started by the pass may still be running when this returns.
    asio::co_spawn(asio::make_strand(srv.io()), social::run_scheduler_pass(srv.state), asio::use_future).get();
  }

  // The text has a resolution of one second, so two equal results mean that both reads fell in the
  // same second.
  std::string db_now() { return rows->text("SELECT datetime('now')").value_or(""); }

  // "status|scheduled_status" of a post.
  std::string schedule_state(std::int64_t id) {
    // In SQLite, joining text with NULL gives NULL, so without coalesce a post with no
    // scheduled_status would look like a missing row. With it, such a post reads as "status|-".
    return rows
        ->text("SELECT status || '|' || coalesce(scheduled_status, '-') FROM social_posts WHERE id = " +
               std::to_string(id))
        .value_or("<no row>");
  }

  // Looks only at frames the reader has already collected, so call read_for or wait_for first; an
  // empty result without that proves nothing.
  std::vector<json> missed_events(const EventStreamReader& events) {
    std::vector<json> out;
    for (const auto& f : events.frames())
      if (f.event == "schedule-missed") out.push_back(f.data);
    return out;
  }
};

TEST_F(SchedulerPass, LateByMoreThanFifteenMinutesIsMissedAndNotPublished) {
  const auto reel = rendered_reel();
  const auto untitled = rows->add_reel("done", reel_file("r2.mp4"), std::nullopt);
  // The deletion is soft: the row stays and only deleted_at is set. A late post of this reel must
  // still be marked missed, and its event carries a null title just like that of the untitled
  // reel.
  const auto deleted = rows->add_reel("done", reel_file("r3.mp4"));
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1", deleted));

  // The comparisons are with the database's clock to the second: a pass
  // whose second differs from the one the rows were written in is run again.
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 to 4 may run; reaching 5 ends the test instead of looping for ever on a slow
    // machine.
    ASSERT_LT(attempt, 5) << "the clock's second kept changing under the pass";
    // A repeated attempt starts with no posts, and the event reader and log capture below are made
    // anew as well, so the counts cover one attempt.
    ASSERT_TRUE(rows->conn().exec_batch("DELETE FROM social_posts"));
    EventStreamReader events(srv.port, kToken);
    LogCapture logs;
    // Read before the rows are written. If the clock still shows this second after the pass, the
    // inserts and the pass all saw the same "now".
    const std::string written = db_now();
    struct Case {
      std::int64_t post;
      std::string when;
      const char* after;                      // "status|scheduled_status" right after the pass
      std::optional<std::string> reel_title;  // of the missed event
    };
    std::vector<Case> cases;
    // The time is handed over as an SQL expression, so the database works it out from its own
    // clock; the same text then labels the case when a check fails.
    auto add = [&](std::int64_t on_reel, const std::string& when, const char* after,
                   std::optional<std::string> title = std::nullopt) {
      cases.push_back({rows->add_post(on_reel, "youtube", "scheduled", when), when, after, std::move(title)});
    };
    add(reel, "datetime('now', '-20 minutes')", "scheduled|missed", "Big moment");
    // This is 15 * 60 + 1 = 901 seconds late and is missed, while the post at 900 seconds below
    // still fires, so the limit itself counts as in time.
    add(reel, "datetime('now', '-15 minutes', '-1 seconds')", "scheduled|missed", "Big moment");
    add(untitled, "datetime('now', '-3 hours')", "scheduled|missed");
    add(deleted, "datetime('now', '-1 day')", "scheduled|missed");
    add(reel, "datetime('now', '-15 minutes')", "fired");  // exactly 15 minutes late
    // A post due in this very second already fires; it need not be in the past.
    add(reel, "datetime('now')", "fired");
    add(reel, "datetime('now', '+1 minutes')", "scheduled|scheduled");
    run_pass();
    // The second changed somewhere between the inserts and here, so the boundary rows may have
    // been judged a second later than they were written. The attempt is dropped before any check.
    if (db_now() != written) continue;

    std::size_t missed = 0;
    for (const auto& c : cases) {
      const auto state = schedule_state(c.post);
      if (std::string(c.after) == "fired") {
        // A fired post's task runs alongside the test, so its status may have moved on to
        // different values by now. The checks only ask that it left "scheduled" and that
        // scheduled_status stayed as it was.
        EXPECT_NE(state, "scheduled|scheduled") << c.when;
        EXPECT_TRUE(state.ends_with("|scheduled")) << c.when << ": " << state;
        EXPECT_EQ(logs.count("[scheduler] firing post " + std::to_string(c.post) + " (youtube) for reel "), 1u);
        continue;
      }
      EXPECT_EQ(state, c.after) << c.when;
      if (std::string(c.after) != "scheduled|missed") continue;
      ++missed;
      // The text after the id closes the number, so a search for post 1 cannot also match post 12.
      // The space that ends the upload line below does the same.
      EXPECT_EQ(logs.count_at("info", "[scheduler] post " + std::to_string(c.post) + " (youtube) marked as missed"),
                1u);
      EXPECT_EQ(logs.count("[publish] starting upload post_id=" + std::to_string(c.post) + " "), 0u)
          << "a missed post is not published";
      auto seen = events.wait_for("schedule-missed", [&](const json& d) { return d["post_id"] == c.post; });
      ASSERT_TRUE(seen) << c.when;
      // The whole object is compared, so an extra or missing field fails too. The scheduled time
      // is read back from the row because the test knows it only as an SQL expression.
      EXPECT_EQ(seen->data, (json{{"platform", "youtube"},
                                  {"post_id", c.post},
                                  {"reel_title", c.reel_title ? json(*c.reel_title) : json(nullptr)},
                                  {"scheduled_at", rows->text("SELECT scheduled_at FROM social_posts WHERE id = " +
                                                              std::to_string(c.post))
                                                       .value_or("?")}}))
          << c.when;
    }
    // A missed post is not taken up again by later passes.
    run_pass();
    // The absence of a second event can only be shown by listening for a while. The four missed
    // cases must have given four events in total, even after two passes.
    events.read_for(300ms);
    EXPECT_EQ(missed_events(events).size(), missed);
    break;
  }
}

TEST_F(SchedulerPass, OnlyPostsStillScheduledAreTouched) {
  const auto reel = rendered_reel();
  // One time would make an open post missed and the other would fire it, so the closed posts are
  // tried against both branches of the pass.
  const char* lapsed = "datetime('now', '-20 minutes')";
  const char* due = "datetime('now', '-1 minutes')";
  // The pass acts only when both columns say "scheduled". Some rows differ in both columns, others
  // in just one: "scheduled|missed" keeps the status, "failed|scheduled" keeps the
  // scheduled_status.
  struct Case {
    std::int64_t post;
    std::string state;  // "status|scheduled_status", before and after
  } cases[] = {
      {rows->add_post(reel, "youtube", "cancelled", lapsed, "cancelled"), "cancelled|cancelled"},
      {rows->add_post(reel, "youtube", "cancelled", due, "cancelled"), "cancelled|cancelled"},
      {rows->add_post(reel, "youtube", "scheduled", due, "missed"), "scheduled|missed"},
      {rows->add_post(reel, "youtube", "scheduled", lapsed, "missed"), "scheduled|missed"},
      {rows->add_post(reel, "youtube", "failed", due, "scheduled"), "failed|scheduled"},
      {rows->add_post(reel, "youtube", "published", lapsed, "scheduled"), "published|scheduled"},
  };
  EventStreamReader events(srv.port, kToken);
  run_pass();
  events.read_for(300ms);
  for (const auto& c : cases) EXPECT_EQ(schedule_state(c.post), c.state);
  EXPECT_TRUE(missed_events(events).empty());
  EXPECT_TRUE(progress_of(events, cases[0].post).empty());
}

TEST_F(SchedulerPass, ADuePostOfAReelGoneOrNotRenderedFailsAtOnce) {
  LogCapture logs;
  const auto deleted = rows->add_reel("done", reel_file("r1.mp4"));
  ASSERT_TRUE(rows->conn().execute("UPDATE social_reels SET deleted_at = datetime('now') WHERE id = ?1", deleted));
  const auto no_output = rows->add_reel("done", std::nullopt);
  const auto rendering = rows->add_reel("rendering", reel_file("r2.mp4"));
  const auto good = rendered_reel();
  const char* due = "datetime('now', '-1 minutes')";
  // The posts are pushed in this same order, so index i names a reel and its post in both lists.
  const std::int64_t reels[] = {deleted, no_output, rendering};
  std::vector<std::int64_t> posts;
  for (auto r : reels) posts.push_back(rows->add_post(r, "tiktok", "scheduled", due));
  // A healthy post with the same due time shows that the failing ones do not stop the rest of the
  // pass.
  const auto fine = rows->add_post(good, "tiktok", "scheduled", due);
  EventStreamReader events(srv.port, kToken);
  run_pass();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const std::string message = "reel " + std::to_string(reels[i]) + " is gone or not rendered";
    EXPECT_EQ(rows->post_state(posts[i]), "failed|" + message + "|0.0");
    ASSERT_TRUE(events.wait_for("social-post-progress", [&](const json& d) { return d["post_id"] == posts[i]; }));
    // The failure is the only event. Without an "uploading" before it, the post was turned down
    // before its publish task began.
    EXPECT_EQ(progress_of(events, posts[i]), std::vector<std::string>{"failed: " + message});
    EXPECT_EQ(logs.count("[publish] starting upload post_id=" + std::to_string(posts[i]) + " "), 0u);
  }
  // The post of the rendered reel went on to its publish task.
  ASSERT_TRUE(events.wait_for("social-post-progress",
                              [&](const json& d) { return d["post_id"] == fine && d["status"] == "failed"; }));
  // No account is stored in this test, so the run stops at the account lookup; the "uploading"
  // event shows that it did get as far as the task.
  EXPECT_EQ(progress_of(events, fine), (std::vector<std::string>{"uploading", "failed: no tiktok account connected"}));
}

TEST_F(SchedulerPass, DuePostsAreFiredInTheOrderOfTheirTimes) {
  LogCapture logs;
  const auto reel = rendered_reel();
  // Inserted out of order: the later time first.
  const auto second = rows->add_post(reel, "youtube", "scheduled", "datetime('now', '-1 minutes')");
  // The earlier time gets the later insert, so firing in insertion order would swap the two log
  // lines and fail the checks.
  const auto first = rows->add_post(reel, "tiktok", "scheduled", "datetime('now', '-2 minutes')");
  EventStreamReader events(srv.port, kToken);
  run_pass();
  const auto lines = logs.matching("[scheduler] firing post ");
  ASSERT_EQ(lines.size(), 2u) << logs.dump();
  EXPECT_NE(
      lines[0].find("[scheduler] firing post " + std::to_string(first) + " (tiktok) for reel " + std::to_string(reel)),
      std::string::npos);
  EXPECT_NE(lines[1].find("[scheduler] firing post " + std::to_string(second) + " (youtube) for reel "),
            std::string::npos);
  // The publish tasks outlive the pass, so the rows are read only after both have reported their
  // end.
  for (auto id : {first, second})
    ASSERT_TRUE(events.wait_for("social-post-progress",
                                [&](const json& d) { return d["post_id"] == id && d["status"] == "failed"; }));
  EXPECT_EQ(schedule_state(first), "failed|scheduled");
  EXPECT_EQ(schedule_state(second), "failed|scheduled");
}

// The scheduler as the agent runs it: started with the other tasks, ticking
// at once and then every tick, and ending with the agent.
TEST(AgentPostScheduler, TicksOnItsOwnAndEndsWithTheAgent) {
  RunningAgent agent;
  // A tick of 200 ms lets the one-second listen at the end span about five ticks.
  agent.env["VANTOREL_SCHEDULER_TICK_MS"] = "200";
  ASSERT_TRUE(agent.set_config("render_encoding", "auto"));  // lays down the database
  const fs::path reels_dir = fs::path(agent.env.at("VANTOREL_DATA_DIR")) / "reels";
  fs::create_directories(reels_dir);
  fs::copy_file(tiny_mp4(), reels_dir / "reel_1.mp4");
  std::int64_t reel = 0, lapsed = 0, due = 0;
  {
    // The rows go in through a connection of the test's own, closed at the end of the block before
    // the agent starts, so both posts are there for the first pass.
    PublishRows rows(agent.db_path());
    reel = rows.add_reel("done", (reels_dir / "reel_1.mp4").string());
    lapsed = rows.add_post(reel, "youtube", "scheduled", "datetime('now', '-20 minutes')");
    due = rows.add_post(reel, "youtube", "scheduled", "datetime('now', '-1 minutes')");
  }
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] {
    return agent.text("SELECT status || '|' || error FROM social_posts WHERE id = " + std::to_string(due)) ==
           "failed|no youtube account connected";
  })) << agent.log();
  // Read without polling: by the time the due post has failed, the lapsed one must already be
  // marked.
  EXPECT_EQ(
      agent.text("SELECT status || '|' || scheduled_status FROM social_posts WHERE id = " + std::to_string(lapsed)),
      "scheduled|missed");
  EXPECT_NE(agent.log().find("[scheduler] post " + std::to_string(lapsed) + " (youtube) marked as missed"),
            std::string::npos);
  EXPECT_EQ(agent.log().find("starting upload post_id=" + std::to_string(lapsed) + " "), std::string::npos);

  // A post that turns up late while the agent runs: one event, on a later tick.
  EventStreamReader events(agent.port, agent.token);
  // The stream is confirmed open before the row goes in, because the next tick may be less than
  // 200 ms away.
  ASSERT_EQ(events.status, 200u);
  std::int64_t late = 0;
  {
    PublishRows rows(agent.db_path());
    late = rows.add_post(reel, "tiktok", "scheduled", "datetime('now', '-20 minutes')");
  }
  ASSERT_TRUE(events.wait_for("schedule-missed", [&](const json& d) { return d["post_id"] == late; })) << agent.log();
  events.read_for(1s);  // five more ticks
  std::size_t seen = 0;
  // Adds one for each matching frame. The event name is tested first, so post_id is only looked up
  // in frames of the right kind.
  for (const auto& f : events.frames()) seen += f.event == "schedule-missed" && f.data["post_id"] == late;
  EXPECT_EQ(seen, 1u);

  // Stopped before the last look at the log, so that lines written during shutdown are covered as
  // well.
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(agent.log().find("task ended unexpectedly"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace vantorel::test
