// Facebook and Instagram through the agent binary: the Page and the
// Instagram Business account connected by the direct OAuth flow against the
// fake Graph API, a reel rendered by the agent published to both at once,
// the replies that must not be taken at their word, and the platform texts
// the language model writes for a reel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "e2e/publishing_rig.hpp"
#include "fakes/model_server.hpp"
#include "fakes/streamer_media.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Step = FakePlatforms::Step;

struct MetaProgress {
  std::string status;
  double progress = 0;
  bool operator==(const MetaProgress&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MetaProgress& p) {
  return os << "(" << p.status << ", " << p.progress << ")";
}

// The progress events of one post, in the order they arrived.
std::vector<MetaProgress> meta_progress_of(const EventStreamReader& events, std::int64_t post) {
  std::vector<MetaProgress> out;
  for (const auto& f : events.frames())
    if (f.event == "social-post-progress" && f.data["post_id"] == post)
      out.push_back({f.data["status"].get<std::string>(), f.data["progress"].get<double>()});
  return out;
}

// The account row the agent stored for `platform` (null when there is none).
json meta_account_row(PublishingAgent& p, const std::string& platform) {
  auto row = p.agent.text(
      "SELECT json_object('username', username, 'platform_user_id', platform_user_id, 'scopes', scopes, "
      "'has_refresh', refresh_token_enc IS NOT NULL) FROM social_accounts WHERE platform = '" +
      platform + "'");
  return row ? json::parse(*row) : json();
}

std::int64_t meta_publish_one(PublishingAgent& p, std::int64_t reel, const std::string& body) {
  auto answer = p.agent.request("POST", "/api/social-reels/" + std::to_string(reel) + "/publish", body);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  std::vector<std::int64_t> ids = json::parse(answer.body).value("post_ids", std::vector<std::int64_t>{});
  EXPECT_EQ(ids.size(), 1u) << answer.body;
  return ids.empty() ? 0 : ids[0];
}

TEST(MetaPublishing, APageAndAnInstagramAccountConnectAndAReelGoesToBothAtOnce) {
  PublishingAgent p;
  const auto s = p.fake.settings();
  p.add_clip(streamer_recording(streamer_media_table()[0]), 4);
  ASSERT_TRUE(p.agent.start());
  EventStreamReader events(p.agent.port, p.agent.token);
  ASSERT_EQ(events.status, 200u);

  // With the app secret set, the dialog returns to the agent's own callback.
  for (const char* platform : {"facebook", "instagram"}) {
    p.connect(platform);
    const std::string callback = "http%3A%2F%2Flocalhost%3A" + std::to_string(p.agent.port) +
                                 "%2Fapi%2Fsocial-accounts%2Fcallback%2F" + platform;
    EXPECT_TRUE(p.last_auth_url.starts_with(p.fake.url() + "/v25.0/dialog/oauth?client_id=" + s.meta_app_id +
                                            "&redirect_uri=" + callback + "&"))
        << p.last_auth_url;
  }
  // Each exchange named the app, the code, the same callback and a verifier;
  // only Instagram's names the grant.
  const auto exchanges = p.fake.requests(Step::meta_token);
  ASSERT_EQ(exchanges.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string platform = i == 0 ? "facebook" : "instagram";
    EXPECT_EQ(exchanges[i].query_param("code"), "fake-code-" + platform);
    EXPECT_EQ(exchanges[i].query_param("redirect_uri"),
              "http://localhost:" + std::to_string(p.agent.port) + "/api/social-accounts/callback/" + platform);
    EXPECT_EQ(exchanges[i].query_param("code_verifier").value_or("").size(), 58u) << platform;
  }
  EXPECT_FALSE(exchanges[0].query_param("grant_type"));
  EXPECT_EQ(exchanges[1].query_param("grant_type"), "authorization_code");

  // Facebook stores the Page, Instagram the business account of that Page.
  EXPECT_EQ(meta_account_row(p, "facebook"),
            (json{{"username", s.facebook_page_name},
                  {"platform_user_id", s.facebook_page_id},
                  {"scopes", "pages_manage_posts,pages_read_engagement,pages_show_list"},
                  {"has_refresh", 0}}));
  EXPECT_EQ(meta_account_row(p, "instagram"),
            (json{{"username", s.instagram_username},
                  {"platform_user_id", s.instagram_user_id},
                  {"scopes", "instagram_basic,instagram_content_publish,pages_show_list,pages_read_engagement"},
                  {"has_refresh", 0}}));
  auto accounts = p.agent.get_json("/api/social-accounts");
  ASSERT_EQ(accounts.size(), 2u) << accounts.dump();
  for (const auto& a : accounts) EXPECT_EQ(a.size(), 7u) << "no token leaves the agent: " << a.dump();

  auto [reel, file] = p.rendered_reel();
  ASSERT_FALSE(file.empty());
  const std::string digest = sha256_of_file(file);
  const auto size = fs::file_size(file);

  auto answer = p.agent.request("POST", "/api/social-reels/" + std::to_string(reel) + "/publish", R"({"platforms": {
    "facebook": {"description": "What a finish", "hashtags": ["gaming", "#fps"]},
    "instagram": {"description": "Big win", "hashtags": ["clutch"]}}})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  std::vector<std::int64_t> ids = json::parse(answer.body)["post_ids"];
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(p.settled(ids)) << p.agent.log();

  std::map<std::string, std::int64_t> post_of;
  for (auto id : ids)
    post_of[p.agent.text("SELECT platform FROM social_posts WHERE id = " + std::to_string(id)).value_or("")] = id;
  ASSERT_EQ(post_of.size(), 2u);
  const json facebook = p.post(post_of["facebook"]);
  const json instagram = p.post(post_of["instagram"]);
  for (const auto& row : {facebook, instagram}) {
    EXPECT_EQ(row["status"], "published") << row.dump() << p.agent.log();
    EXPECT_EQ(row["progress"], 100.0);
    EXPECT_TRUE(row["error"].is_null()) << row.dump();
    EXPECT_TRUE(row["published_at"].is_string());
  }
  EXPECT_EQ(facebook["platform_post_id"], s.facebook_video_id);
  EXPECT_EQ(facebook["platform_url"], p.fake.url() + "/reel/" + s.facebook_video_id);
  EXPECT_EQ(instagram["platform_post_id"], s.instagram_media_id);
  EXPECT_EQ(instagram["platform_url"], p.fake.instagram_permalink());

  // The rendered file arrived whole at both, with the composed texts.
  auto reels = p.fake.facebook_reels();
  ASSERT_EQ(reels.size(), 1u);
  EXPECT_EQ(reels[0].declared_size, size);
  EXPECT_EQ(reels[0].received, size);
  EXPECT_EQ(reels[0].sha256, digest);
  EXPECT_EQ(reels[0].description, "What a finish #gaming #fps");
  EXPECT_EQ(reels[0].video_state, "PUBLISHED");
  EXPECT_TRUE(reels[0].finished);
  auto containers = p.fake.instagram_containers();
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0].received, size);
  EXPECT_EQ(containers[0].sha256, digest);
  EXPECT_EQ(containers[0].caption, "Big win\n\n#clutch");
  EXPECT_EQ(containers[0].status_polls, 2);
  EXPECT_TRUE(containers[0].published);
  EXPECT_EQ(p.fake.count(Step::instagram_permalink), 1u);

  // Every report reached the event stream in order, the final state last.
  for (const auto& [platform, id] : post_of)
    ASSERT_TRUE(events.wait_for("social-post-progress", [&](const json& d) {
      return d["post_id"] == id && d["status"] == "published";
    })) << platform;
  events.read_for(300ms);
  using P = MetaProgress;
  EXPECT_EQ(meta_progress_of(events, post_of["facebook"]), (std::vector<P>{{"uploading", 0},
                                                                           {"uploading", 2},
                                                                           {"uploading", 20},
                                                                           {"processing", 80},
                                                                           {"published", 100},
                                                                           {"published", 100}}));
  EXPECT_EQ(meta_progress_of(events, post_of["instagram"]), (std::vector<P>{{"uploading", 0},
                                                                            {"uploading", 2},
                                                                            {"uploading", 10},
                                                                            {"processing", 60},
                                                                            {"processing", 60},
                                                                            {"processing", 60.25},
                                                                            {"publishing", 92},
                                                                            {"published", 100},
                                                                            {"published", 100}}));
  for (const auto& f : events.frames()) {
    if (f.event != "social-post-progress" || f.data["status"] != "published") continue;
    const json& expected = f.data["post_id"] == post_of["facebook"] ? facebook : instagram;
    EXPECT_EQ(f.data["platform_url"], expected["platform_url"]) << f.data.dump();
  }

  // No token, proof or app secret in the agent's log.
  const std::string log = p.agent.log();
  for (const auto& secret : {s.meta_user_token, s.meta_page_token, s.meta_app_secret,
                             p.fake.meta_proof(s.meta_user_token), p.fake.meta_proof(s.meta_page_token)})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret";
}

