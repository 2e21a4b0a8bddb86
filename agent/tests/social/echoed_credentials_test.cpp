// Platforms that refuse a request by echoing what it carried ("Bad token:
// Bearer ...", a JSON error with the access_token and the request's own
// query and form): the publish task of every uploader and every step of an
// OAuth login against the fake platforms, with the refusal's text kept
// recognisable and no credential in the post's error, its events, the log
// or any row of the database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/redactor.hpp"
#include "social/accounts.hpp"
#include "social/credential_leaks.hpp"
#include "social/oauth.hpp"
#include "social/publish_task.hpp"
#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

using Step = FakePlatforms::Step;
using Echo = FakePlatforms::Echo;

// What one refused run left behind, gathered so that expect_no_secret can search all of it. The
// login test leaves events empty, and leaves error empty too when the account connects in spite of
// the refusal.
struct Seen {
  std::string error;                // the failure's text (the post's error, the callback's message)
  std::vector<std::string> events;  // the "error" of every social-post-progress event
  std::vector<std::string> lines;   // the log since the start
  std::string database;             // the whole database file
};

// `from` is a line count taken before the run, so earlier lines are skipped; with no new line the
// result is empty.
std::vector<std::string> lines_since(const LogCapture& log, std::size_t from) {
  std::vector<std::string> out;
  const auto lines = log.lines();
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].text);
  return out;
}

// EXPECT and not ASSERT, so that one leak does not hide another. Empty text passes, so a caller
// must check on its own that the failure's text was there.
void expect_no_secret(const Seen& seen, const std::vector<std::string>& secrets) {
  EXPECT_TRUE(shows_no_secret("the error", seen.error, secrets));
  for (const auto& e : seen.events) EXPECT_TRUE(shows_no_secret("an event", e, secrets));
  for (const auto& l : seen.lines) EXPECT_TRUE(shows_no_secret("the log", l, secrets));
  EXPECT_TRUE(shows_no_secret("the database", seen.database, secrets));
}

// The post's account as the OAuth callback would have stored it.
void store_account(UploaderRig& rig, const std::string& platform) {
  // The settings are read at this point, so tokens have to be scripted before this call for the
  // stored account to hold them.
  const auto s = rig.fake.settings();
  std::string token = s.google_access_token;
  std::optional<std::string> refresh, user_id;
  if (platform == "youtube") refresh = s.google_refresh_token;
  if (platform == "twitter") token = s.x_access_token;
  if (platform == "tiktok") token = s.tiktok_access_token;
  // The comma keeps both assignments under the one if; with a semicolon and no braces, user_id
  // would be set for every platform.
  if (platform == "facebook") token = s.meta_page_token, user_id = s.facebook_page_id;
  if (platform == "instagram") token = s.meta_user_token, user_id = s.instagram_user_id;
  auto c = rig.conn();
  // A failed ASSERT leaves only this helper: the calling test goes on, without a stored account.
  ASSERT_TRUE(social::store_social_account(c, *rig.state->secret_key, platform, std::string("streamer"), user_id, token,
                                           refresh, std::nullopt, std::string(social::account_scopes(platform))));
}

// One publish task of the rig's post to its end.
Seen publish(UploaderRig& rig, const std::string& platform) {
  // Taken before the run, so that lines_since returns this task's lines and not those of the rig's
  // set-up.
  const std::size_t from = rig.log.lines().size();
  // Subscribed before the task starts, so that its first events are received as well.
  auto rx = rig.state->event_bus.subscribe();
  social::PublishRun run{rig.post_id, platform, rig.video("reel.mp4", 2 * kMiB + 17), {}, std::nullopt};
  run.content.title = "Clutch";
  run.content.description = "What a round";
  rig.run([&]() -> awaitable<void> { co_await social::publish_social_post(rig.state, run); });
  Seen seen;
  // The task has ended by now, so the loop empties the queue and stops at the first read that
  // gives nothing.
  while (auto item = rx.try_recv()) {
    // An event sits in the first alternative; std::get<0> would throw on another one.
    if (item->index() != 0) continue;
    const SseEvent& e = *std::get<0>(*item);
    if (e.kind != SseKind::SocialPostProgress) continue;
    seen.events.push_back(e.data);
  }
  // A null error column becomes empty text, which then fails the callers' checks of the message.
  seen.error = rig.post_column("error").value_or("");
  seen.lines = lines_since(rig.log, from);
  // Dumped after the run, so that it holds what the task wrote.
  seen.database = database_dump(rig.state->db_path);
  return seen;
}

