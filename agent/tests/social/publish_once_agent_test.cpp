// The agent binary publishing to the fake platforms when things go wrong
// around a post: a platform that acts and then loses its answer gets the
// request once; one reel has one open post per platform, whatever arrives
// at once; a render of a reel that is being uploaded is refused and the
// upload sends the bytes it started with; a hung platform holds only its
// own upload slots. A post that ended without knowing whether its platform
// acted is taken up by the retry, which asks the platform first (or, for X,
// looks for the post on the account): one post on the platform in the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_platforms.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/sha256.hpp"
#include "infra/crypto.hpp"
#include "publish_rig.hpp"
#include "uploader_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Step = FakePlatforms::Step;

// The agent pointed at the fake platforms, with YouTube, X and TikTok
// accounts holding the tokens the fake accepts, and reels whose files are
// laid down by the test.
class PublishingAgentTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& [k, v] : fake.env()) agent.env[k] = v;
    ASSERT_TRUE(agent.set_config("render_encoding", "auto"));  // lays down the database
    const std::string data_dir = agent.env.at("VANTOREL_DATA_DIR");
    auto key = load_key_file(data_dir);
    ASSERT_TRUE(key) << key.error().message;
    reels_dir = fs::path(data_dir) / "reels";
    fs::create_directories(reels_dir);
    const auto s = fake.settings();
    PublishRows rows(agent.db_path());
    rows.store_account(**key, "youtube", s.google_access_token);
    rows.store_account(**key, "tiktok", s.tiktok_access_token);
    for (const auto& [platform, id, token] : {std::tuple{"twitter", s.x_user_id, s.x_access_token},
                                              std::tuple{"facebook", s.facebook_page_id, s.meta_page_token},
                                              std::tuple{"instagram", s.instagram_user_id, s.meta_user_token}}) {
      auto st = social::store_social_account(rows.conn(), **key, platform, std::string("streamer"), id, token,
                                             std::nullopt, std::nullopt, std::string("scope"));
      ASSERT_TRUE(st) << st.error().message;
    }
    ASSERT_TRUE(agent.start());
  }

  // A rendered reel whose file holds `size` bytes.
  std::int64_t reel(std::uint64_t size = 64 * 1024, std::uint64_t seed = 1) {
    const std::string file = write_video(reels_dir / ("reel_" + std::to_string(++reels_) + ".mp4"), size, seed);
    return PublishRows(agent.db_path()).add_reel("done", file);
  }
  // A rendered reel whose file is laid out as a whole MP4 (ftyp, mdat,
  // moov), so that the start-up's check of the rendered files keeps it.
  std::int64_t boxed_reel(std::uint64_t size, std::uint64_t seed) {
    const fs::path path = reels_dir / ("reel_" + std::to_string(++reels_) + ".mp4");
    write_video(path, size, seed);
    auto box = [](std::uint32_t length, const char* type) {
      std::string head(8, '\0');
      for (int i = 0; i < 4; ++i) head[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
      head.replace(4, 4, type);
      return head;
    };
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(0);
    out << box(16, "ftyp") << "isom" << std::string(4, '\0') << box(static_cast<std::uint32_t>(size - 24), "mdat");
    out.seekp(static_cast<std::streamoff>(size - 8));
    out << box(8, "moov");
    out.close();
    return PublishRows(agent.db_path()).add_reel("done", path.string());
  }
  std::string reel_file(std::int64_t reel_id) {
    return agent.text("SELECT output_path FROM social_reels WHERE id = " + std::to_string(reel_id)).value_or("");
  }

  Response publish(std::int64_t reel_id, const std::string& platform) {
    return agent.request("POST", "/api/social-reels/" + std::to_string(reel_id) + "/publish",
                         R"({"platforms":{")" + platform + R"(":{"text":"gg","hashtags":["clutch"]}}})");
  }
  // The one post a publish made.
  std::int64_t published_post(std::int64_t reel_id, const std::string& platform) {
    auto r = publish(reel_id, platform);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto ids = json::parse(r.body, nullptr, false)["post_ids"];
    return ids.is_array() && ids.size() == 1 ? ids[0].get<std::int64_t>() : -1;
  }
  Response schedule(std::int64_t reel_id, const std::string& platform) {
    return agent.request(
        "POST", "/api/social-reels/" + std::to_string(reel_id) + "/schedule",
        R"({"platforms":{")" + platform + R"(":{"hashtags":[]}},"scheduled_at":"2031-01-01T12:00:00Z"})");
  }

  std::string status_of(std::int64_t post) {
    return agent.text("SELECT status FROM social_posts WHERE id = " + std::to_string(post)).value_or("<none>");
  }
  std::string error_of(std::int64_t post) {
    return agent.text("SELECT error FROM social_posts WHERE id = " + std::to_string(post)).value_or("");
  }
  // Waits until the post's run has ended ("published" with its post id stored, or "failed").
  bool settled(std::int64_t post) {
    return agent.poll([&] {
      auto done = agent.scalar(
          "SELECT status = 'failed' OR (status = 'published' AND platform_post_id IS NOT NULL) "
          "FROM social_posts WHERE id = " +
          std::to_string(post));
      return done && *done == 1;
    });
  }
  // Retries the post and waits until that run has ended.
  ::testing::AssertionResult retried_to_the_end(std::int64_t post) {
    auto answer = agent.request("POST", "/api/social-posts/" + std::to_string(post) + "/retry");
    if (answer.status != 200u) return ::testing::AssertionFailure() << "retry " << answer.status << ": " << answer.body;
    if (!settled(post)) return ::testing::AssertionFailure() << "the retry did not end\n" << agent.log();
    return ::testing::AssertionSuccess();
  }
  // The fake's TikTok and Instagram statuses back to their defaults.
  void default_statuses() {
    fake.script([](FakePlatforms::Script& sc) {
      sc.tiktok_statuses = FakePlatforms::Script{}.tiktok_statuses;
      sc.instagram_statuses = FakePlatforms::Script{}.instagram_statuses;
    });
  }
  // Publishes with `publish` while the fake holds `step`'s request, kills the
  // agent there and starts it again; the post's id.
  std::int64_t killed_during(Step step, const std::function<std::int64_t()>& publish) {
    auto gate = std::make_shared<FakeHold>();
    fake.hold(step, gate);
    const auto post = publish();
    EXPECT_TRUE(gate->wait_for_held(1)) << agent.log();
    agent.proc->signal(SIGKILL);
    agent.proc->wait_exit(std::chrono::seconds(20));
    fake.hold(step, nullptr);
    gate->open();
    EXPECT_TRUE(agent.start());
    return post;
  }
  std::int64_t posts_of(std::int64_t reel_id) {
    return agent.scalar("SELECT COUNT(*) FROM social_posts WHERE reel_id = " + std::to_string(reel_id)).value_or(-1);
  }

  FakePlatforms fake;
  RunningAgent agent;
  fs::path reels_dir;

private:
  int reels_ = 0;
};