// An Instagram login whose account lookup fails at any of its three
// requests fails the connection: the page says so, nothing is stored.
TEST(MetaPublishing, AnInstagramLoginWhoseLookupFailsConnectsNothing) {
  PublishingAgent p;
  ASSERT_TRUE(p.agent.start());
  const auto s = p.fake.settings();
  struct Case {
    Step step;
    std::size_t nth;  // that step's request number in this test
    FakeResponse reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Step::meta_pages, 0, FakeResponse::json(500, R"({"error":{"message":"Service temporarily unavailable"}})"),
       "Instagram pages request failed (500 Internal Server Error)"},
      {Step::meta_page_instagram, 0, FakeResponse::json(200, R"({"id":")" + s.facebook_page_id + R"("})"),
       "No Instagram Business account linked to page " + s.facebook_page_id},
      {Step::instagram_user, 0, FakeResponse::json(400, R"({"error":{"message":"Unsupported get request."}})"),
       "Instagram username request failed (400 Bad Request)"},
  };
  for (const auto& c : cases) p.fake.answer_nth(c.step, c.nth, c.reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto page = p.log_in("instagram");
    EXPECT_EQ(page.status, 400u) << page.body;
    EXPECT_NE(page.body.find("oauth_error"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("failed to fetch Instagram account info: " + c.message), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("Connected successfully"), std::string::npos);
    for (const auto& secret : {s.meta_user_token, s.meta_page_token, s.meta_app_secret})
      EXPECT_EQ(page.body.find(secret), std::string::npos) << "the page holds a secret";
    EXPECT_EQ(p.agent.scalar("SELECT COUNT(*) FROM social_accounts"), 0) << p.agent.log();
  }
  // The next login, answered in full, connects the account.
  p.connect("instagram");
  EXPECT_EQ(meta_account_row(p, "instagram").value("platform_user_id", ""), s.instagram_user_id);
}