// Takes the listed steps of five platforms through both forms of echo. The fake refuses one step,
// so the steps before it must succeed, and the prefix proves which one failed: the x_append row
// gets past INIT and ends with "Twitter APPEND failed chunk 0 (".
TEST(EchoedCredentials, APostRefusedWithItsOwnTokenStoresAndSaysNoneOfIt) {
  struct Case {
    std::string platform;
    Step step;
    std::string prefix;  // how the post's error begins
  };
  const std::vector<Case> cases = {
      {"youtube", Step::youtube_open, "upload initiation failed ("},
      {"youtube", Step::youtube_chunk, "chunk upload failed at offset 0 ("},
      {"twitter", Step::x_init, "Twitter INIT failed ("},
      {"twitter", Step::x_append, "Twitter APPEND failed chunk 0 ("},
      {"twitter", Step::x_finalize, "Twitter FINALIZE failed ("},
      {"twitter", Step::x_tweet, "Twitter tweet creation failed ("},
      {"tiktok", Step::tiktok_init, "TikTok INIT failed ("},
      {"tiktok", Step::tiktok_status, "TikTok STATUS failed ("},
      {"facebook", Step::facebook_start, "Facebook Reels START failed ("},
      {"facebook", Step::facebook_upload, "Facebook Reels UPLOAD failed ("},
      {"facebook", Step::facebook_finish, "Facebook Reels FINISH failed ("},
      {"instagram", Step::instagram_container, "Instagram container creation failed ("},
      {"instagram", Step::instagram_upload, "Instagram video upload failed ("},
      {"instagram", Step::instagram_status, "Instagram status poll failed ("},
      {"instagram", Step::instagram_publish, "Instagram publish failed ("},
  };
  for (const auto& c : cases) {
    for (Echo how : {Echo::bearer_text, Echo::json_error}) {
      SCOPED_TRACE(c.platform + " " + c.prefix + (how == Echo::bearer_text ? " text" : " JSON"));
      // A new rig for each pair keeps the log, the database and the echo of one case out of the
      // next.
      UploaderRig rig(c.platform);
      // Scripted before store_account, which copies the tokens out of the settings; the other way
      // round, the account would hold tokens that the fake no longer uses.
      script_encodable_tokens(rig.fake);
      store_account(rig, c.platform);
      rig.fake.echo(c.step, how);
      const Seen seen = publish(rig, c.platform);
      EXPECT_EQ(rig.post_column("status"), "failed");
      EXPECT_TRUE(seen.error.starts_with(c.prefix)) << seen.error;
      // The refusal is still there to read, its credentials gone.
      EXPECT_NE(seen.error.find(how == Echo::bearer_text ? "Bad token: " : "Invalid token "), std::string::npos)
          << seen.error;
      // The mark proves that something was cut out. Without this check, a refusal that quoted no
      // credential at all would pass the search below.
      EXPECT_NE(seen.error.find(kRedactedMark), std::string::npos) << seen.error;
      // An ASSERT, because back() on an empty list is undefined.
      ASSERT_FALSE(seen.events.empty());
      // The last event must carry the very text stored in the post's row, so both readers see the
      // same cleaned message.
      EXPECT_EQ(nlohmann::json::parse(seen.events.back())["error"], seen.error);
      expect_no_secret(seen, platform_secrets(rig.fake));
    }
  }
}

// Here the token endpoint refuses. The post gets a fixed sentence with nothing of the reply in it,
// so the cleaned quote has to be looked for in the log.
TEST(EchoedCredentials, ARefreshRefusedWithItsOwnTokensLogsNoneOfThem) {
  for (Echo how : {Echo::bearer_text, Echo::json_error}) {
    UploaderRig rig("youtube");
    store_account(rig, "youtube");
    rig.fake.echo(Step::google_token, how);
    const Seen seen = publish(rig, "youtube");
    // The platform refused the stored login: the post fails before any upload.
    EXPECT_EQ(rig.post_column("status"), "failed");
    EXPECT_EQ(seen.error, "YouTube refused the stored login: connect the account again");
    EXPECT_EQ(rig.fake.count(Step::youtube_open), 0u);
    std::vector<std::string> warnings;
    for (const auto& l : seen.lines)
      if (l.starts_with("[publish] YouTube token refresh refused")) warnings.push_back(l);
    // Exactly one warning is expected, and the ASSERT also guards the index below.
    ASSERT_EQ(warnings.size(), 1u) << rig.log.dump();
    EXPECT_NE(warnings[0].find(kRedactedMark), std::string::npos) << warnings[0];
    expect_no_secret(seen, platform_secrets(rig.fake));
  }
}

// The state of an authorize address.
std::string state_of(const std::string& url) {
  // Skips the seven characters of "&state=" and stops at the next "&" or the end. In
  // "u?a=1&state=abc&b=2", at is 5 and end is 15, so 15 - 5 - 7 = 3 characters from 12 on give
  // "abc". An address without a state gives empty text, which the caller's lookup then reports.
  const auto at = url.find("&state=");
  if (at == std::string::npos) return {};
  const auto end = url.find('&', at + 7);
  return url.substr(at + 7, end == std::string::npos ? end : end - at - 7);
}

