// Publishing a reel to the connected Instagram account against a fake Graph
// API: the container, the streamed upload to its address, the status polls,
// media_publish and the permalink, and what each failure leaves.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "social/instagram.hpp"
#include "social/meta.hpp"
#include "social/meta_rig.hpp"

namespace vantorel {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::MetaRig;
using test::ProgressSeen;

// A fixed, distinctive token, so that a leak into a log or an error message can be found by plain
// text search.
constexpr const char* kUserToken = "EAAUser-token-9z8y7x6w";

// A fake Instagram account "1784": the container "c-31", its upload address
// on the fake's own upload host, a scripted list of container statuses (the
// last one repeats), media_publish and the permalink.
struct InstagramFake {
  // Guards the scripted answers, which the route handlers read and `script_statuses` replaces.
  std::mutex m;
  FakeResponse container;
  FakeResponse upload = FakeResponse::json(200, R"({"success":true})");
  std::deque<FakeResponse> statuses{FakeResponse::json(200, R"({"status_code":"IN_PROGRESS","id":"c-31"})"),
                                    FakeResponse::json(200, R"({"status_code":"FINISHED","id":"c-31"})")};
  FakeResponse publish = FakeResponse::json(200, R"({"id":"m-77"})");
  FakeResponse permalink = FakeResponse::json(200, R"({"permalink":"https://ig.example/reel/Cx1/","id":"m-77"})");

  // The container answer is built from the rig's own address because the publisher refuses an
  // upload address on a foreign host. The handlers keep `this`, so the fake must be alive whenever
  // a publish runs; each table case therefore builds its own fake, registering the same routes,
  // before it publishes.
  explicit InstagramFake(MetaRig& rig)
      : container(
            FakeResponse::json(200, R"({"id":"c-31","uri":")" + rig.meta.url() + R"(/ig-api-upload/v25.0/c-31"})")) {
    rig.meta.route("POST", "/v25.0/1784/media", [this](const FakeRequest&) { return locked(container); });
    rig.meta.route("PUT", "/ig-api-upload/v25.0/c-31", [this](const FakeRequest&) { return locked(upload); });
    // One handler serves both ids, since the permalink is asked for under "c-31" when
    // media_publish gave no usable id. The `fields` parameter tells the two requests apart, and a
    // permalink request uses up no status.
    auto status_or_link = [this](const FakeRequest& r) {
      std::lock_guard lk(m);
      if (r.query_param("fields") == "permalink") return permalink;
      FakeResponse next = statuses.front();
      // The last status stays in the list, so `front()` remains valid and a single IN_PROGRESS can
      // answer all 120 polls.
      if (statuses.size() > 1) statuses.pop_front();
      return next;
    };
    rig.meta.route("GET", "/v25.0/c-31", status_or_link);
    rig.meta.route("GET", "/v25.0/m-77", status_or_link);
    rig.meta.route("POST", "/v25.0/1784/media_publish", [this](const FakeRequest&) { return locked(publish); });
  }
  // The copy for the return value is made while the lock is still held.
  FakeResponse locked(const FakeResponse& r) {
    std::lock_guard lk(m);
    return r;
  }
  // The list must hold at least one answer, because the status handler reads `front()` without
  // checking.
  void script_statuses(std::vector<FakeResponse> list) {
    std::lock_guard lk(m);
    statuses.assign(list.begin(), list.end());
  }
};

// `code` is pasted into the JSON unescaped, so it has to be a plain word such as FINISHED.
FakeResponse status_reply(const std::string& code) {
  return FakeResponse::json(200, R"({"status_code":")" + code + R"("})");
}

// The progress expected up to the publish step: 2, 10 and 60 percent, then one entry for each
// status that was read. Poll n reports 60 + 30n/120, so two polls give 60 and 60.25, and the first
// poll repeats the 60 already reported. The final "published" entry is left to the caller, which
// knows the URL.
std::vector<ProgressSeen> progress_with_polls(int polls, bool to_the_end) {
  std::vector<ProgressSeen> want{{"uploading", 2.0, {}}, {"uploading", 10.0, {}}, {"processing", 60.0, {}}};
  for (int n = 0; n < polls; ++n) want.push_back({"processing", 60.0 + 30.0 * n / 120, {}});
  if (to_the_end) want.push_back({"publishing", 92.0, {}});
  return want;
}

TEST(InstagramPublish, ContainerUploadPollsAndPublishPostTheReel) {
  MetaRig rig;
  InstagramFake fake(rig);
  rig.connect("instagram", std::string("1784"), kUserToken);
  // 2,097,157 bytes: the odd 5 at the end make an upload that sends only whole blocks differ from
  // the file below.
  const auto path = rig.reel_file(2 * 1024 * 1024 + 5);
  test::LogCapture log;
  model::PlatformContent content;
  content.description = "Clutch & save";
  // One tag without and one with its own "#", which must both end up with exactly one; the "&" in
  // the description must be percent-encoded in the query.
  content.hashtags = {"gaming", "#clips"};

  auto out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path, content);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->post_id, "m-77");
  EXPECT_EQ(out.result->url, "https://ig.example/reel/Cx1/");
  // The fake's default statuses are IN_PROGRESS and then FINISHED, hence two polls.
  auto want = progress_with_polls(2, true);
  want.push_back({"published", 100.0, "https://ig.example/reel/Cx1/"});
  EXPECT_EQ(out.progress, want);
  const auto post = std::to_string(rig.last_post);
  EXPECT_EQ(rig.text("SELECT status FROM social_posts WHERE id = " + post), "published");
  EXPECT_EQ(rig.text("SELECT platform_url FROM social_posts WHERE id = " + post), "https://ig.example/reel/Cx1/");