// Replies that must not be taken at their word: a Facebook finish that does
// not report success, and an Instagram publication whose address cannot be
// read after media_publish took it.
TEST(MetaPublishing, APublicationEndsAsTheReelStandsOnThePlatform) {
  PublishingAgent p;
  const auto s = p.fake.settings();
  p.add_clip(streamer_recording(streamer_media_table()[0]), 2);
  ASSERT_TRUE(p.agent.start());
  p.connect("facebook");
  p.connect("instagram");
  auto [reel, file] = p.rendered_reel();
  ASSERT_FALSE(file.empty());

  // A finish reply that is JSON but not a success fails the post with the
  // reply's text, the token it echoes taken out.
  p.fake.answer_nth(Step::facebook_finish, 0,
                    FakeResponse::json(200, R"({"success":false,"access_token":")" + s.meta_page_token +
                                                R"(","video_id":")" + s.facebook_video_id + R"("})"));
  const auto fb = meta_publish_one(p, reel, R"({"platforms": {"facebook": {"description": "x", "hashtags": []}}})");
  ASSERT_TRUE(p.settled({fb})) << p.agent.log();
  const json failed = p.post(fb);
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  const std::string error = failed["error"].is_string() ? failed["error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with("Facebook Reels FINISH did not report success: ")) << error;
  EXPECT_NE(error.find(R"("success":false)"), std::string::npos) << error;
  EXPECT_EQ(error.find(s.meta_page_token), std::string::npos) << error;
  EXPECT_TRUE(failed["platform_url"].is_null()) << failed.dump();

  // media_publish took the reel, but its address cannot be read: the post is
  // published under the reel page address, and a retry is refused, so the
  // reel is not posted twice.
  struct Case {
    const char* what;
    Step step;
    FakeResponse reply;
    std::string media_id;
  };
  const std::vector<Case> cases = {
      {"the permalink lookup fails", Step::instagram_permalink,
       FakeResponse::json(500, R"({"error":{"message":"An unknown error has occurred.","code":1}})"),
       s.instagram_media_id},
      {"the media_publish reply is not JSON", Step::instagram_publish, FakeResponse::text(200, "<html>ok</html>"),
       s.instagram_container_id},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    p.fake.answer_nth(c.step, i, c.reply);
    const auto before = p.fake.count(Step::instagram_publish);
    const auto ig = meta_publish_one(p, reel, R"({"platforms": {"instagram": {"hashtags": ["gg"]}}})");
    ASSERT_TRUE(p.settled({ig})) << p.agent.log();
    const json row = p.post(ig);
    EXPECT_EQ(row["status"], "published") << row.dump() << p.agent.log();
    EXPECT_EQ(row["platform_post_id"], c.media_id);
    EXPECT_EQ(row["platform_url"], p.fake.url() + "/reel/" + c.media_id + "/");
    auto retry = p.agent.request("POST", "/api/social-posts/" + std::to_string(ig) + "/retry");
    EXPECT_EQ(retry.status, 400u) << retry.body;
    EXPECT_NE(retry.body.find("post is not in failed status (current: published)"), std::string::npos) << retry.body;
    EXPECT_EQ(p.fake.count(Step::instagram_publish), before + 1) << "media_publish is called once";
    EXPECT_EQ(p.post(ig)["status"], "published");
  }
  // The token the finish reply echoed is not logged either.
  const std::string log = p.agent.log();
  for (const auto& secret : {s.meta_user_token, s.meta_page_token, s.meta_app_secret})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret";
}

