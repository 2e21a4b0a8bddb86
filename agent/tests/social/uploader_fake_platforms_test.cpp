// The fake platforms' own endpoints beyond the uploads (tokens, accounts,
// thumbnails) and the settings that point an agent at it, as the OAuth and
// end-to-end tests will meet them: over real HTTP with the agent's client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "infra/endpoints.hpp"
#include "infra/http_client.hpp"
#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

using Step = FakePlatforms::Step;

// Takes the input three bytes at a time, packs them into one 24-bit number and writes it as four
// digits of six bits each, highest first. For user "a" and secret "b" the bytes of "a:b" are 0x61
// 0x3A 0x62, which split into 24, 19, 41 and 34 and give "Basic YTpi".
std::string basic_credentials(const std::string& user, const std::string& secret) {
  // "Basic " + base64(user:secret), for the short ASCII credentials here.
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + secret;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps a char above 0x7F from turning negative and setting bits outside its own
    // byte. Bytes past the end of the input stay zero in v.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    // A last group of two bytes ends in one '=' and one of a single byte in two, so the length is
    // a multiple of four: "a:" alone gives "YTo=".
    out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
  }
  return "Basic " + out;
}

// Sends each row of the table as a real request and checks the status and one member of the JSON
// answer. The refused rows stand beside accepted ones and differ in a credential: a refresh with
// an unknown token is 400 invalid_grant, while the same refresh with a wrong client secret is 401
// invalid_client.
TEST(FakePlatforms, TokenAndAccountEndpointsCheckWhatTheyAreSent) {
  UploaderRig rig("youtube");
  // Credentials and expected values both come from the fake's own settings, so changing a setting
  // there needs no change in the table.
  const auto s = rig.fake.settings();
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    http::Headers headers;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    // Written as a JSON pointer: "/data/user/display_name" goes down through data and user to the
    // name.
    std::string pointer;  // a member of the answer
    std::string value;
  };
  const std::vector<Case> cases = {
      {"google code exchange",
       "POST",
       "/token",
       {},
       {{"grant_type", "authorization_code"},
        {"client_id", s.google_client_id},
        {"client_secret", s.google_client_secret},
        {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/youtube"},
        {"code", "4/fake-code"},
        {"code_verifier", "verifier"}},
       200,
       "/refresh_token",
       s.google_refresh_token},
      {"google refresh",
       "POST",
       "/token",
       {},
       {{"client_id", s.google_client_id},
        {"client_secret", s.google_client_secret},
        {"refresh_token", s.google_refresh_token},
        {"grant_type", "refresh_token"}},
       200,
       "/access_token",
       s.google_refreshed_access_token},
      {"google refresh of an unknown token",
       "POST",
       "/token",
       {},
       {{"client_id", s.google_client_id},
        {"client_secret", s.google_client_secret},
        {"refresh_token", "1//other"},
        {"grant_type", "refresh_token"}},
       400,
       "/error",
       "invalid_grant"},
      {"google with a wrong secret",
       "POST",
       "/token",
       {},
       {{"client_id", s.google_client_id},
        {"client_secret", "guess"},
        {"refresh_token", s.google_refresh_token},
        {"grant_type", "refresh_token"}},
       401,
       "/error",
       "invalid_client"},
      {"x code exchange",
       "POST",
       "/2/oauth2/token",
       {{"Authorization", basic_credentials(s.x_client_id, s.x_client_secret)}},
       {{"grant_type", "authorization_code"},
        {"client_id", s.x_client_id},
        {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/twitter"},
        {"code", "x-code"},
        {"code_verifier", "verifier"}},
       200,
       "/access_token",
       s.x_access_token},
      {"x without the client's basic credentials",
       "POST",
       "/2/oauth2/token",
       {},
       {{"grant_type", "authorization_code"},
        {"client_id", s.x_client_id},
        {"redirect_uri", "http://localhost/cb"},
        {"code", "x-code"},
        {"code_verifier", "verifier"}},
       401,
       "/error",
       "invalid_client"},
      {"x user",
       "GET",
       "/2/users/me",
       {{"Authorization", "Bearer " + s.x_access_token}},
       {},
       200,
       "/data/username",
       s.x_username},
      {"x user with another token",
       "GET",
       "/2/users/me",
       {{"Authorization", "Bearer other"}},
       {},
       401,
       "/status",
       "401"},
      {"tiktok code exchange",
       "POST",
       "/v2/oauth/token/",
       {},
       {{"client_key", s.tiktok_client_key},
        {"client_secret", s.tiktok_client_secret},
        {"code", "tt-code"},
        {"grant_type", "authorization_code"},
        {"redirect_uri", "http://localhost:9420/api/social-accounts/callback/tiktok"}},
       200,
       "/open_id",
       s.tiktok_open_id},
      {"tiktok user",
       "GET",
       "/v2/user/info/?fields=open_id,display_name,avatar_url",
       {{"Authorization", "Bearer " + s.tiktok_access_token}},
       {},
       200,
       "/data/user/display_name",
       s.tiktok_display_name},
      {"tiktok user with another token",
       "GET",
       "/v2/user/info/",
       {{"Authorization", "Bearer x"}},
       {},
       401,
       "/error/code",
       "access_token_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects status 0, so a request that got no answer cannot pass for an expected one.
    int status = 0;
    std::string body;
    rig.run([&]() -> awaitable<void> {
      http::Client client(rig.state->pool);
      http::Request req;
      req.method = c.method;
      req.url = rig.fake.url() + c.target;
      req.headers = c.headers;
      // The GET rows have an empty form and go out with neither a body nor a content type.
      if (!c.form.empty()) {
        req.body = http::form_encode(c.form);
        req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      }
      auto answer = co_await client.send(std::move(req));
      CO_ASSERT(answer.has_value());
      status = answer->status;
      body = answer->body;
    });
    EXPECT_EQ(status, c.status) << body;
    auto j = nlohmann::json::parse(body);
    // at() throws when the member is missing, so an answer of another shape ends the test here
    // instead of comparing a null.
    const auto& v = j.at(nlohmann::json::json_pointer(c.pointer));
    // Strings are compared without the quotes dump() would add; other values are compared as their
    // JSON text, so a numeric 401 matches "401".
    EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), c.value) << body;
  }
}

