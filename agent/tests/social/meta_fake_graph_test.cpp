// The fake Graph API refuses what Meta refuses, so that a publisher that
// sends the wrong token, a proof of another token, or the steps out of
// order fails against it as it would against Meta.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fakes/fake_platforms.hpp"
#include "infra/http_client.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;
using Step = FakePlatforms::Step;

// Sends plain HTTP requests to the fake platforms server and checks the status, the error text and
// what the fake recorded. The first test runs a table of token and proof pairs; the helper that
// builds them takes the sent token and the proof's token apart, so that a mismatch can be made.
// The second test takes a Facebook reel and then an Instagram container through wrong and right
// steps. The fake remembers reels, containers and call counts between requests, so the order of
// the calls in that test is part of what it checks.
std::string graph_auth(const FakePlatforms& fake, const std::string& token, const std::string& proof_of) {
  return "access_token=" + http::url_encode(token) + "&appsecret_proof=" + fake.meta_proof(proof_of);
}

// The "error"."message" of a Graph API reply, or "" when it has none.
std::string graph_message(const Response& r) {
  // Both a body that is not JSON and a missing field throw, and both give "". A success therefore
  // compares equal to an empty message, but so does a broken body, which is why callers checking
  // for success look at the status too.
  try {
    return json::parse(r.body).at("error").at("message").get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

// Covers token, proof and object id separately, so that a refusal can be traced to one cause by
// its message.
TEST(FakeGraphApi, EveryCallNeedsItsOwnTokenAndTheProofOfThatToken) {
  FakePlatforms fake;
  const auto s = fake.settings();
  const auto user = s.meta_user_token, page = s.meta_page_token;
  struct Case {
    std::string name;
    std::string target;
    unsigned status;
    std::string message;  // "" for a success
  };
  // A Page token with its own matching proof is still refused at me/accounts, which shows that the
  // kind of token is checked and not only the proof. The reverse holds for the Page's Instagram
  // account, where the user token fails. The unknown id 999 comes with good credentials, so only
  // the object is at fault.
  const std::vector<Case> cases = {
      {"pages with the user token", "/v25.0/me/accounts?" + graph_auth(fake, user, user), 200, ""},
      {"pages with a proof of another token", "/v25.0/me/accounts?" + graph_auth(fake, user, page), 400,
       "Invalid appsecret_proof provided in the API argument"},
      {"pages without a proof", "/v25.0/me/accounts?access_token=" + user, 400,
       "Invalid appsecret_proof provided in the API argument"},
      {"pages with the Page token", "/v25.0/me/accounts?" + graph_auth(fake, page, page), 400,
       "Invalid OAuth access token - Cannot parse access token"},
      {"pages without a token", "/v25.0/me/accounts", 400, "An access token is required to request this resource."},
      {"the Page's Instagram account with the Page token",
       "/v25.0/" + s.facebook_page_id + "?fields=instagram_business_account&" + graph_auth(fake, page, page), 200, ""},
      {"the Page's Instagram account with the user token",
       "/v25.0/" + s.facebook_page_id + "?fields=instagram_business_account&" + graph_auth(fake, user, user), 400,
       "Invalid OAuth access token - Cannot parse access token"},
      {"another Page", "/v25.0/999?fields=instagram_business_account&" + graph_auth(fake, page, page), 400,
       "Unsupported get request. Object with ID '999' does not exist, cannot be loaded due to missing permissions, "
       "or does not support this operation."},
      {"the user name with the user token",
       "/v25.0/" + s.instagram_user_id + "?fields=username&" + graph_auth(fake, user, user), 200, ""},
      {"a code exchange with the app's credentials",
       "/v25.0/oauth/access_token?client_id=" + s.meta_app_id + "&client_secret=" + s.meta_app_secret +
           "&code=c&redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fcb",
       200, ""},
      {"a code exchange with another secret",
       "/v25.0/oauth/access_token?client_id=" + s.meta_app_id + "&client_secret=x&code=c&redirect_uri=r", 400,
       "Error validating client secret."},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, since the assertions below are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto r = fetch(fake.server().port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(graph_message(r), c.message) << r.body;
  }
  // Refused calls are counted as well: five cases ask for the pages, three for a Page's Instagram
  // account (999 among them), one for the user name and two for a code exchange, which makes the
  // eleven rows of the table.
  EXPECT_EQ(fake.count(Step::meta_pages), 5u);
  EXPECT_EQ(fake.count(Step::meta_page_instagram), 3u);
  EXPECT_EQ(fake.count(Step::instagram_user), 1u);
  EXPECT_EQ(fake.count(Step::meta_token), 2u);
}

TEST(FakeGraphApi, AReelIsTakenOnlyInTheOrderMetaTakesIt) {
  FakePlatforms fake;
  const auto s = fake.settings();
  const auto port = fake.server().port();
  // The Facebook steps need the Page token and the Instagram steps the user token, each with the
  // proof of that same token.
  const std::string page_auth = graph_auth(fake, s.meta_page_token, s.meta_page_token);
  const std::string user_auth = graph_auth(fake, s.meta_user_token, s.meta_user_token);
  const std::string form = "content-type: application/x-www-form-urlencoded";
  const std::string reels = "/v25.0/" + s.facebook_page_id + "/video_reels";
  // 28 bytes of plain text. The upload checks compare this size with the file_size header, so the
  // text need not be a real video.
  const std::string bytes = "not really an mp4, but bytes";

  // Facebook: a finish before the bytes is refused; after them it publishes.
  EXPECT_EQ(fetch(port, "POST", reels, {form}, "upload_phase=start&" + page_auth).status, 200u);
  // The same body is sent before and after the upload, first refused and then accepted, so only
  // the arrival of the bytes can make the difference. The encoded "Hi%20%23gg" must come out as
  // "Hi #gg".
  const std::string finish = "upload_phase=finish&video_id=" + s.facebook_video_id +
                             "&description=Hi%20%23gg&video_state=PUBLISHED&" + page_auth;
  EXPECT_EQ(fetch(port, "POST", reels, {form}, finish).status, 400u);
  const std::string upload = "/video-upload/v25.0/" + s.facebook_video_id;
  // Offset and size are correct here, so the 401 comes from the user token alone.
  EXPECT_EQ(
      fetch(port, "POST", upload,
            {"authorization: OAuth " + s.meta_user_token, "offset: 0", "file_size: " + std::to_string(bytes.size())},
            bytes)
          .status,
      401u)
      << "the bytes go with the Page token";
  // The token is right this time, but file_size says 3 while the body has 28 bytes.
  EXPECT_EQ(
      fetch(port, "POST", upload, {"authorization: OAuth " + s.meta_page_token, "offset: 0", "file_size: 3"}, bytes)
          .status,
      400u)
      << "file_size must be the body's size";
  EXPECT_EQ(
      fetch(port, "POST", upload,
            {"authorization: OAuth " + s.meta_page_token, "offset: 0", "file_size: " + std::to_string(bytes.size())},
            bytes)
          .status,
      200u);
  EXPECT_EQ(fetch(port, "POST", reels, {form}, finish).status, 200u);
  auto fb = fake.facebook_reels();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_TRUE(fb[0].finished);
  EXPECT_EQ(fb[0].description, "Hi #gg");
  // The two refused uploads carried the same bytes; a total of one body shows that they were not
  // added to the reel.
  EXPECT_EQ(fb[0].received, bytes.size());
  EXPECT_EQ(fake.count(Step::facebook_start), 1u);
  // The refused finish counts too, so this is a number of calls and not of published reels.
  EXPECT_EQ(fake.count(Step::facebook_finish), 2u);

  // Instagram: no publish before the container is ready, and a container is
  // not ready before its bytes.
  const std::string media = "/v25.0/" + s.instagram_user_id + "/media?media_type=REELS&upload_type=resumable&caption=";
  auto created = fetch(port, "POST", media + "&" + user_auth);
  ASSERT_EQ(created.status, 200u) << created.body;
  const json container = json::parse(created.body);
  // The upload address returned for the container leads back to this fake and ends in the
  // container's id.
  EXPECT_EQ(container["uri"], fake.url() + "/ig-api-upload/v25.0/" + s.instagram_container_id);
  const std::string status = "/v25.0/" + s.instagram_container_id + "?fields=status_code&" + user_auth;
  const std::string publish =
      "/v25.0/" + s.instagram_user_id + "/media_publish?creation_id=" + s.instagram_container_id + "&" + user_auth;
  // The first poll. How often the status is asked matters from here on: with no bytes sent in
  // between, the next poll answers ERROR instead.
  EXPECT_EQ(json::parse(fetch(port, "GET", status).body)["status_code"], "IN_PROGRESS");
  EXPECT_EQ(graph_message(fetch(port, "POST", publish)), "Media ID is not available");
  const auto ready = fetch(port, "GET", status);
  EXPECT_EQ(json::parse(ready.body)["status_code"], "ERROR") << "FINISHED without bytes: " << ready.body;
  // Instagram takes the bytes by PUT with a file_offset header, where the Facebook upload above
  // uses POST and offset. The container still accepts them after it has reported ERROR.
  EXPECT_EQ(fetch(port, "PUT", "/ig-api-upload/v25.0/" + s.instagram_container_id,
                  {"authorization: OAuth " + s.meta_user_token, "file_offset: 0"}, bytes)
                .status,
            200u);
  // The third poll is the first after the bytes, and it turns the earlier ERROR into FINISHED.
  EXPECT_EQ(json::parse(fetch(port, "GET", status).body)["status_code"], "FINISHED");
  auto published = fetch(port, "POST", publish);
  ASSERT_EQ(published.status, 200u) << published.body;
  EXPECT_EQ(json::parse(published.body)["id"], s.instagram_media_id);
  // Repeating the accepted request unchanged must be refused, so a publisher that sends it twice
  // gets an error and not a second post.
  EXPECT_EQ(graph_message(fetch(port, "POST", publish)), "The media is already published");
  // The link is asked of the media id that publishing returned, not of the container id used until
  // then.
  auto link = fetch(port, "GET", "/v25.0/" + s.instagram_media_id + "?fields=permalink&" + user_auth);
  EXPECT_EQ(json::parse(link.body)["permalink"], fake.instagram_permalink()) << link.body;
  auto ig = fake.instagram_containers();
  ASSERT_EQ(ig.size(), 1u);
  EXPECT_TRUE(ig[0].published);
  // One poll for each of IN_PROGRESS, ERROR and FINISHED; adding a status request above changes
  // this number.
  EXPECT_EQ(ig[0].status_polls, 3);
  EXPECT_EQ(ig[0].caption, "");
}

}  // namespace
}  // namespace vantorel::test