std::string error_text(const Response& r) { return json::parse(r.body, nullptr, false).value("error", r.body); }

// Each request that creates something at a platform meets a platform that
// does it and then drops the kept-alive connection before its answer. A
// first post of the platform runs before, so that the connections are warm
// and the request would go out on a reused one.
using PublishAfterALostAnswer = PublishingAgentTest;

TEST_F(PublishAfterALostAnswer, ACreatingRequestReachesThePlatformOnceAndAReadIsSentAgain) {
  struct Case {
    std::string platform;
    Step step;
    bool creates;
    // What the fake made of that step, counted over both posts.
    std::function<std::size_t(const FakePlatforms&)> made;
  };
  const std::vector<Case> cases = {
      {"twitter", Step::x_init, true, [](const FakePlatforms& f) { return f.x_media().size(); }},
      {"twitter", Step::x_finalize, true, [](const FakePlatforms& f) { return f.count(Step::x_finalize); }},
      {"twitter", Step::x_tweet, true, [](const FakePlatforms& f) { return f.tweets().size(); }},
      {"youtube", Step::youtube_open, true, [](const FakePlatforms& f) { return f.youtube_uploads().size(); }},
      {"tiktok", Step::tiktok_init, true, [](const FakePlatforms& f) { return f.tiktok_uploads().size(); }},
      {"facebook", Step::facebook_start, true, [](const FakePlatforms& f) { return f.facebook_reels().size(); }},
      {"facebook", Step::facebook_finish, true, [](const FakePlatforms& f) { return f.count(Step::facebook_finish); }},
      {"instagram", Step::instagram_container, true,
       [](const FakePlatforms& f) { return f.instagram_containers().size(); }},
      {"instagram", Step::instagram_publish, true,
       [](const FakePlatforms& f) { return f.count(Step::instagram_publish); }},
      {"twitter", Step::x_status, false, [](const FakePlatforms& f) { return f.x_media().size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " step " + std::to_string(static_cast<int>(c.step)));
    const auto warm = published_post(reel(), c.platform);
    ASSERT_TRUE(settled(warm)) << agent.log();
    ASSERT_EQ(status_of(warm), "published") << error_of(warm);
    const std::size_t before = fake.count(c.step);
    const std::size_t made_before = c.made(fake);
    fake.act_then_drop(c.step, before);

    const auto post = published_post(reel(), c.platform);
    ASSERT_TRUE(settled(post)) << agent.log();
    if (c.creates) {
      EXPECT_EQ(status_of(post), "failed");
      // X cannot be asked about one post: its text says what may have happened.
      const std::string lost = c.step == Step::x_tweet ? "X may have published this post: the answer was lost"
                                                       : "the platform may have acted: the answer was lost";
      EXPECT_NE(error_of(post).find(lost), std::string::npos) << error_of(post);
      EXPECT_EQ(fake.count(c.step), before + 1) << "the request was sent once";
      EXPECT_EQ(c.made(fake), made_before + 1) << "the platform made one";
    } else {
      EXPECT_EQ(status_of(post), "published") << error_of(post);
      EXPECT_GT(fake.count(c.step), before + 1) << "the read was sent again";
    }
  }
}

using OneOpenPost = PublishingAgentTest;

TEST_F(OneOpenPost, TwoSchedulesAtOnceMakeOnePost) {
  for (int round = 0; round < 3; ++round) {
    const auto r = reel();
    auto first = std::async(std::launch::async, [&] { return schedule(r, "youtube"); });
    auto second = std::async(std::launch::async, [&] { return schedule(r, "youtube"); });
    std::vector<Response> answers{first.get(), second.get()};
    std::vector<unsigned> statuses{answers[0].status, answers[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{200u, 409u})) << answers[0].body << " / " << answers[1].body;
    for (const auto& a : answers) {
      if (a.status == 409u) {
        EXPECT_EQ(error_text(a), "conflict: a pending post already exists for platform youtube");
      }
    }
    EXPECT_EQ(posts_of(r), 1);
  }
}

TEST_F(OneOpenPost, AScheduleWhileAPublishIsUnderWayIsRefused) {
  auto gate = std::make_shared<FakeHold>();
  fake.hold(Step::youtube_chunk, gate);
  const auto r = reel();
  const auto post = published_post(r, "youtube");
  ASSERT_TRUE(gate->wait_for_held(1)) << agent.log();

  auto refused = schedule(r, "youtube");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(error_text(refused), "conflict: a pending post already exists for platform youtube");
  EXPECT_EQ(posts_of(r), 1);
  // Another platform of the same reel is free.
  EXPECT_EQ(schedule(r, "tiktok").status, 200u);

  gate->open();
  ASSERT_TRUE(settled(post)) << agent.log();
  EXPECT_EQ(status_of(post), "published") << error_of(post);
}

TEST_F(OneOpenPost, ARetryOfAnOldFailedPostWaitsForNoNewerOne) {
  struct Case {
    std::string newer;  // the state of a later post of the same reel and platform; empty: none
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"published", 409u, "conflict: a newer post of this reel exists for platform youtube"},
      {"uploading", 409u, "conflict: a newer post of this reel exists for platform youtube"},
      {"scheduled", 409u, "conflict: a newer post of this reel exists for platform youtube"},
      {"failed", 200u, ""},
      {"cancelled", 200u, ""},
      {"", 200u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("newer post: " + c.newer);
    const auto r = reel();
    std::int64_t old = 0;
    {
      PublishRows rows(agent.db_path());
      old = rows.add_post(r, "youtube", "failed");
      if (!c.newer.empty()) rows.add_post(r, "youtube", c.newer);
      rows.add_post(r, "twitter", "published");  // another platform counts for nothing
    }
    const std::int64_t rows_before = posts_of(r);
    const std::size_t uploads_before = fake.youtube_uploads().size();
    auto answer = agent.request("POST", "/api/social-posts/" + std::to_string(old) + "/retry");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(posts_of(r), rows_before) << "a retry adds no post";
    if (c.status == 409u) {
      EXPECT_EQ(error_text(answer), c.error);
      EXPECT_EQ(status_of(old), "failed");
      EXPECT_EQ(fake.youtube_uploads().size(), uploads_before) << "nothing was sent";
    } else {
      ASSERT_TRUE(settled(old)) << agent.log();
      EXPECT_EQ(status_of(old), "published") << error_of(old);
    }
  }
}

using RenderDuringUpload = PublishingAgentTest;

// The render is refused while the first chunk is held by the platform; the
// file at the reel's path is then replaced, as a finished render would, and
// the upload still sends the bytes it started with.
TEST_F(RenderDuringUpload, IsRefusedAndTheUploadSendsTheBytesItStartedWith) {
  struct Case {
    std::string platform;
    Step chunk;
  };
  const std::vector<Case> cases = {{"youtube", Step::youtube_chunk}, {"tiktok", Step::tiktok_chunk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const auto r = reel(12 * kMiB, 7);
    const std::string path = reel_file(r);
    const std::string original = file_sha256(path);
    auto gate = std::make_shared<FakeHold>();
    fake.hold(c.chunk, gate);
    const auto post = published_post(r, c.platform);
    ASSERT_TRUE(gate->wait_for_held(1)) << agent.log();

    auto render = agent.request("POST", "/api/social-reels/" + std::to_string(r) + "/render");
    EXPECT_EQ(render.status, 409u) << render.body;
    EXPECT_EQ(error_text(render), "conflict: the reel is being published");
    EXPECT_EQ(agent.text("SELECT render_status FROM social_reels WHERE id = " + std::to_string(r)), "done");

    // A new file takes the old one's place; the old one is gone from the path.
    fs::remove(path);
    write_video(path, 3 * kMiB, 99);
    gate->open();
    ASSERT_TRUE(settled(post)) << agent.log();
    EXPECT_EQ(status_of(post), "published") << error_of(post);
    const auto uploads = c.platform == "youtube" ? fake.youtube_uploads() : fake.tiktok_uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().received, 12 * kMiB);
    EXPECT_EQ(uploads.back().sha256, original);
    EXPECT_TRUE(uploads.back().complete);
    fake.hold(c.chunk, nullptr);
  }
  // With no post under way the render is not refused for publishing.
  const auto idle = reel();
  auto render = agent.request("POST", "/api/social-reels/" + std::to_string(idle) + "/render");
  EXPECT_NE(error_text(render), "conflict: the reel is being published") << render.body;
}

using HungPlatform = PublishingAgentTest;

TEST_F(HungPlatform, HoldsOnlyItsOwnUploadSlots) {
  auto gate = std::make_shared<FakeHold>();
  fake.hold(Step::youtube_chunk, gate);
  std::vector<std::int64_t> hung;
  for (int i = 0; i < 4; ++i) hung.push_back(published_post(reel(), "youtube"));
  ASSERT_TRUE(gate->wait_for_held(4)) << agent.log();

  const auto x_post = published_post(reel(), "twitter");
  ASSERT_TRUE(settled(x_post)) << agent.log();
  EXPECT_EQ(status_of(x_post), "published") << error_of(x_post);
  EXPECT_EQ(gate->held(), 4u) << "the YouTube uploads were still held while the X post went out";
  for (auto id : hung) EXPECT_EQ(status_of(id), "uploading");

  gate->open();
  for (auto id : hung) {
    ASSERT_TRUE(settled(id)) << agent.log();
    EXPECT_EQ(status_of(id), "published") << error_of(id);
  }
}

// Each fault leaves the platform holding (or having published) the post
// while the agent cannot tell; the retry asks first and ends with exactly
// one post on the platform.
using RetryAfterAnUnsureEnd = PublishingAgentTest;

TEST_F(RetryAfterAnUnsureEnd, AsksThePlatformFirstAndEndsWithOnePost) {
  const auto s = fake.settings();
  // TikTok: still processing at every poll of the first attempt (120) and
  // at the retry's first question, complete at its next poll.
  std::vector<std::string> processing(121, "PROCESSING_UPLOAD");
  processing.push_back("PUBLISH_COMPLETE");
  // Instagram the same: the container is ready at the retry's first poll.
  std::vector<std::string> container_processing(121, "IN_PROGRESS");
  container_processing.push_back("FINISHED");
  struct Case {
    std::string name;
    std::string platform;
    std::function<void(FakePlatforms&)> fault;
    std::string first_error;  // the failed attempt's error contains it
    Step creates;             // the request that makes the post: sent once over both attempts
    std::function<std::size_t(const FakePlatforms&)> made;
    Step asked;  // what the retry asks the platform first
    std::string post_id;
    std::string url;
  };
  const std::vector<Case> cases = {
      // Each X case has media and a post of its own, so that the lookup
      // can only find the post its own attempt made.
      {"X answered 201 with an unreadable body", "twitter",
       [](FakePlatforms& f) {
         f.script([](FakePlatforms::Script& sc) {
           sc.x_media_id = "1880000000000000011";
           sc.x_tweet_id = "1880000000000000111";
         });
         f.act_then_answer(Step::x_tweet, f.count(Step::x_tweet), FakeResponse::text(201, "<html>Created"));
       },
       "X may have published this post: the answer was lost", Step::x_tweet,
       [](const FakePlatforms& f) { return f.tweets().size(); }, Step::x_user_tweets, "1880000000000000111",
       fake.url() + "/i/web/status/1880000000000000111"},
      {"X tweeted and the answer was lost", "twitter",
       [](FakePlatforms& f) {
         f.script([](FakePlatforms::Script& sc) {
           sc.x_media_id = "1880000000000000012";
           sc.x_tweet_id = "1880000000000000112";
         });
         f.act_then_drop(Step::x_tweet, f.count(Step::x_tweet));
       },
       "X may have published this post: the answer was lost", Step::x_tweet,
       [](const FakePlatforms& f) { return f.tweets().size(); }, Step::x_user_tweets, "1880000000000000112",
       fake.url() + "/i/web/status/1880000000000000112"},
      {"YouTube's last chunk answered 200 without an id", "youtube",
       [](FakePlatforms& f) {
         f.act_then_answer(Step::youtube_chunk, f.count(Step::youtube_chunk),
                           FakeResponse::json(200, R"({"kind":"youtube#video"})"));
       },
       "upload completed but no video ID returned", Step::youtube_open,
       [](const FakePlatforms& f) {
         const auto uploads = f.youtube_uploads();
         return static_cast<std::size_t>(
             std::count_if(uploads.begin(), uploads.end(), [](const auto& u) { return u.complete; }));
       },
       Step::youtube_chunk, s.youtube_video_id, fake.url() + "/shorts/" + s.youtube_video_id},
      {"TikTok kept processing after every byte", "tiktok",
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.tiktok_statuses = processing; }); },
       "TikTok publish processing timed out", Step::tiktok_init,
       [](const FakePlatforms& f) {
         const auto uploads = f.tiktok_uploads();
         return static_cast<std::size_t>(
             std::count_if(uploads.begin(), uploads.end(), [](const auto& u) { return u.complete; }));
       },
       Step::tiktok_status, s.tiktok_publish_id, ""},
      {"Instagram published the container and the answer was lost", "instagram",
       [](FakePlatforms& f) { f.act_then_drop(Step::instagram_publish, f.count(Step::instagram_publish)); },
       "the platform may have acted: the answer was lost", Step::instagram_publish,
       [](const FakePlatforms& f) {
         const auto all = f.instagram_containers();
         return static_cast<std::size_t>(
             std::count_if(all.begin(), all.end(), [](const auto& c) { return c.published; }));
       },
       Step::instagram_media_list, s.instagram_media_id, fake.instagram_permalink()},
      {"Instagram kept processing the container", "instagram",
       [&](FakePlatforms& f) {
         f.script([&](FakePlatforms::Script& sc) { sc.instagram_statuses = container_processing; });
       },
       "Instagram container processing timed out", Step::instagram_container,
       [](const FakePlatforms& f) {
         const auto all = f.instagram_containers();
         return static_cast<std::size_t>(
             std::count_if(all.begin(), all.end(), [](const auto& c) { return c.uploaded; }));
       },
       Step::instagram_publish, s.instagram_media_id, fake.instagram_permalink()},
      {"Facebook finished the reel and the answer was lost", "facebook",
       [](FakePlatforms& f) { f.act_then_drop(Step::facebook_finish, f.count(Step::facebook_finish)); },
       "the platform may have acted: the answer was lost", Step::facebook_finish,
       [](const FakePlatforms& f) {
         const auto all = f.facebook_reels();
         return static_cast<std::size_t>(
             std::count_if(all.begin(), all.end(), [](const auto& r) { return r.finished; }));
       },
       Step::facebook_status, s.facebook_video_id, fake.url() + "/reel/" + s.facebook_video_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t created_before = fake.count(c.creates);
    const std::size_t made_before = c.made(fake);
    const std::size_t asked_before = fake.count(c.asked);
    c.fault(fake);

    const auto post = published_post(reel(), c.platform);
    ASSERT_TRUE(settled(post)) << agent.log();
    ASSERT_EQ(status_of(post), "failed");
    EXPECT_NE(error_of(post).find(c.first_error), std::string::npos) << error_of(post);
    EXPECT_EQ(c.made(fake), made_before + 1) << "the platform has the post";

    ASSERT_TRUE(retried_to_the_end(post));
    EXPECT_EQ(status_of(post), "published") << error_of(post);
    EXPECT_EQ(agent.text("SELECT platform_post_id FROM social_posts WHERE id = " + std::to_string(post)), c.post_id);
    EXPECT_EQ(agent.text("SELECT platform_url FROM social_posts WHERE id = " + std::to_string(post)), c.url);
    EXPECT_EQ(c.made(fake), made_before + 1) << "still one post on the platform";
    EXPECT_EQ(fake.count(c.creates), created_before + 1) << "nothing was made again";
    EXPECT_GT(fake.count(c.asked), asked_before) << "the retry asked the platform";
    default_statuses();
  }
}

// The agent is killed while X holds the post request; after the restart
// the post says X may have published it, and the retry finds the post.
TEST_F(RetryAfterAnUnsureEnd, AnXPostWhoseRunWasKilledMidRequestIsFoundNotPostedAgain) {
  const auto post = killed_during(Step::x_tweet, [&] { return published_post(boxed_reel(64 * 1024, 3), "twitter"); });
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(status_of(post), "failed");
  EXPECT_EQ(error_of(post), "X may have published this post: the answer was lost");
  ASSERT_EQ(fake.tweets().size(), 1u);

  ASSERT_TRUE(retried_to_the_end(post));
  EXPECT_EQ(status_of(post), "published") << error_of(post);
  EXPECT_EQ(agent.text("SELECT platform_post_id FROM social_posts WHERE id = " + std::to_string(post)),
            fake.settings().x_tweet_id);
  EXPECT_EQ(fake.tweets().size(), 1u) << "one post on X";
  EXPECT_EQ(fake.count(Step::x_tweet), 1u);
  EXPECT_EQ(fake.count(Step::x_init), 1u) << "nothing was uploaded again";
  EXPECT_EQ(fake.count(Step::x_user_tweets), 1u);
}

// The platform no longer holds what the failed attempt left (a session it
// forgot, a publish or a container that failed there): the retry asks,
// then makes the post afresh, once.
TEST_F(RetryAfterAnUnsureEnd, WhatThePlatformNoLongerHoldsIsMadeAfreshOnce) {
  // The first attempt's publish (container) processes through all 120
  // polls; at the retry's question it has failed, while a new one is done
  // at its first poll (the statuses are counted per publish).
  const std::vector<std::string> processing(120, "PROCESSING_UPLOAD");
  std::vector<std::string> tiktok_then(120, "PUBLISH_COMPLETE");
  tiktok_then.push_back("FAILED");
  const std::vector<std::string> container_processing(120, "IN_PROGRESS");
  std::vector<std::string> container_then(120, "FINISHED");
  container_then.push_back("ERROR");
  struct Case {
    std::string name;
    std::string platform;
    std::function<void(FakePlatforms&)> first;  // makes the first attempt fail with steps stored
    std::function<void(FakePlatforms&)> then;   // what the platform says of them at the retry
    Step creates;                               // sent once per attempt
  };
  const std::vector<Case> cases = {
      {"a YouTube session the service forgot", "youtube",
       [](FakePlatforms& f) {
         f.answer_nth(Step::youtube_chunk, f.count(Step::youtube_chunk), FakeResponse::text(503, "busy"));
       },
       [](FakePlatforms& f) {
         f.answer_nth(Step::youtube_chunk, f.count(Step::youtube_chunk),
                      FakeResponse::json(404, R"({"error":{"code":404,"message":"Not Found"}})"));
       },
       Step::youtube_open},
      {"a TikTok publish that failed at TikTok", "tiktok",
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.tiktok_statuses = processing; }); },
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.tiktok_statuses = tiktok_then; }); },
       Step::tiktok_init},
      {"an Instagram container that failed at Meta", "instagram",
       [&](FakePlatforms& f) {
         f.script([&](FakePlatforms::Script& sc) { sc.instagram_statuses = container_processing; });
       },
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.instagram_statuses = container_then; }); },
       Step::instagram_container},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t created_before = fake.count(c.creates);
    c.first(fake);
    const auto post = published_post(reel(), c.platform);
    ASSERT_TRUE(settled(post)) << agent.log();
    ASSERT_EQ(status_of(post), "failed");
    ASSERT_NE(agent.text("SELECT platform_steps FROM social_posts WHERE id = " + std::to_string(post)), std::nullopt);
    c.then(fake);

    ASSERT_TRUE(retried_to_the_end(post));
    EXPECT_EQ(status_of(post), "published") << error_of(post);
    EXPECT_EQ(fake.count(c.creates), created_before + 2) << "made afresh, once";
    default_statuses();
  }
  // Each made thing of the retries is whole: one complete session, one
  // complete TikTok upload, one published container.
  const auto youtube = fake.youtube_uploads();
  EXPECT_EQ(std::count_if(youtube.begin(), youtube.end(), [](const auto& u) { return u.complete; }), 1);
  const auto tiktok = fake.tiktok_uploads();
  ASSERT_EQ(tiktok.size(), 2u);
  EXPECT_EQ(tiktok.back().status_fetches, 1) << "the new publish was polled to its end";
  const auto containers = fake.instagram_containers();
  EXPECT_EQ(std::count_if(containers.begin(), containers.end(), [](const auto& x) { return x.published; }), 1);
}