constexpr const char* kMetaContentSentence = "You are a social media content writer for gaming streamers.";

// The platform texts of a reel, written by the model the agent is pointed
// at, stored on the reel and answered from there until asked afresh.
TEST(MetaPublishing, GeneratedTextsAreStoredOnTheReelAndAnsweredFromThere) {
  FakeModelServer models;
  models.answer(kMetaContentSentence,
                "```json\n{\"facebook\": {\"description\": \"What a finish #gg\"},\n"
                " \"instagram\": {\"description\": \"Big win #clutch\"}}\n```");
  RunningAgent agent;
  const std::string key = "sk-meta-e2e-own-key";
  // A key from the environment goes only to the address the environment names.
  agent.env["VANTOREL_AI_API_KEY"] = key;
  agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  ASSERT_TRUE(agent.set_config("ai_model", "gpt-test"));
  ASSERT_TRUE(agent.set_config("channel_name", "FakeStreamer"));
  std::int64_t reel = 0;
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status, ai_title) "
        "VALUES ('rec.mkv', 'clip.mp4', 12.0, 57.7, 'manual', 'approved', 'Clutch round')"));
    ASSERT_TRUE(conn->execute("INSERT INTO social_reels (clip_id) VALUES (?1)", conn->last_insert_rowid()));
    reel = conn->last_insert_rowid();
  }
  ASSERT_TRUE(agent.start());
  const std::string route = "/api/social-reels/" + std::to_string(reel) + "/generate-content";
  const json first = {
      {"facebook",
       {{"title", nullptr}, {"description", "What a finish #gg"}, {"text", nullptr}, {"hashtags", json::array()}}},
      {"instagram",
       {{"title", nullptr}, {"description", "Big win #clutch"}, {"text", nullptr}, {"hashtags", json::array()}}}};
  auto stored = [&] {
    auto text = agent.text("SELECT generated_content_json FROM social_reels WHERE id = " + std::to_string(reel));
    return text ? json::parse(*text) : json();
  };

  auto made = agent.request("POST", route, R"({"platforms": ["facebook", "instagram"]})");
  ASSERT_EQ(made.status, 200u) << made.body << agent.log();
  EXPECT_EQ(json::parse(made.body), first);
  EXPECT_EQ(stored(), first);
  auto asked = models.requests_to_chat();
  ASSERT_EQ(asked.size(), 1u);
  const std::string user = FakeModelServer::user_text(asked[0]);
  for (const char* line :
       {"Generate social media content for these platforms: facebook, instagram", "- Title: Clutch round",
        "- Streamer: FakeStreamer", "- Game: Unknown Game", "- Duration: 46s"})
    EXPECT_NE(user.find(line), std::string::npos) << line << "\n" << user;

  // The model would now answer otherwise; the stored texts answer without it.
  models.answer(kMetaContentSentence, R"({"facebook": {"description": "Second take"}})");
  auto cached = agent.request("POST", route, R"({"platforms": ["tiktok"]})");
  ASSERT_EQ(cached.status, 200u) << cached.body;
  EXPECT_EQ(json::parse(cached.body), first);
  EXPECT_EQ(models.requests_to_chat().size(), 1u) << "the cache answered";

  auto forced = agent.request("POST", route, R"({"platforms": ["facebook"], "force": true})");
  ASSERT_EQ(forced.status, 200u) << forced.body;
  const json second = {
      {"facebook",
       {{"title", nullptr}, {"description", "Second take"}, {"text", nullptr}, {"hashtags", json::array()}}}};
  EXPECT_EQ(json::parse(forced.body), second);
  EXPECT_EQ(stored(), second);
  EXPECT_EQ(models.requests_to_chat().size(), 2u);

  EXPECT_EQ(agent.log().find(key), std::string::npos) << "the log holds the model key";
}

}  // namespace
}  // namespace vantorel::test