  // The proof is worked out here from the secret and the token, not copied from a request, so a
  // wrong key or message in the publisher shows up as a different target.
  const std::string proof = test::openssl_hmac_hex(rig.dir, test::kMetaSecret, kUserToken);
  const std::string auth = "access_token=" + std::string(kUserToken) + "&appsecret_proof=" + proof;
  auto seen = rig.meta.requests();
  // Container, upload, two polls, media_publish and permalink, in that order; the indexes below
  // rely on it, so the count has to stop the test when it is off.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  // The whole target is compared, which fixes the parameter order and the encoding too: a space is
  // %20, a line break %0A and "#" %23.
  EXPECT_EQ(seen[0].target,
            "/v25.0/1784/"
            "media?media_type=REELS&upload_type=resumable&caption=Clutch%20%26%20save%0A%0A%23gaming%20%23clips&" +
                auth);
  EXPECT_EQ(seen[0].query_param("caption"), "Clutch & save\n\n#gaming #clips");
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/ig-api-upload/v25.0/c-31");
  // The upload carries the token in a header, while the other requests carry it with the proof in
  // the query.
  EXPECT_EQ(seen[1].header("authorization"), "OAuth " + std::string(kUserToken));
  EXPECT_EQ(seen[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[1].header("file_offset"), "0");
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two megabytes
  // of bytes.
  EXPECT_TRUE(seen[1].body == test::read_file(path)) << "the uploaded bytes differ from the file";

  EXPECT_EQ(seen[2].target, "/v25.0/c-31?fields=status_code&" + auth);
  EXPECT_EQ(seen[3].target, "/v25.0/c-31?fields=status_code&" + auth);
  EXPECT_EQ(seen[4].target, "/v25.0/1784/media_publish?creation_id=c-31&" + auth);
  EXPECT_EQ(seen[5].target, "/v25.0/m-77?fields=permalink&" + auth);

  // Polls are numbered from 0 in the log, so FINISHED on the second request is poll 1.
  for (const char* line :
       {"[instagram] container created id=c-31", "[instagram] video bytes uploaded for container=c-31",
        "[instagram] STATUS poll 0 status=IN_PROGRESS", "[instagram] STATUS poll 1 status=FINISHED",
        "[instagram] publish complete media_id=m-77"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
  // The proof is looked for as well, as it is derived from the secret and travels in the same
  // query as the token.
  EXPECT_FALSE(test::holds_any(log.dump(), {kUserToken, proof, test::kMetaSecret})) << log.dump();
}

TEST(InstagramPublish, TheStatusPollsEndInReadinessFailureOrTimeOut) {
  MetaRig rig;
  rig.connect("instagram", std::string("1784"), kUserToken);
  const auto path = rig.reel_file(1000);
  struct Case {
    std::vector<FakeResponse> statuses;
    std::string error;  // empty: published
    // Polls that reported progress, not requests sent: an answer that fails or does not parse
    // reports none, so such a case has 0.
    int polls;
  };
  // One answer is enough, since the fake repeats its last one until the publisher gives up.
  std::vector<FakeResponse> stuck(1, status_reply("IN_PROGRESS"));
  // An ERROR status still counts as a poll, because its progress is reported before the failure;
  // the failure text takes the reply's "status" field, or "unknown error" without one.
  const Case cases[] = {
      {{status_reply("PUBLISHED")}, "", 1},
      {{FakeResponse::json(200, R"({"id":"c-31"})"), status_reply("FINISHED")}, "", 2},  // "unknown" goes on
      {{status_reply("IN_PROGRESS"), FakeResponse::json(200, R"({"status_code":"ERROR","status":"Error: 2207026"})")},
       "Instagram container processing failed: Error: 2207026",
       2},
      {{status_reply("ERROR")}, "Instagram container processing failed: unknown error", 1},
      {{FakeResponse::json(502, R"({"error":"gw"})")},
       R"(Instagram status poll failed (502 Bad Gateway): {"error":"gw"})",
       0},
      {{FakeResponse::text(200, "nope")}, "parse status response: ", 0},
      {stuck, "Instagram container processing timed out", 120},
  };
  for (const auto& c : cases) {
    InstagramFake fake(rig);
    fake.script_statuses(c.statuses);
    // The rig is shared by the cases, so the request counts below need a fresh start each time.
    rig.meta.clear_requests();
    test::LogCapture log;
    auto out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
    const bool published = c.error.empty();
    ASSERT_EQ(bool(out.result), published) << (out.result ? out.result->post_id : out.result.error().message);
    if (!published) {
      // Only the start is compared, because a parse failure goes on with the parser's own words.
      EXPECT_TRUE(out.result.error().message.starts_with(c.error)) << out.result.error().message;
    }
    auto want = progress_with_polls(c.polls, published);
    if (published) want.push_back({"published", 100.0, "https://ig.example/reel/Cx1/"});
    EXPECT_EQ(out.progress, want) << c.error;
    EXPECT_EQ(rig.meta.requests_to("/v25.0/1784/media_publish").size(), published ? 1u : 0u);
    // With 0 polls reported, one request was still sent: the one whose answer ended the publish.
    const std::size_t polls_sent = c.polls == 0 ? 1 : static_cast<std::size_t>(c.polls);
    EXPECT_EQ(rig.meta.requests_to("/v25.0/c-31").size(), polls_sent) << c.error;
    if (c.polls == 120) {
      EXPECT_EQ(log.count_at("warn", "[instagram] STATUS poll timed out after 120 attempts"), 1u) << log.dump();
      // The last poll is number 119, so progress ends at 89.75 and never reaches 90.
      EXPECT_EQ(out.progress.back(), (ProgressSeen{"processing", 60.0 + 30.0 * 119 / 120, {}}));
    }
  }
}

// Once media_publish answered 2xx the reel is online: an odd reply or a
// failed permalink request still publishes the post, so a retry cannot post
// the reel a second time.
TEST(InstagramPublish, AfterASuccessfulMediaPublishThePostIsPublished) {
  MetaRig rig;
  rig.connect("instagram", std::string("1784"), kUserToken);
  const auto path = rig.reel_file(1000);
  // Without a permalink the URL is made from this address and the media id, for example
  // ".../reel/m-77/".
  const std::string reel_page = rig.meta.url() + "/reel/";
  struct Case {
    FakeResponse publish;
    FakeResponse permalink;
    std::string media_id;
    std::string url;
  };
  // A reply without a string "id" falls back to the container id: the number 77 is not accepted,
  // so "c-31" is used for both the post and the permalink request.
  const Case cases[] = {
      {FakeResponse::text(200, "not json"), FakeResponse::json(200, R"({"permalink":"https://ig.example/p/1/"})"),
       "c-31", "https://ig.example/p/1/"},
      {FakeResponse::json(200, R"({})"), FakeResponse::json(200, R"({"id":"c-31"})"), "c-31", reel_page + "c-31/"},
      {FakeResponse::json(200, R"({"id":77})"), FakeResponse::text(200, "<html>"), "c-31", reel_page + "c-31/"},
      {FakeResponse::json(200, R"({"id":"m-77"})"), FakeResponse::json(400, R"({"permalink":"https://ig.example/x/"})"),
       "m-77", "https://ig.example/x/"},  // the status is not looked at
      {FakeResponse::json(200, R"({"id":"m-77"})"), FakeResponse::json(500, R"({"error":"down"})"), "m-77",
       reel_page + "m-77/"},
      {FakeResponse::json(200, R"({"id":"m-77"})"), test::dropped_reply(), "m-77", reel_page + "m-77/"},
  };
  for (const auto& c : cases) {
    InstagramFake fake(rig);
    fake.publish = c.publish;
    fake.permalink = c.permalink;
    rig.meta.clear_requests();
    auto out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.result->post_id, c.media_id);
    EXPECT_EQ(out.result->url, c.url);
    EXPECT_EQ(out.progress.back(), (ProgressSeen{"published", 100.0, c.url}));
    auto links = rig.meta.requests_to("/v25.0/" + c.media_id);
    ASSERT_FALSE(links.empty());
    // For "c-31" the list also holds the status polls on the same path, so only the last request
    // is the permalink one.
    EXPECT_EQ(links.back().query_param("fields"), "permalink");
    EXPECT_EQ(rig.text("SELECT status FROM social_posts WHERE id = " + std::to_string(rig.last_post)), "published");
  }
}

TEST(InstagramPublish, EachFailingStepBeforeThePostEndsWithItsOwnText) {
  MetaRig rig;
  rig.connect("instagram", std::string("1784"), kUserToken);
  const auto path = rig.reel_file(1000);
  struct Case {
    // Changes one answer of a fresh fake, so every other step succeeds and no change carries over
    // to the next case.
    std::function<void(InstagramFake&, MetaRig&)> script;
    std::string want;
    std::size_t requests;  // 0: not counted (curl may send again on a closed keep-alive connection)
  };
  // The counts show where the publish stopped: 1 after the container, 2 after the upload, and 5 at
  // media_publish, which follows the container, the upload and two polls.
  const Case cases[] = {
      {[](InstagramFake& f, MetaRig&) { f.container = FakeResponse::json(400, R"({"error":{"code":100}})"); },
       R"(Instagram container creation failed (400 Bad Request): {"error":{"code":100}})", 1},
      {[](InstagramFake& f, MetaRig&) { f.container = FakeResponse::text(200, "?"); }, "parse container response: ", 1},
      {[](InstagramFake& f, MetaRig&) { f.container = FakeResponse::json(200, R"({"uri":"x"})"); },
       R"(no container id in response: {"uri":"x"})", 1},
      {[](InstagramFake& f, MetaRig&) { f.container = FakeResponse::json(200, R"({"id":"c-31"})"); },
       R"(no upload uri in response: {"id":"c-31"})", 1},
      // The token travels with the bytes: never to a host other than Meta's upload host.
      {[](InstagramFake& f, MetaRig&) {
         f.container = FakeResponse::json(200, R"({"id":"c-31","uri":"http://127.0.0.2:9/steal"})");
       },
       "upload uri is not on Meta's upload host: ", 1},
      {[](InstagramFake& f, MetaRig&) { f.upload = FakeResponse::text(413, "too big"); },
       "Instagram video upload failed (413 Payload Too Large): too big", 2},
      {[](InstagramFake& f, MetaRig&) { f.upload = test::dropped_reply(); }, "Instagram video upload failed: ", 0},
      {[](InstagramFake& f, MetaRig&) {
         // The reply quotes the token back, and the error text that includes the reply must show
         // "<redacted>" in its place.
         f.publish = FakeResponse::json(400, R"({"access_token":"EAAUser-token-9z8y7x6w"})");
       },
       R"(Instagram publish failed (400 Bad Request): {"access_token":"<redacted>"})", 5},
  };
  for (const auto& c : cases) {
    InstagramFake fake(rig);
    c.script(fake, rig);
    rig.meta.clear_requests();
    test::LogCapture log;
    auto out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
    ASSERT_FALSE(out.result) << c.want;
    const auto& message = out.result.error().message;
    EXPECT_TRUE(message.starts_with(c.want)) << message;
    if (c.requests > 0) {
      EXPECT_EQ(rig.meta.request_count(), c.requests) << message;
    }
    // A failed publish must not leave the post marked as published, whatever other status it has.
    EXPECT_NE(rig.text("SELECT status FROM social_posts WHERE id = " + std::to_string(rig.last_post)), "published");
    EXPECT_FALSE(test::holds_any(message + log.dump(), {kUserToken, test::kMetaSecret})) << message;
  }
}

TEST(InstagramPublish, NoRequestIsMadeWithoutTheAccountTheFileOrTheSecret) {
  MetaRig rig;
  // The routes are in place, so a request sent by mistake would be answered and counted at the
  // end.
  InstagramFake fake(rig);
  const auto path = rig.reel_file(100);
  auto out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Instagram account not connected — no IG user ID");
  // A connected account without a user id gets the same answer as no account at all.
  rig.connect("instagram", std::nullopt, kUserToken);
  out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Instagram account not connected — no IG user ID");

  rig.connect("instagram", std::string("1784"), kUserToken);
  const auto missing = (rig.dir / "gone.mp4").string();
  out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, missing);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "failed to read video file " + missing + ": No such file or directory");

  // The secret is taken away from the rig and the variable is set but empty, which is reported as
  // not set.
  rig.app_secret.reset();
  test::ScopedEnv empty("META_APP_SECRET", "");
  out = rig.publish(social::publish_instagram_reel, "instagram", kUserToken, path);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "META_APP_SECRET environment variable not set");
  EXPECT_TRUE(out.progress.empty());
  // The requests are never cleared in this test, so this covers all four attempts.
  EXPECT_EQ(rig.meta.request_count(), 0u);
}

TEST(InstagramPublish, TheCaptionKeepsThirtyTagsAndTwentyTwoHundredCharacters) {
  auto content = [](std::optional<std::string> d, std::vector<std::string> tags) {
    model::PlatformContent c;
    c.description = std::move(d);
    c.hashtags = std::move(tags);
    return c;
  };
  std::vector<std::string> many;
  std::string thirty;
  // Builds 31 tags but the expected text of only the first 30, "#t1 #t2 ... #t30", so the last tag
  // must be dropped.
  for (int i = 1; i <= 31; ++i) {
    many.push_back("t" + std::to_string(i));
    if (i <= 30) thirty += (i > 1 ? " #t" : "#t") + std::to_string(i);
  }
  // One character of three bytes in UTF-8, so that counting bytes instead of characters, or
  // cutting inside a character, gives another result.
  const std::string snow = "\xe2\x9d\x84";
  std::string long_text, cut;
  for (int i = 0; i < 2201; ++i) long_text += snow;
  // 2197 characters plus "..." make exactly 2200; the 2201 of the input are one too many.
  for (int i = 0; i < 2197; ++i) cut += snow;
  // Exactly at the limit, so it must come back whole and without the dots.
  const std::string exact(2200, 'a');
  struct Case {
    model::PlatformContent content;
    std::string want;
  };
  // An empty tag still yields a lone "#", and the blank line between text and tags appears only
  // when both are there.
  const Case cases[] = {
      {content("Hi", {"a", "#b", ""}), "Hi\n\n#a #b #"},
      {content("", {"a"}), "#a"},
      {content(std::nullopt, many), thirty},
      {content("Only words", {}), "Only words"},
      {content(exact, {}), exact},
      {content(long_text, {}), cut + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(social::instagram_caption(c.content), c.want);
}

}  // namespace
}  // namespace vantorel
