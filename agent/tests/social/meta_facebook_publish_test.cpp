// Publishing a reel to the connected Facebook Page against a fake Graph API
// and upload host: the three phases, the streamed bytes, the progress and
// the post's row, and every way the publication can fail.
#include <gtest/gtest.h>

#include <mutex>

#include "infra/redactor.hpp"
#include "social/facebook.hpp"
#include "social/meta.hpp"
#include "social/meta_rig.hpp"

namespace vantorel {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::MetaRig;
using test::ProgressSeen;

// Drives the Facebook reel publisher through a rig with scripted replies, then checks what it
// returned, the progress it reported, the post's database row, the requests the fake received and
// the captured log. A run needs a connected account with a page id, so the tests connect one
// before they expect a request. The scripted replies belong to a fake whose answers a test
// replaces before it publishes. One token is used throughout, so a search of messages and logs for
// it reveals a leak. The last test needs no rig and checks only how the description is built.
constexpr const char* kPageToken = "EAAPage-token-1a2b3c4d5e";

// A fake Page: start answers a video id, the upload takes the bytes, finish
// answers success; each answer can be replaced.
struct FacebookFake {
  // Both route handlers hold this while they copy an answer out. Set an answer before calling
  // publish, so that the whole run sees it.
  std::mutex m;
  // The id must stay in step with the upload route below, whose path ends in 9001. The upload_url
  // is not followed: the upload is expected at that route, not at "x".
  FakeResponse start = FakeResponse::json(200, R"({"video_id":"9001","upload_url":"x"})");
  FakeResponse upload = FakeResponse::json(200, R"({"success":true})");
  // post_id differs from the video id on purpose of the check below: the published result must
  // carry 9001, not 55.
  FakeResponse finish = FakeResponse::json(200, R"({"success":true,"post_id":"55"})");

  // The handlers capture this object, so it has to live until the publish call has returned.
  // Building another fake on the same rig registers the same paths again, and the failing-step
  // test needs the newest one to answer.
  explicit FacebookFake(MetaRig& rig) {
    // Start and finish share one path and differ only in the upload_phase form field; a value
    // other than "start" gets the finish answer.
    rig.meta.route("POST", "/v25.0/page-1/video_reels", [this](const FakeRequest& r) {
      std::lock_guard lk(m);
      return r.form()["upload_phase"] == "start" ? start : finish;
    });
    rig.meta.route("POST", "/video-upload/v25.0/9001", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      return upload;
    });
  }
};