// A question about the earlier step that the platform refuses for its login
// or its rate (401, 429, Meta's code 190 in a 400) says nothing about the
// step: the retry fails and keeps it, and the next retry takes the step up
// instead of making the post again.
TEST_F(RetryAfterAnUnsureEnd, ARefusedQuestionAboutTheEarlierStepKeepsIt) {
  const std::vector<std::string> processing(120, "PROCESSING_UPLOAD");
  const std::vector<std::string> container_processing(120, "IN_PROGRESS");
  struct Case {
    std::string name;
    std::string platform;
    std::function<void(FakePlatforms&)> first;  // the first attempt fails with its steps stored
    Step asks;                                  // the question about them
    FakeResponse refusal;
    Step creates;  // sent once in all
  };
  const std::vector<Case> cases = {
      {"TikTok: an expired login", "tiktok",
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.tiktok_statuses = processing; }); },
       Step::tiktok_status, FakeResponse::json(401, R"({"error":{"code":"access_token_invalid","message":"expired"}})"),
       Step::tiktok_init},
      {"TikTok: a rate limit", "tiktok",
       [&](FakePlatforms& f) { f.script([&](FakePlatforms::Script& sc) { sc.tiktok_statuses = processing; }); },
       Step::tiktok_status,
       FakeResponse::json(429, R"({"error":{"code":"rate_limit_exceeded","message":"slow down"}})"), Step::tiktok_init},
      {"Instagram: Meta's expired-login code", "instagram",
       [&](FakePlatforms& f) {
         f.script([&](FakePlatforms::Script& sc) { sc.instagram_statuses = container_processing; });
       },
       Step::instagram_status,
       FakeResponse::json(400, R"({"error":{"message":"Session has expired","type":"OAuthException","code":190}})"),
       Step::instagram_container},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t created_before = fake.count(c.creates);
    c.first(fake);
    const auto post = published_post(reel(), c.platform);
    ASSERT_TRUE(settled(post)) << agent.log();
    ASSERT_EQ(status_of(post), "failed");
    default_statuses();

    fake.answer_nth(c.asks, fake.count(c.asks), c.refusal);
    ASSERT_TRUE(retried_to_the_end(post));
    EXPECT_EQ(status_of(post), "failed");
    EXPECT_EQ(fake.count(c.creates), created_before + 1) << "nothing made again";
    ASSERT_NE(agent.text("SELECT platform_steps FROM social_posts WHERE id = " + std::to_string(post)), std::nullopt);

    ASSERT_TRUE(retried_to_the_end(post));
    EXPECT_EQ(status_of(post), "published") << error_of(post);
    EXPECT_EQ(fake.count(c.creates), created_before + 1) << "the earlier step taken up";
  }
}