// A login has two halves: the start returns an address and leaves a pending entry, the callback
// trades the code. The refused step falls in the second half, so the first must succeed. Where
// connects is true the refusal ends up in a warning and the account is stored; in the other rows
// the callback fails and stores nothing.
TEST(EchoedCredentials, ALoginRefusedWithItsOwnSecretsSaysNoneOfThem) {
  struct Case {
    std::string platform;
    Step step;
    std::string text;  // how the failure's text begins (the callback's error, or a warning line)
    bool connects;     // a failed user lookup is a warning, and the account is stored
  };
  const std::vector<Case> cases = {
      {"youtube", Step::google_token, "token exchange failed (", false},
      {"twitter", Step::x_token, "Twitter token exchange failed (", false},
      {"twitter", Step::x_me, "[twitter] failed to fetch username: Twitter users/me failed (", true},
      {"tiktok", Step::tiktok_token, "TikTok token exchange failed (", false},
      {"tiktok", Step::tiktok_user, "[tiktok] failed to fetch user info: TikTok user info failed (", true},
      {"facebook", Step::meta_token, "Facebook token exchange failed (", false},
      {"facebook", Step::meta_long_lived, "Facebook long-lived token exchange failed (", false},
      {"facebook", Step::meta_pages, "failed to fetch Facebook page info: Facebook pages request failed (", false},
      {"instagram", Step::meta_token, "Instagram token exchange failed (", false},
      {"instagram", Step::meta_long_lived, "Instagram long-lived token exchange failed (", false},
      {"instagram", Step::meta_pages, "failed to fetch Instagram account info: Instagram pages request failed (",
       false},
      {"instagram", Step::meta_page_instagram,
       "failed to fetch Instagram account info: Instagram business account request failed (", false},
      {"instagram", Step::instagram_user, "failed to fetch Instagram account info: Instagram username request failed (",
       false},
  };
  // A code with bytes that the form and the query encode.
  const std::string code = "4/0AcodeZ+x/y=9";
  for (const auto& c : cases) {
    for (Echo how : {Echo::bearer_text, Echo::json_error}) {
      SCOPED_TRACE(c.platform + " " + c.text + (how == Echo::bearer_text ? " text" : " JSON"));
      UploaderRig rig(c.platform);
      script_encodable_tokens(rig.fake);
      rig.fake.echo(c.step, how);
      // Counted before the first half, so that the log lines of both halves are searched.
      const std::size_t from = rig.log.lines().size();

      // A failure to begin with, so that a coroutine which never assigns its result cannot pass as
      // a success.
      Result<std::string> url = fail("not run");
      rig.run([&]() -> awaitable<void> { url = co_await social::start_social_oauth(*rig.state, c.platform); });
      ASSERT_TRUE(url) << url.error().message;
      const std::string oauth_state = state_of(*url);
      const auto pending = rig.state->oauth_pending.get();
      // The state is the key of the pending entry. This is checked first because at() throws on a
      // missing key.
      ASSERT_EQ(pending.count(oauth_state), 1u) << *url;
      // The verifier belongs to this one login, so the fake's settings do not have it; it is read
      // before the callback runs and added to the secrets at the end.
      const std::string verifier = pending.at(oauth_state).pkce_verifier;

      model::OAuthCallbackQuery query;
      query.code = code;
      query.state = oauth_state;
      Result<std::optional<std::string>> done = fail("not run");
      rig.run([&]() -> awaitable<void> {
        done = co_await social::handle_social_oauth_callback(*rig.state, c.platform, query);
      });

      Seen seen;
      seen.lines = lines_since(rig.log, from);
      seen.database = database_dump(rig.state->db_path);
      std::string quoted;
      if (c.connects) {
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(**done, "unknown");
        // Keeps the last matching line. With no match quoted stays empty, and the prefix check
        // below fails.
        for (const auto& l : seen.lines)
          if (l.starts_with(c.text)) quoted = l;
      } else {
        ASSERT_FALSE(done);
        seen.error = done.error().message;
        quoted = seen.error;
        // A refused login must leave no account row, whichever of its steps was refused.
        EXPECT_EQ(rig.text("SELECT CAST(COUNT(*) AS TEXT) FROM social_accounts"), "0");
      }
      EXPECT_TRUE(quoted.starts_with(c.text)) << quoted << "\n" << rig.log.dump();
      EXPECT_NE(quoted.find(kRedactedMark), std::string::npos) << quoted;
      expect_no_secret(seen, platform_secrets(rig.fake, {code, verifier}));
    }
  }
}

}  // namespace
}  // namespace vantorel::test