TEST(FacebookPublish, StartUploadAndFinishPublishTheReelWithItsProgress) {
  MetaRig rig;
  FacebookFake fake(rig);
  rig.connect("facebook", std::string("page-1"), kPageToken);
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, which is 17 past a whole number of mebibytes, so a lost
  // tail would show in the size and byte checks.
  const auto path = rig.reel_file(3 * 1024 * 1024 + 17);
  test::LogCapture log;
  model::PlatformContent content;
  content.description = "Clutch save, chat lost it";
  content.hashtags = {"gaming", "#clips"};
  content.title = "not used";

  auto out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path, content);
  ASSERT_TRUE(out.result) << out.result.error().message;
  const std::string url = rig.meta.url() + "/reel/9001";
  EXPECT_EQ(out.result->post_id, "9001");
  EXPECT_EQ(out.result->url, url);

  // The whole sequence is compared, so an extra or reordered report fails too. 2 comes before the
  // start reply is known, 20 before the upload's and 80 before the finish's; only the last report
  // carries the URL.
  const std::vector<ProgressSeen> want{
      {"uploading", 2.0, {}}, {"uploading", 20.0, {}}, {"processing", 80.0, {}}, {"published", 100.0, url}};
  EXPECT_EQ(out.progress, want);
  const auto post = std::to_string(rig.last_post);
  EXPECT_EQ(rig.text("SELECT status FROM social_posts WHERE id = " + post), "published");
  EXPECT_EQ(rig.text("SELECT CAST(progress AS TEXT) FROM social_posts WHERE id = " + post), "100.0");
  EXPECT_EQ(rig.text("SELECT platform_url FROM social_posts WHERE id = " + post), url);
  // The time differs from run to run, so only its presence is checked.
  EXPECT_TRUE(rig.text("SELECT published_at FROM social_posts WHERE id = " + post));

  auto seen = rig.meta.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The expected proof is computed apart from the publisher, as an HMAC of the Page token keyed
  // with the app secret.
  const std::string proof = test::openssl_hmac_hex(rig.dir, test::kMetaSecret, kPageToken);
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  // Comparing the whole body fixes the field order as well. The token can be joined in as it
  // stands because it holds only letters, digits and hyphens, which form encoding leaves alone.
  EXPECT_EQ(seen[0].body, "upload_phase=start&access_token=" + std::string(kPageToken) + "&appsecret_proof=" + proof);

  const auto& up = seen[1];
  EXPECT_EQ(up.path, "/video-upload/v25.0/9001");
  // The upload authenticates by header alone: nothing goes in the query, and no proof is sent with
  // it.
  EXPECT_EQ(up.query, "");
  EXPECT_EQ(up.header("authorization"), "OAuth " + std::string(kPageToken));
  EXPECT_EQ(up.header("offset"), "0");
  EXPECT_EQ(up.header("file_size"), std::to_string(3 * 1024 * 1024 + 17));
  EXPECT_EQ(up.header("content-type"), "application/octet-stream");
  EXPECT_FALSE(up.header("appsecret_proof"));
  // The comparison sits inside EXPECT_TRUE so that a mismatch prints the short note instead of two
  // bodies of 3 MB.
  EXPECT_TRUE(up.body == test::read_file(path)) << "the uploaded bytes differ from the file";

  auto finish = seen[2].form();
  // If the description field were missing, find would return npos, substr would keep the whole
  // body and the comparison would fail.
  EXPECT_EQ(seen[2].body.substr(0, seen[2].body.find("&description=")), "upload_phase=finish&video_id=9001");
  // "gaming" gains a # while "#clips" keeps the one it has, and the title does not appear in the
  // text.
  EXPECT_EQ(finish["description"], "Clutch save, chat lost it #gaming #clips");
  EXPECT_EQ(finish["access_token"], kPageToken);
  EXPECT_EQ(finish["appsecret_proof"], proof);
  EXPECT_EQ(finish["video_state"], "PUBLISHED");
  EXPECT_TRUE(seen[2].body.ends_with("&appsecret_proof=" + proof + "&video_state=PUBLISHED")) << seen[2].body;

  for (const char* line : {"[facebook] START OK video_id=9001", "[facebook] UPLOAD OK video_id=9001",
                           "[facebook] publish complete reel_id=9001"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
  EXPECT_TRUE(log.contains("[facebook] uploading reel " + path + " (3145745 bytes) to page page-1")) << log.dump();
  EXPECT_FALSE(test::holds_any(log.dump(), {kPageToken, proof, test::kMetaSecret})) << log.dump();
}

// A finish reply that does not report success leaves the reel unpublished:
// the post fails with the reply's text (its tokens removed).
TEST(FacebookPublish, AFinishThatReportsNoSuccessFailsThePost) {
  MetaRig rig;
  FacebookFake fake(rig);
  rig.connect("facebook", std::string("page-1"), kPageToken);
  const auto path = rig.reel_file(4096);
  // These replies all arrive with status 200, so the status alone cannot mean success. The field
  // must be the boolean true: a missing field, a reply that is not an object and the string "true"
  // count as failure.
  const std::string replies[] = {R"({"success":false})",
                                 R"({})",
                                 R"([])",
                                 R"({"success":"true"})",
                                 R"({"error":{"message":"Video processing failed"}})",
                                 R"({"success":false,"access_token":"EAAPage-token-1a2b3c4d5e"})"};
  for (const auto& reply : replies) {
    fake.finish = FakeResponse::json(200, reply);
    auto out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path);
    ASSERT_FALSE(out.result) << reply;
    const auto& message = out.result.error().message;
    // The expected text goes through the same Redactor as a scrubbed message would, so the next
    // check looks for the raw token separately and would still catch a Redactor that let it
    // through.
    EXPECT_EQ(message, "Facebook Reels FINISH did not report success: " + Redactor{}.scrub(reply));
    EXPECT_FALSE(test::holds_any(message, {kPageToken})) << message;
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back(), (ProgressSeen{"processing", 80.0, {}}));
    // The row keeps the status of the last report; the failure reaches the caller through the
    // returned error.
    EXPECT_EQ(rig.text("SELECT status FROM social_posts WHERE id = " + std::to_string(rig.last_post)), "processing");
  }
}