// A lookup that X refuses fails the retry and keeps what the post knows:
// the next retry looks again and finds the post.
TEST_F(RetryAfterAnUnsureEnd, ARefusedLookupKeepsThePostForTheNextRetry) {
  fake.act_then_drop(Step::x_tweet, 0);
  const auto post = published_post(reel(), "twitter");
  ASSERT_TRUE(settled(post)) << agent.log();
  ASSERT_EQ(status_of(post), "failed");

  fake.answer_nth(Step::x_user_tweets, 0, FakeResponse::json(503, R"({"title":"Service Unavailable"})"));
  ASSERT_TRUE(retried_to_the_end(post));
  EXPECT_EQ(status_of(post), "failed");
  EXPECT_EQ(error_of(post), R"(X post lookup failed (503 Service Unavailable): {"title":"Service Unavailable"})");

  ASSERT_TRUE(retried_to_the_end(post));
  EXPECT_EQ(status_of(post), "published") << error_of(post);
  EXPECT_EQ(fake.tweets().size(), 1u);
  EXPECT_EQ(fake.count(Step::x_tweet), 1u);
  EXPECT_EQ(fake.count(Step::x_init), 1u);
}

// The post request's answer was lost before X made the post: the retry
// finds no post with the media and posts once.
TEST_F(RetryAfterAnUnsureEnd, AnXPostThatIsNotOnTheAccountIsPostedAgainOnce) {
  FakeResponse lost = FakeResponse::json(201, "{}");
  lost.drop = true;  // an answer of its own: the fake makes no post
  fake.answer_nth(Step::x_tweet, 0, lost);
  const auto post = published_post(reel(), "twitter");
  ASSERT_TRUE(settled(post)) << agent.log();
  ASSERT_EQ(status_of(post), "failed");
  EXPECT_EQ(error_of(post), "X may have published this post: the answer was lost");
  ASSERT_EQ(fake.tweets().size(), 0u);

  ASSERT_TRUE(retried_to_the_end(post));
  EXPECT_EQ(status_of(post), "published") << error_of(post);
  EXPECT_EQ(fake.count(Step::x_user_tweets), 1u) << "looked for first";
  EXPECT_EQ(fake.tweets().size(), 1u);
  EXPECT_EQ(fake.count(Step::x_tweet), 2u);
}

