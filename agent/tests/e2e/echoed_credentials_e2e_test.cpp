// Platforms that echo the credentials they were sent, through the agent
// binary with its relay link up: posts to all five platforms refused with
// their own tokens, a YouTube upload address off the upload host, and
// logins refused with their own client secrets and codes. Afterwards no
// credential is in the agent's log, on its event stream, in any row of its
// database, in the posts it answers (locally and through the relay) or in
// anything it sent the relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "e2e/publishing_rig.hpp"
#include "fakes/fake_relay.hpp"
#include "infra/redactor.hpp"
#include "social/credential_leaks.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Step = FakePlatforms::Step;
using Echo = FakePlatforms::Echo;

const char* kFivePlatforms = R"({"platforms": {
  "youtube": {"title": "Clutch", "hashtags": []}, "twitter": {"text": "Clutch!", "hashtags": []},
  "tiktok": {"description": "Clutch", "hashtags": []}, "facebook": {"description": "Clutch", "hashtags": []},
  "instagram": {"description": "Clutch", "hashtags": []}}})";

TEST(EchoedCredentialsAgent, NoEchoedCredentialReachesTheLogEventsRowsOrRelay) {
  FakeRelay relay;
  PublishingAgent p;
  script_encodable_tokens(p.fake);
  for (const auto& [k, v] : relay.agent_env()) p.agent.env[k] = v;
  FakeHttpServer listener;  // where an upload address off the upload host points

  ASSERT_TRUE(make_clip(p.agent.dir / "clip.mp4", 1));
  p.add_clip(p.agent.dir / "clip.mp4", 1);
  const fs::path reels = fs::path(p.agent.env.at("VANTOREL_DATA_DIR")) / "reels";
  fs::create_directories(reels);
  const fs::path reel_file = reels / "reel_1_20261217_180000.mp4";
  fs::copy_file(p.agent.dir / "clip.mp4", reel_file);
  {
    auto conn = db::Db::open(p.agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO social_reels (clip_id, render_status, output_path) VALUES (?1, 'done', ?2)",
                              p.clip, reel_file.string()));
  }
  ASSERT_TRUE(p.agent.start());
  auto link = relay.accept(30s);
  ASSERT_TRUE(link) << p.agent.log();
  EventStreamReader events(p.agent.port, p.agent.token);
  ASSERT_EQ(events.status, 200u);
  for (const char* platform : {"youtube", "twitter", "tiktok", "facebook", "instagram"}) p.connect(platform);

  // Every platform refuses the post, quoting the token it was sent (the
  // YouTube refresh before the upload too).
  p.fake.echo(Step::google_token, Echo::json_error);
  p.fake.echo(Step::youtube_open, Echo::bearer_text);
  p.fake.echo(Step::x_init, Echo::bearer_text);
  p.fake.echo(Step::tiktok_init, Echo::json_error);
  p.fake.echo(Step::facebook_start, Echo::json_error);
  p.fake.echo(Step::instagram_container, Echo::bearer_text);
  auto answer = p.agent.request("POST", "/api/social-reels/1/publish", kFivePlatforms);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  std::vector<std::int64_t> ids = json::parse(answer.body)["post_ids"];
  ASSERT_EQ(ids.size(), 5u);
  ASSERT_TRUE(p.settled(ids)) << p.agent.log();
  for (auto id : ids) {
    const json row = p.post(id);
    EXPECT_EQ(row["status"], "failed") << row.dump();
    EXPECT_NE(row["error"].get<std::string>().find(kRedactedMark), std::string::npos) << row.dump();
  }

  // An upload address on another port of this machine: no chunk, no token.
  p.fake.answer(
      Step::youtube_open,
      FakeResponse{
          200, "", {{"Location", listener.url() + "/upload/youtube/v3/videos?uploadType=resumable&upload_id=1"}}});
  answer = p.agent.request("POST", "/api/social-reels/1/publish", R"({"platforms": {"youtube": {"hashtags": []}}})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const std::int64_t located = json::parse(answer.body)["post_ids"][0];
  ASSERT_TRUE(p.settled({located})) << p.agent.log();
  EXPECT_EQ(p.post(located)["error"], "upload address is not on YouTube's upload host");
  EXPECT_EQ(listener.request_count(), 0u);

  // Logins refused with their own client secret, code and verifier.
  p.fake.echo(Step::x_token, Echo::json_error);
  p.fake.echo(Step::tiktok_token, Echo::bearer_text);
  p.fake.echo(Step::meta_token, Echo::json_error);
  std::vector<std::string> pages;
  for (const char* platform : {"youtube", "twitter", "tiktok", "instagram"}) {
    auto page = p.log_in(platform);
    EXPECT_NE(page.body.find("oauth_error"), std::string::npos) << platform << ": " << page.body;
    pages.push_back(page.body);
  }

  // The posts as the agent answers them, here and through the relay.
  const auto posts = p.agent.request("GET", "/api/social-reels/1/posts");
  ASSERT_EQ(posts.status, 200u);
  link->request("posts", "/api/social-reels/1/posts");
  const auto relayed_posts = link->wait_answer("posts");
  ASSERT_TRUE(relayed_posts);
  EXPECT_NE(relayed_posts->dump().find(kRedactedMark), std::string::npos) << relayed_posts->dump();

  // Everything the relay got: the last post's final event comes after the others.
  const auto last_failed = [&](const json& j) {
    if (j.value("type", "") != "sse" || j.value("event", "") != "social-post-progress") return false;
    const json d = json::parse(j["data"].get<std::string>());
    return d["post_id"] == located && d["status"] == "failed";
  };
  const bool seen_last =
      link->skipped().end() != std::find_if(link->skipped().begin(), link->skipped().end(),
                                            [&](const json& j) { return j.is_object() && last_failed(j); });
  if (!seen_last) {
    ASSERT_TRUE(link->wait_json(last_failed)) << p.agent.log();
  }
  std::vector<std::string> to_relay;
  for (const auto& j : link->skipped()) to_relay.push_back(j.is_string() ? j.get<std::string>() : j.dump());
  to_relay.push_back(link->last_raw());
  while (auto m = link->recv(300ms)) to_relay.push_back(m->data);
  bool relayed_a_refusal = false;
  for (const auto& m : to_relay) relayed_a_refusal |= m.find(kRedactedMark) != std::string::npos;
  EXPECT_TRUE(relayed_a_refusal) << "the relay's mirror carries the failed posts";

  ASSERT_TRUE(events.wait_for("social-post-progress",
                              [&](const json& d) { return d["post_id"] == located && d["status"] == "failed"; }));
  events.read_for(300ms);

  const auto secrets = platform_secrets(p.fake, {"fake-code-youtube", "fake-code-twitter", "fake-code-tiktok",
                                                 "fake-code-facebook", "fake-code-instagram"});
  EXPECT_TRUE(shows_no_secret("the log", p.agent.log(), secrets));
  for (const auto& f : events.frames()) EXPECT_TRUE(shows_no_secret("the event stream", f.data.dump(), secrets));
  EXPECT_TRUE(shows_no_secret("the database", database_dump(p.agent.db_path()), secrets));
  EXPECT_TRUE(shows_no_secret("GET posts", posts.body, secrets));
  EXPECT_TRUE(shows_no_secret("GET posts through the relay", relayed_posts->dump(), secrets));
  for (const auto& m : to_relay) EXPECT_TRUE(shows_no_secret("a relay message", m, secrets));
  for (const auto& page : pages) EXPECT_TRUE(shows_no_secret("a callback page", page, secrets));
}

}  // namespace
}  // namespace vantorel::test