// Each case spoils one reply and leaves the others successful, so the run stops at a known step.
TEST(FacebookPublish, EachFailingStepEndsThePublicationWithItsOwnText) {
  MetaRig rig;
  rig.connect("facebook", std::string("page-1"), kPageToken);
  const auto path = rig.reel_file(2048);
  struct Case {
    std::function<void(FacebookFake&)> script;
    std::string want;      // the start of the message
    std::size_t requests;  // 0: not counted (curl may send again on a closed keep-alive connection)
    // Progress reports made before the run stops: 1 when start fails, 2 when the upload fails, 3
    // when finish fails.
    std::size_t reports;
  };
  // A 200 reply can still fail, by not parsing or by giving video_id as a number where a string is
  // required. The 403 case echoes the token to show that error bodies are redacted.
  const Case cases[] = {
      {[](FacebookFake& f) { f.start = FakeResponse::json(400, R"({"error":{"message":"no"}})"); },
       R"(Facebook Reels START failed (400 Bad Request): {"error":{"message":"no"}})", 1, 1},
      {[](FacebookFake& f) { f.start = FakeResponse::text(200, "oops"); }, "START parse error: ", 1, 1},
      {[](FacebookFake& f) { f.start = FakeResponse::json(200, R"({"video_id":9001})"); },
       R"(no video_id in START response: {"video_id":9001})", 1, 1},
      {[](FacebookFake& f) { f.start = test::dropped_reply(); }, "Facebook Reels START failed: ", 0, 1},
      {[](FacebookFake& f) { f.upload = FakeResponse::text(500, "disk full"); },
       "Facebook Reels UPLOAD failed (500 Internal Server Error): disk full", 2, 2},
      {[](FacebookFake& f) { f.finish = FakeResponse::json(403, R"({"access_token":"EAAPage-token-1a2b3c4d5e"})"); },
       R"(Facebook Reels FINISH failed (403 Forbidden): {"access_token":"<redacted>"})", 3, 3},
      {[](FacebookFake& f) { f.finish = FakeResponse::text(200, "<html>"); }, "FINISH parse error: ", 3, 3},
  };
  for (const auto& c : cases) {
    // A new fake per case brings back the successful replies, so one case's script cannot carry
    // over into the next.
    FacebookFake fresh(rig);
    c.script(fresh);
    // The rig is shared by the cases, so the count has to start from zero for each.
    rig.meta.clear_requests();
    test::LogCapture log;
    auto out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path);
    ASSERT_FALSE(out.result) << c.want;
    const auto& message = out.result.error().message;
    EXPECT_TRUE(message.starts_with(c.want)) << message;
    // The parser's own wording in the middle is left open; only the prefix and the quoted body are
    // fixed.
    if (c.want.starts_with("START parse error")) {
      EXPECT_TRUE(message.ends_with(" body=oops")) << message;
    }
    if (c.requests > 0) {
      EXPECT_EQ(rig.meta.request_count(), c.requests) << message;
    }
    EXPECT_EQ(out.progress.size(), c.reports) << message;
    EXPECT_FALSE(test::holds_any(message + log.dump(), {kPageToken, test::kMetaSecret})) << message;
  }
}

// What is checked before the first request: the account, the file, the secret.
TEST(FacebookPublish, NoRequestIsMadeWithoutThePageTheFileOrTheSecret) {
  MetaRig rig;
  FacebookFake fake(rig);
  const auto path = rig.reel_file(1024);

  // Nothing is connected yet. An account without a page id, tried next, must give the same
  // message.
  auto out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Facebook page not connected");

  rig.connect("facebook", std::nullopt, kPageToken);
  out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Facebook page not connected");

  rig.connect("facebook", std::string("page-1"), kPageToken);
  const auto missing = (rig.dir / "gone.mp4").string();
  out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, missing);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "failed to read video file " + missing + ": No such file or directory");
  // On POSIX systems a directory can be opened for reading and fail only when read, so it is tried
  // apart from the missing file.
  out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, rig.dir.path().string());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "failed to read video file " + rig.dir.path().string() + ": Is a directory");

  // The secret is removed from both the rig and the environment. The page and the file are good
  // here, so the secret is the only thing left to stop the run.
  rig.app_secret.reset();
  test::ScopedUnsetEnv unset("META_APP_SECRET");
  out = rig.publish(social::publish_facebook_reel, "facebook", kPageToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "META_APP_SECRET environment variable not set");
  EXPECT_TRUE(out.progress.empty());
  // The requests are never cleared in this test, so zero covers all five attempts.
  EXPECT_EQ(rig.meta.request_count(), 0u);
}

TEST(FacebookPublish, TheDescriptionJoinsTextAndTagsWithinItsLimit) {
  auto content = [](std::optional<std::string> d, std::vector<std::string> tags) {
    model::PlatformContent c;
    c.description = std::move(d);
    c.hashtags = std::move(tags);
    return c;
  };
  // One character but two bytes in UTF-8, which shows whether the limit counts characters or
  // bytes.
  const std::string e_acute = "\xc3\xa9";
  // 63207 characters is one over the limit of 63206. The result keeps 63203 of them and adds
  // "...", which makes 63206 again.
  std::string long_text;
  for (int i = 0; i < 63207; ++i) long_text += e_acute;
  std::string cut;
  for (int i = 0; i < 63203; ++i) cut += e_acute;
  // Exactly at the limit, so it must come back whole and without dots.
  const std::string exact(63206, 'a');
  struct Case {
    model::PlatformContent content;
    std::string want;
  };
  // An absent or empty description adds no leading space before the tags, and an empty tag still
  // yields a bare "#".
  const Case cases[] = {
      {content("Hello", {"a", "#b"}), "Hello #a #b"},
      {content(std::nullopt, {"a", "#b"}), "#a #b"},
      {content("", {"a", "", "#b"}), "#a # #b"},
      {content("Just text", {}), "Just text"},
      {content(std::nullopt, {}), ""},
      {content(exact, {}), exact},
      {content(long_text, {}), cut + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(social::facebook_description(c.content), c.want);
}

}  // namespace
}  // namespace vantorel