// A YouTube upload refused part-way goes on from the bytes the session
// holds when the retry finds the same file, and starts a new session for a
// file rendered again meanwhile.
TEST_F(RetryAfterAnUnsureEnd, AYoutubeRetryResumesTheSameFileAndStartsOverForANewOne) {
  struct Case {
    std::string name;
    std::size_t refused_chunk;  // of the first attempt, counted from 0
    bool rendered_again;
    std::size_t sessions;  // opened over both attempts
  };
  const std::vector<Case> cases = {{"same file, the first chunk held", 1, false, 1},
                                   {"same file, nothing held yet", 0, false, 1},
                                   {"rendered again", 1, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = reel(12 * kMiB, 11);
    const std::string path = reel_file(r);
    const std::size_t opened_before = fake.count(Step::youtube_open);
    const std::size_t uploads_before = fake.youtube_uploads().size();
    // A chunk is refused (and not taken).
    fake.answer_nth(Step::youtube_chunk, fake.count(Step::youtube_chunk) + c.refused_chunk,
                    FakeResponse::text(503, "busy"));
    const auto post = published_post(r, "youtube");
    ASSERT_TRUE(settled(post)) << agent.log();
    ASSERT_EQ(status_of(post), "failed");
    if (c.rendered_again) {
      fs::remove(path);
      write_video(path, 12 * kMiB, 12);
    }
    const std::string sha = file_sha256(path);

    ASSERT_TRUE(retried_to_the_end(post));
    EXPECT_EQ(status_of(post), "published") << error_of(post);
    EXPECT_EQ(fake.count(Step::youtube_open), opened_before + c.sessions);
    const auto uploads = fake.youtube_uploads();
    ASSERT_EQ(uploads.size(), uploads_before + c.sessions);
    const auto& last = uploads.back();
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.sha256, sha) << "the video is the file as it is now";
    if (!c.rendered_again) {
      // Taken once each: the first chunk before the refusal, the rest after.
      std::uint64_t sent = 0;
      for (const auto& chunk : last.chunks)
        if (chunk.status == 308 || chunk.status == 200) sent += chunk.length;
      EXPECT_EQ(sent, 12 * kMiB);
    }
  }
}