// Sends the same picture for a video uploaded just before and for an id that was never uploaded,
// then checks that only the first was kept.
TEST(FakePlatforms, ThumbnailsAreSetOnUploadedVideosOnly) {
  UploaderRig rig("youtube");
  // The upload must come first: it makes fakeVideo01 an id the fake knows.
  ASSERT_TRUE(rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 10)).result);
  // The space after \xE0 also ends the hex escape, which would otherwise swallow a following hex
  // digit such as 'a'.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 a small picture";
  std::vector<int> statuses;
  for (const char* video : {"fakeVideo01", "someoneElses"}) {
    rig.run([&]() -> awaitable<void> {
      http::Client client(rig.state->pool);
      http::Request req;
      req.method = "POST";
      req.url = rig.fake.url() + "/upload/youtube/v3/thumbnails/set?videoId=" + video + "&uploadType=media";
      req.headers = {{"Authorization", "Bearer " + rig.token()}, {"Content-Type", "image/jpeg"}};
      req.body = jpeg;
      auto answer = co_await client.send(std::move(req));
      CO_ASSERT(answer.has_value());
      statuses.push_back(answer->status);
    });
  }
  // Statuses are in the order of the loop. An unanswered request adds none, so the shorter list
  // fails here too.
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
  const auto thumbs = rig.fake.thumbnails();
  // Stops the test unless there is exactly one entry, because the checks below index thumbs[0].
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(thumbs[0].video_id, "fakeVideo01");
  EXPECT_EQ(thumbs[0].content_type, "image/jpeg");
  EXPECT_EQ(thumbs[0].size, jpeg.size());
  // Size and hash together show that the body arrived unchanged, bytes above 0x7F included.
  EXPECT_EQ(thumbs[0].sha256, sha256_hex(jpeg));
  // The request count includes the refused one, unlike the list of kept thumbnails.
  EXPECT_EQ(rig.fake.count(Step::youtube_thumbnail), 2u);
}

TEST(FakePlatforms, EnvironmentPointsEveryPublishingServiceAtTheFake) {
  FakePlatforms fake;
  const auto env = fake.env();
  for (Service s : {Service::google_oauth, Service::google_accounts, Service::youtube_api, Service::youtube_web,
                    Service::x_api, Service::x_web, Service::tiktok_open_api, Service::tiktok_web}) {
    std::string variable;
    // The variable's name is looked up in the agent's own service table rather than spelled out
    // here, so the fake is held to the names the agent uses. at() below throws if env() does not
    // set that variable.
    for (const auto& info : all_services())
      if (info.service == s) variable = std::string(info.variable);
    EXPECT_EQ(env.at(variable), fake.url()) << variable;
  }
  EXPECT_EQ(env.at("VANTOREL_SOCIAL_POLL_MS"), "1");
  EXPECT_EQ(env.at("GOOGLE_CLIENT_ID"), fake.settings().google_client_id);
  EXPECT_EQ(env.at("TIKTOK_CLIENT_SECRET"), fake.settings().tiktok_client_secret);
  ::unsetenv("VANTOREL_ENDPOINT_X_API");
  {
    // The object has to stay alive while endpoint() is called, since the settings last only as
    // long as its scope. The variable was unset beforehand, so restoring means removing it again.
    auto pointed = fake.point_env();
    EXPECT_EQ(endpoint(Service::x_api), fake.url());
  }
  // A null pointer means the variable is absent, which an empty value left behind would not
  // satisfy.
  EXPECT_EQ(std::getenv("VANTOREL_ENDPOINT_X_API"), nullptr) << "the environment is restored";
}

}  // namespace
}  // namespace vantorel::test