// The agent is killed while YouTube holds the answer of the first chunk
// (whose bytes it took); the retry asks the session what it holds and
// sends only the rest.
TEST_F(RetryAfterAnUnsureEnd, AYoutubeUploadCutByARestartResumesAtTheBytesTheSessionHolds) {
  const auto r = boxed_reel(12 * kMiB, 5);
  const std::string sha = file_sha256(reel_file(r));
  const auto post = killed_during(Step::youtube_chunk, [&] { return published_post(r, "youtube"); });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(status_of(post), "failed");
  EXPECT_EQ(error_of(post), "interrupted by restart");

  ASSERT_TRUE(retried_to_the_end(post));
  EXPECT_EQ(status_of(post), "published") << error_of(post);

  const auto uploads = fake.youtube_uploads();
  ASSERT_EQ(uploads.size(), 1u) << "one session";
  EXPECT_EQ(fake.count(Step::youtube_open), 1u);
  const auto& u = uploads.front();
  EXPECT_TRUE(u.complete);
  EXPECT_EQ(u.received, 12 * kMiB);
  EXPECT_EQ(u.sha256, sha) << "the assembled video is the file";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // (offset, length) of the chunks with bytes
  std::size_t queries = 0;
  for (const auto& chunk : u.chunks) {
    if (chunk.length == 0)
      ++queries;
    else
      sent.emplace_back(chunk.offset, chunk.length);
  }
  EXPECT_EQ(queries, 1u) << "the retry asked the session once";
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 5 * kMiB}, {5 * kMiB, 5 * kMiB}, {10 * kMiB, 2 * kMiB}};
  EXPECT_EQ(sent, expected) << "after the restart only the remaining bytes went";
}

}  // namespace
}  // namespace vantorel::test
