// The Meta app settings, the appsecret proof, the login dialog, the code
// exchange and the account lookups of Facebook and Instagram, against a fake
// Graph API on 127.0.0.1 and the real openssl command.
#include <gtest/gtest.h>

#include <set>

#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/redactor.hpp"
#include "social/facebook.hpp"
#include "social/instagram.hpp"
#include "social/meta.hpp"
#include "social/meta_rig.hpp"

namespace vantorel {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::MetaRig;

TEST(MetaSettings, TheFourHostsHaveTheirDefaultsAndOverrides) {
  struct Case {
    Service service;
    const char* variable;
    const char* fallback;
  };
  const Case cases[] = {
      {Service::meta_graph, "VANTOREL_ENDPOINT_META_GRAPH", "https://graph.facebook.com"},
      {Service::meta_upload, "VANTOREL_ENDPOINT_META_UPLOAD", "https://rupload.facebook.com"},
      {Service::facebook_web, "VANTOREL_ENDPOINT_FACEBOOK_WEB", "https://www.facebook.com"},
      {Service::instagram_web, "VANTOREL_ENDPOINT_INSTAGRAM_WEB", "https://www.instagram.com"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends this guard before the override below is set, so the two never hold
      // the same variable at once.
      test::ScopedUnsetEnv unset(c.variable);
      EXPECT_EQ(endpoint(c.service), c.fallback);
    }
    test::ScopedEnv env(c.variable, "http://127.0.0.1:9/");
    EXPECT_EQ(endpoint(c.service), "http://127.0.0.1:9");
  }
  // Both variables are cleared for the rest of the test, so that a value from the surrounding
  // environment cannot change the addresses below.
  test::ScopedUnsetEnv graph("VANTOREL_ENDPOINT_META_GRAPH");
  test::ScopedUnsetEnv upload("VANTOREL_ENDPOINT_META_UPLOAD");
  EXPECT_EQ(social::meta_graph_base(), "https://graph.facebook.com/v25.0");
  // The API version sits in the middle of the upload path, after "video-upload" and before the id,
  // and not right after the host as in the Graph base.
  EXPECT_EQ(social::meta_video_upload_url("77"), "https://rupload.facebook.com/video-upload/v25.0/77");
}

// Checks the proof against a second implementation, the openssl command, so that a mistake in the
// HMAC code cannot confirm itself. The app secret is the key and the token is the message.
TEST(MetaSettings, TheAppsecretProofIsTheHmacOfTheTokenThatOpensslComputes) {
  test::TempDir dir;
  struct Case {
    std::string secret;
    std::string token;
  };
  // The rows cover a change of one letter on either side, a key of 122 bytes where the block of
  // SHA-256 has 64, bytes outside ASCII, and an empty token, which still gets a proof.
  const Case cases[] = {
      {"meta-app-secret-0f9e8d7c", "EAAGm0PX4ZCpsBAKZAZBuser-token"},
      {"meta-app-secret-0f9e8d7c", "EAAGm0PX4ZCpsBAKZAZBuser-tokeN"},  // one letter changes the proof
      {"meta-app-secret-0f9e8d7D", "EAAGm0PX4ZCpsBAKZAZBuser-token"},  // so does one letter of the secret
      {std::string(100, 'k') + "-longer-than-one-block", "tok"},       // hashed first, as RFC 2104 says
      {"s\xc3\xa9"
       "cret",
       "t\xc3\xb6k\xc3\xa9n \xe2\x9c\x93"},
      {"x", ""},
  };
  // Collects the proofs, to show at the end that no two rows share one.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // The secret is set anew for each row, so the function must read the environment at each call
    // and not keep the first value.
    test::ScopedEnv secret("META_APP_SECRET", c.secret);
    auto proof = social::compute_appsecret_proof(c.token);
    ASSERT_TRUE(proof) << proof.error().message;
    EXPECT_EQ(*proof, test::openssl_hmac_hex(dir, c.secret, c.token)) << c.secret << " / " << c.token;
    // SHA-256 gives 32 bytes, which is 64 hex digits; the next check holds them to lower case.
    EXPECT_EQ(proof->size(), 64u);
    EXPECT_EQ(proof->find_first_not_of("0123456789abcdef"), std::string::npos) << *proof;
    EXPECT_EQ(social::compute_appsecret_proof(c.token).value_or(""), *proof);  // the same inputs, the same proof
    seen.insert(*proof);
  }
  // A set drops duplicates, so its size equals the number of rows only if all the proofs differ.
  EXPECT_EQ(seen.size(), std::size(cases));
}

// An empty secret counts as a missing one and gives the same message. HMAC itself would accept an
// empty key, so without that rule a proof made with no secret would be sent.
TEST(MetaSettings, AMissingOrEmptyAppSecretGivesNoProof) {
  {
    test::ScopedUnsetEnv unset("META_APP_SECRET");
    auto proof = social::compute_appsecret_proof("tok");
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().message, "META_APP_SECRET environment variable not set");
  }
  test::ScopedEnv empty("META_APP_SECRET", "");
  auto proof = social::compute_appsecret_proof("tok");
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().message, "META_APP_SECRET environment variable not set");
}

// Two ways of hiding are at work: by field name, for tokens the caller does not know, and by
// value, for the secrets given to the Redactor.
TEST(MetaSettings, QuotedRepliesLoseTheirTokenValues) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A quoted value ends at its first unescaped quote, so the escaped one in the second row does
  // not cut it short and let the rest through. In a query the value ends at "&" or at the quote
  // around the address. A value that never ends is hidden up to the end of the text, as a reply
  // cut off inside a token would be.
  const Case cases[] = {
      {R"({"data":[{"name":"P","access_token":"EAAPageTok","id":"1"}]})",
       R"({"data":[{"name":"P","access_token":"<redacted>","id":"1"}]})"},
      {R"({"access_token" : "a\"b\\c", "x": 1})", R"({"access_token" : "<redacted>", "x": 1})"},
      {R"({"access_token":12})", R"({"access_token":12})"},  // not a text: nothing to hide
      {R"({"paging":{"next":"https://g/v25.0/me/accounts?access_token=EAAU&limit=25&appsecret_proof=ab12"}})",
       R"({"paging":{"next":"https://g/v25.0/me/accounts?access_token=<redacted>&limit=25&appsecret_proof=<redacted>"}})"},
      {"GET /oauth?client_secret=shh&code=1 failed", "GET /oauth?client_secret=<redacted>&code=1 failed"},
      {R"({"access_token":"unterminated)", R"({"access_token":"<redacted>)"},
      {"echo of the-known-secret here", "echo of <redacted> here"},
  };
  // Each row gets the same known secret, but only the last one contains it; the others depend on
  // the field names alone.
  for (const auto& c : cases) EXPECT_EQ(Redactor{"the-known-secret"}.scrub(c.text), c.want) << c.text;
  // A short secret is found in the text, never inside a marker; of two that
  // start at one place the longer one goes.
  EXPECT_EQ((Redactor{"v", "vv"}.scrub(R"({"access_token":"EAAx"} e v vv)")),
            R"({"access_token":"<redacted>"} e <redacted> <redacted>)");
}

// S256 of a verifier, worked out by the openssl command.
std::string openssl_s256(const test::TempDir& dir, const std::string& verifier) {
  // The same file is written over at each call, so a call must finish before the next one starts
  // in this directory.
  auto file = dir / "verifier.txt";
  test::write_file(file, verifier);
  // -binary gives the 32 raw bytes of the digest. S256 encodes those bytes, and the encoding of
  // their hex text would be a different challenge.
  std::string digest = test::run_openssl({"dgst", "-sha256", "-binary", file.string()});
  return base64url_encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
}

// Builds each dialog twice and compares the whole address, which fixes the order and the encoding
// of its parameters. The challenge is worked out from the pending entry's verifier, so this also
// proves that the verifier kept for the callback is the one the address was made with.
TEST(MetaLogin, TheDialogAddressNamesTheAppTheRedirectTheScopesAndTheChallenge) {
  MetaRig rig;
  test::LogCapture log;
  struct Case {
    const char* platform;
    // Both builders fit this one signature, so a single loop can drive them.
    std::function<Result<social::AuthUrl>(AppState&, std::string_view)> build;
    std::string scopes_encoded;
  };
  const Case cases[] = {
      {"facebook", social::build_facebook_auth_url, "pages_manage_posts%2Cpages_read_engagement%2Cpages_show_list"},
      {"instagram", social::build_instagram_auth_url,
       "instagram_basic%2Cinstagram_content_publish%2Cpages_show_list%2Cpages_read_engagement"},
  };
  std::set<std::string> states, verifiers;
  for (const auto& c : cases) {
    const std::string redirect = std::string("http://localhost:9420/api/social-accounts/callback/") + c.platform;
    // Two attempts for each platform show that a state or verifier is not used again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto built = c.build(*rig.state, redirect);
      ASSERT_TRUE(built) << built.error().message;
      auto pending = rig.state->oauth_pending.get();
      // Checked before at(), which would throw on a missing state.
      ASSERT_TRUE(pending.contains(built->state));
      const auto& entry = pending.at(built->state);
      EXPECT_EQ(entry.platform, c.platform);
      // 43 letters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
      // letter, rounded up.
      EXPECT_EQ(built->state.size(), 43u);
      // PKCE allows a verifier 43 to 128 characters, so 58 is within its range.
      EXPECT_EQ(entry.pkce_verifier.size(), 58u);
      for (const auto& t : {built->state, entry.pkce_verifier})
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << t;
      EXPECT_GT(entry.created_at_ms, 0);
      // The redirect is written out in its encoded form, with ":" as %3A and "/" as %2F, and not
      // encoded by the code under test, which could repeat its own mistake here.
      const std::string want = rig.meta.url() + "/v25.0/dialog/oauth?client_id=" + test::kMetaAppId +
                               "&redirect_uri=http%3A%2F%2Flocalhost%3A9420%2Fapi%2Fsocial-accounts%2Fcallback%2F" +
                               c.platform + "&response_type=code&scope=" + c.scopes_encoded + "&state=" + built->state +
                               "&code_challenge=" + openssl_s256(rig.dir, entry.pkce_verifier) +
                               "&code_challenge_method=S256";
      EXPECT_EQ(built->url, want);
      states.insert(built->state);
      verifiers.insert(entry.pkce_verifier);
      // The state opens the callback: it stays out of the log.
      EXPECT_EQ(log.count(built->state), 0u) << log.dump();
    }
  }
  // Two platforms with two attempts each make four, and a repeated value would make the set
  // smaller.
  EXPECT_EQ(states.size(), 4u);
  EXPECT_EQ(verifiers.size(), 4u);
  // A second login on the same platform does not push out the first: both can still be finished.
  EXPECT_EQ(rig.state->oauth_pending.get().size(), 4u);
}

// The builders fail for want of an app id, yet each leaves its pending entry behind. A change that
// reads the app id before storing the login would break the count at the end.
TEST(MetaLogin, WithoutAnAppIdTheDialogFailsAndItsLoginStaysPending) {
  MetaRig rig;
  // The rig's own app id goes first, then the guard below clears a value that the surrounding
  // environment may hold.
  rig.app_id.reset();
  test::ScopedUnsetEnv unset("META_APP_ID");
  auto fb = social::build_facebook_auth_url(*rig.state, "http://localhost:1/cb");
  ASSERT_FALSE(fb);
  EXPECT_EQ(fb.error().message, "META_APP_ID environment variable not set");
  auto ig = social::build_instagram_auth_url(*rig.state, "http://localhost:1/cb");
  ASSERT_FALSE(ig);
  EXPECT_EQ(ig.error().message, "META_APP_ID environment variable not set");
  // One entry for each of the two failed calls.
  EXPECT_EQ(rig.state->oauth_pending.get().size(), 2u);
}

// The code exchange of both platforms: the query in its order, the lifetime,
// and every failure without the app secret or the code in its text.
TEST(MetaLogin, TheCodeExchangeSendsItsFieldsInOrderAndReadsTheLifetime) {
  // Every reply is tried with both platforms, with and without a verifier: 5 x 2 x 2 = 20
  // exchanges. The reply decides just the lifetime; the platform and the verifier decide the
  // query.
  MetaRig rig;
  struct Case {
    std::string reply;
    std::optional<std::int64_t> lifetime;
  };
  // Only the whole number 5183944 is taken as a lifetime. A number written as text, a negative one
  // and a fraction are treated like a missing field: the login still succeeds, with no lifetime
  // known.
  const Case cases[] = {
      {R"({"access_token":"EAAUserTok","token_type":"bearer","expires_in":5183944})", 5183944},
      {R"({"access_token":"EAAUserTok","expires_in":"86400"})", std::nullopt},
      {R"({"access_token":"EAAUserTok","expires_in":-5})", std::nullopt},
      {R"({"access_token":"EAAUserTok","expires_in":3.5})", std::nullopt},
      {R"({"access_token":"EAAUserTok"})", std::nullopt},
  };
  // The route holds a reference to this text, so it is set up once and each round only assigns the
  // next reply.
  std::string reply;
  rig.meta.route("GET", "/v25.0/oauth/access_token",
                 [&](const FakeRequest&) { return FakeResponse::json(200, reply); });
  const std::string redirect = "http://localhost:9420/api/social-accounts/callback/facebook";
  for (const auto& c : cases) {
    reply = c.reply;
    for (bool instagram : {false, true}) {
      for (std::optional<std::string> verifier :
           {std::optional<std::string>("ver-ifier~1"), std::optional<std::string>()}) {
        // Cleared for each exchange, so that the count of one below and seen[0] belong to this
        // exchange.
        rig.meta.clear_requests();
        Result<social::MetaUserToken> got = fail("not run");
        rig.run([&]() -> awaitable<void> {
          if (instagram)
            got = co_await social::exchange_instagram_code(*rig.state, "co/de+1", redirect, verifier);
          else
            got = co_await social::exchange_facebook_code(*rig.state, "co/de+1", redirect, verifier);
        });
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->access_token, "EAAUserTok");
        EXPECT_EQ(got->expires_in, c.lifetime) << c.reply;
        auto seen = rig.meta.requests();
        ASSERT_EQ(seen.size(), 1u);
        // The code "co/de+1" has to arrive as co%2Fde%2B1, since a bare "+" in a query can be read
        // as a space, while "-" and "~" in the verifier stay as they are. Instagram alone adds a
        // grant_type, and without a verifier its parameter is left out altogether and not sent
        // empty.
        std::string want = std::string("client_id=") + test::kMetaAppId + "&client_secret=" + test::kMetaSecret +
                           "&code=co%2Fde%2B1" + (instagram ? "&grant_type=authorization_code" : "") +
                           "&redirect_uri=http%3A%2F%2Flocalhost%3A9420%2Fapi%2Fsocial-accounts%2Fcallback%2Ffacebook" +
                           (verifier ? "&code_verifier=ver-ifier~1" : "");
        EXPECT_EQ(seen[0].query, want);
        // The client secret travels in the query, so there must be no authorization header beside
        // it.
        EXPECT_FALSE(seen[0].header("authorization"));
      }
    }
  }
}

// Covers a refusal by status, a body that is not JSON, JSON without a token, and a connection that
// drops. The platform's name leads the messages about a refused or dropped request.
TEST(MetaLogin, AFailedCodeExchangeSaysWhyWithoutTheSecretOrTheCode) {
  MetaRig rig;
  test::LogCapture log;
  FakeResponse answer;
  rig.meta.route("GET", "/v25.0/oauth/access_token", [&](const FakeRequest&) { return answer; });
  struct Case {
    FakeResponse reply;
    bool instagram;
    std::string want;
  };
  const std::string code = "AQDcode-9f8e7d6c5b4a";
  // The code in the first reply is hidden because it is a value the exchange knows. "EAAleak" is
  // known to nobody, and goes because of its field name. Where a row ends in ": ", the cause that
  // follows is left open.
  const Case cases[] = {
      {FakeResponse::json(400, R"({"error":{"message":"bad code AQDcode-9f8e7d6c5b4a"}})"), false,
       R"(Facebook token exchange failed (400 Bad Request): {"error":{"message":"bad code <redacted>"}})"},
      {FakeResponse::json(500, R"({"access_token":"EAAleak"})"), true,
       R"(Instagram token exchange failed (500 Internal Server Error): {"access_token":"<redacted>"})"},
      {FakeResponse::text(200, "not json"), false, "parse token response: "},
      {FakeResponse::json(200, R"({"token_type":"bearer"})"), true,
       R"(no access_token in response: {"token_type":"bearer"})"},
      {test::dropped_reply(), false, "Facebook token exchange failed: "},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    // Starts as a success, the reverse of the tests that expect one, so that an exchange that
    // never ran cannot pass for a failed one.
    Result<social::MetaUserToken> got = social::MetaUserToken{};
    rig.run([&]() -> awaitable<void> {
      if (c.instagram)
        got = co_await social::exchange_instagram_code(*rig.state, code, "http://localhost:1/cb", "v");
      else
        got = co_await social::exchange_facebook_code(*rig.state, code, "http://localhost:1/cb", "v");
    });
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the cause after a parse error or a dropped
    // connection is not fixed here.
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    EXPECT_FALSE(test::holds_any(got.error().message, {test::kMetaSecret, code, "EAAleak"})) << got.error().message;
  }
  // Without the secret nothing is sent.
  rig.meta.clear_requests();
  // As with the app id, the rig's own value goes first and then what the environment may hold.
  rig.app_secret.reset();
  test::ScopedUnsetEnv unset("META_APP_SECRET");
  Result<social::MetaUserToken> got = social::MetaUserToken{};
  rig.run([&]() -> awaitable<void> {
    got = co_await social::exchange_facebook_code(*rig.state, code, "http://localhost:1/cb", std::nullopt);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "META_APP_SECRET environment variable not set");
  // The requests were cleared just above, so zero means that the secret is looked up before
  // anything is sent.
  EXPECT_EQ(rig.meta.request_count(), 0u);
  // The capture began at the top of the test, so this covers all the failures above as well.
  EXPECT_FALSE(test::holds_any(log.dump(), {test::kMetaSecret, code})) << log.dump();
}

// Runs one lookup to its end. The failure put in first reaches the caller if the coroutine never
// assigns a result, and its text fits none of the expected messages.
Result<social::FacebookPage> fetch_page(MetaRig& rig, const std::string& token) {
  Result<social::FacebookPage> got = fail("not run");
  rig.run([&]() -> awaitable<void> { got = co_await social::fetch_facebook_page(*rig.state, token); });
  return got;
}

// The account has two Pages, and the first in the reply's order is taken without asking. The token
// returned is the Page's own, not the user token that the lookup was made with.
TEST(MetaLookup, TheFirstFacebookPageIsConnectedWithItsOwnToken) {
  MetaRig rig;
  test::LogCapture log;
  std::string reply = R"({"data":[{"name":"Night Runs","id":"1017","access_token":"EAAPageOne"},)"
                      R"({"name":"Other","id":"2028","access_token":"EAAPageTwo"}],"paging":{}})";
  rig.meta.route("GET", "/v25.0/me/accounts", [&](const FakeRequest&) { return FakeResponse::json(200, reply); });
  auto page = fetch_page(rig, "EAAUser/tok");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->name, "Night Runs");
  EXPECT_EQ(page->id, "1017");
  EXPECT_EQ(page->access_token, "EAAPageOne");
  auto seen = rig.meta.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The token is percent-encoded in the query, but its proof is made from the plain "EAAUser/tok".
  // A proof of the encoded form would not match the token that the platform decodes.
  EXPECT_EQ(seen[0].query, "access_token=EAAUser%2Ftok&appsecret_proof=" +
                               test::openssl_hmac_hex(rig.dir, test::kMetaSecret, "EAAUser/tok"));
  EXPECT_TRUE(log.contains("[facebook] found page name=Night Runs id=1017")) << log.dump();

  // Seen by the same route, which holds a reference to this text. A Page without a name is still
  // connected, as "unknown"; the next test shows that the id and the token cannot be left out.
  reply = R"({"data":[{"id":"1017","access_token":"EAAPageOne"}]})";
  page = fetch_page(rig, "EAAUser/tok");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->name, "unknown");
  // The capture holds both lookups, so the line that names the Page is checked for tokens as well.
  EXPECT_FALSE(test::holds_any(log.dump(), {"EAAUser", "EAAPageOne", test::kMetaSecret})) << log.dump();
}

// An empty list of Pages is told apart from a reply that has no list: the first tells the user
// what to do, the second quotes the cleaned reply.
TEST(MetaLookup, AFacebookPageLookupFailsWithAClearTextAndNoToken) {
  MetaRig rig;
  FakeResponse answer;
  rig.meta.route("GET", "/v25.0/me/accounts", [&](const FakeRequest&) { return answer; });
  struct Case {
    FakeResponse reply;
    std::string want;
  };
  // An id must be text: the number 17 is refused, and the token beside it is still hidden in the
  // quote. Status 599 has no standard reason, so a fixed text takes its place. The body with \x01
  // stops the parser because JSON does not allow a raw control character inside a string.
  const Case cases[] = {
      {FakeResponse::json(200, R"({"data":[]})"),
       "No Facebook Pages found for this account. You need at least one Page to publish Reels."},
      {FakeResponse::json(200, R"({"data":{}})"), R"(no pages found in response: {"data":{}})"},
      {FakeResponse::json(200, R"([1])"), "no pages found in response: [1]"},
      {FakeResponse::json(200, R"({"data":[{"name":"P","id":17,"access_token":"EAAPageLeak"}]})"),
       R"(no page id in response: {"data":[{"name":"P","id":17,"access_token":"<redacted>"}]})"},
      {FakeResponse::json(200, R"({"data":[{"name":"P","id":"17"}]})"),
       R"(no page access_token in response: {"data":[{"name":"P","id":"17"}]})"},
      {FakeResponse::json(599, R"({"error":"odd"})"),
       R"(Facebook pages request failed (599 <unknown status code>): {"error":"odd"})"},
      {FakeResponse::json(401, R"({"error":{"message":"Invalid OAuth access token EAAUserTok"}})"),
       R"(Facebook pages request failed (401 Unauthorized): {"error":{"message":"Invalid OAuth access token <redacted>"}})"},
      {FakeResponse::text(200, "<html>"), "parse pages response: "},
      // The parser stops inside a token: its cause does not echo it.
      {FakeResponse::text(200, "{\"data\":[{\"access_token\":\"EAAPageLeak\x01\"}]}"), "parse pages response: "},
      {test::dropped_reply(), "Facebook pages request failed: "},
  };
  for (const auto& c : cases) {
    // The route returns whatever answer holds at the time of the request, so it is set before the
    // lookup starts.
    answer = c.reply;
    auto page = fetch_page(rig, "EAAUserTok");
    ASSERT_FALSE(page) << c.reply.body;
    EXPECT_TRUE(page.error().message.starts_with(c.want)) << page.error().message;
    // The user token was given to the lookup, the Page token only came with the reply; neither may
    // reach the message.
    EXPECT_FALSE(test::holds_any(page.error().message, {"EAAUserTok", "EAAPageLeak", test::kMetaSecret}))
        << page.error().message;
  }
}

// The relay path of a login leaves the agent without the app secret: the
// lookup then fails at once with the setting's name, before any request.
TEST(MetaLookup, WithoutTheAppSecretBothLookupsFailBeforeAnyRequest) {
  MetaRig rig;
  rig.app_secret.reset();
  // A null pointer stands for an unset variable and "" for one that is set but empty. The cast
  // gives both items one type, which the list needs.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // The guards are optionals declared outside the if, so that the chosen one lasts through both
    // lookups and ends with the round.
    std::optional<test::ScopedUnsetEnv> unset;
    std::optional<test::ScopedEnv> empty;
    if (value)
      empty.emplace("META_APP_SECRET", value);
    else
      unset.emplace("META_APP_SECRET");
    auto page = fetch_page(rig, "EAAUserTok");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, "META_APP_SECRET environment variable not set");
    Result<social::InstagramAccount> account = fail("not run");
    rig.run([&]() -> awaitable<void> { account = co_await social::fetch_instagram_account(*rig.state, "EAAUserTok"); });
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().message, "META_APP_SECRET environment variable not set");
  }
  // Counted over both rounds and both lookups, so not one of the four calls sent anything.
  EXPECT_EQ(rig.meta.request_count(), 0u);
}

// Answers the three requests of an Instagram lookup: the user's Pages, the account linked to Page
// p1, and the name of account 1784. A test changes a field to change that step's reply. The routes
// keep a pointer to this object, so it has to stay in place and outlive the lookups made with it.
struct InstagramLookupFake {
  // The second Page has no route in this fake, so a lookup that turned to it would not get the
  // account.
  std::string pages = R"({"data":[{"id":"p1","access_token":"EAAPageTok","name":"P"},{"id":"p2","access_token":"x"}]})";
  FakeResponse linked = FakeResponse::json(200, R"({"instagram_business_account":{"id":"1784"},"id":"p1"})");
  FakeResponse named = FakeResponse::json(200, R"({"username":"night.runner","id":"1784"})");

  explicit InstagramLookupFake(MetaRig& rig) {
    rig.meta.route("GET", "/v25.0/me/accounts", [this](const FakeRequest&) { return FakeResponse::json(200, pages); });
    rig.meta.route("GET", "/v25.0/p1", [this](const FakeRequest&) { return linked; });
    rig.meta.route("GET", "/v25.0/1784", [this](const FakeRequest&) { return named; });
  }
};

// The Instagram counterpart of fetch_page, with the same failure to begin with.
Result<social::InstagramAccount> fetch_account(MetaRig& rig, const std::string& token) {
  Result<social::InstagramAccount> got = fail("not run");
  rig.run([&]() -> awaitable<void> { got = co_await social::fetch_instagram_account(*rig.state, token); });
  return got;
}

// Follows the path from user to Page to account. The token changes on the way: the Page is asked
// with its own token, the list and the name with the user's.
TEST(MetaLookup, TheInstagramAccountIsFoundThroughTheFirstPageWithEachTokensOwnProof) {
  MetaRig rig;
  InstagramLookupFake fake(rig);
  test::LogCapture log;
  auto account = fetch_account(rig, "EAAUserTok");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->username, "night.runner");
  EXPECT_EQ(account->user_id, "1784");
  auto seen = rig.meta.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The expected proofs come from openssl, one for each token. Sending the user's proof with the
  // Page token would fail the comparison of the second target.
  const auto user_proof = test::openssl_hmac_hex(rig.dir, test::kMetaSecret, "EAAUserTok");
  const auto page_proof = test::openssl_hmac_hex(rig.dir, test::kMetaSecret, "EAAPageTok");
  EXPECT_EQ(seen[0].target, "/v25.0/me/accounts?access_token=EAAUserTok&appsecret_proof=" + user_proof);
  EXPECT_EQ(seen[1].target,
            "/v25.0/p1?fields=instagram_business_account&access_token=EAAPageTok&appsecret_proof=" + page_proof);
  EXPECT_EQ(seen[2].target, "/v25.0/1784?fields=username&access_token=EAAUserTok&appsecret_proof=" + user_proof);
  EXPECT_TRUE(log.contains("[instagram] fetched user info: username=night.runner ig_user_id=1784")) << log.dump();

  // The name is the one thing that may be missing: the account is still found, as "unknown".
  fake.named = FakeResponse::json(200, R"({"id":"1784"})");
  account = fetch_account(rig, "EAAUserTok");
  ASSERT_TRUE(account) << account.error().message;
  EXPECT_EQ(account->username, "unknown");
  // The proofs are kept out of the log like the tokens they were made from.
  EXPECT_FALSE(test::holds_any(log.dump(), {"EAAUserTok", "EAAPageTok", user_proof, page_proof, test::kMetaSecret}))
      << log.dump();
}

// A failed lookup is the caller's reason to fail the connection: each says
// what is missing, and none quotes a token.
TEST(MetaLookup, AFailedInstagramLookupIsAnErrorThatSaysWhatIsMissing) {
  // The rows break one step at a time in the order of the lookup, the other replies staying good,
  // so each message must come from the step that was changed.
  MetaRig rig;
  struct Case {
    // A function and not a ready reply, since the rows change different fields of the fake.
    std::function<void(InstagramLookupFake&)> script;
    std::string want;
  };
  const Case cases[] = {
      {[](InstagramLookupFake& f) { f.pages = R"({"data":[]})"; },
       "No Facebook pages found — Instagram Business account requires a linked page"},
      {[](InstagramLookupFake& f) { f.pages = R"({"error":1})"; }, R"(no pages found in response: {"error":1})"},
      {[](InstagramLookupFake& f) { f.pages = R"({"data":[{"access_token":"EAAPageTok"}]})"; },
       "no page id in response"},
      {[](InstagramLookupFake& f) { f.pages = R"({"data":[{"id":"p1"}]})"; }, "no page access_token in response"},
      // The first Page decides, even when a later one has an account.
      {[](InstagramLookupFake& f) { f.linked = FakeResponse::json(200, R"({"id":"p1","access_token":"EAAPageTok"})"); },
       R"(No Instagram Business account linked to page p1: {"id":"p1","access_token":"<redacted>"})"},
      {[](InstagramLookupFake& f) { f.linked = FakeResponse::json(403, R"({"error":"perm"})"); },
       R"(Instagram business account request failed (403 Forbidden): {"error":"perm"})"},
      {[](InstagramLookupFake& f) { f.linked = FakeResponse::text(200, "<"); }, "parse IG account response: "},
      {[](InstagramLookupFake& f) { f.named = FakeResponse::json(500, R"({"e":1})"); },
       R"(Instagram username request failed (500 Internal Server Error): {"e":1})"},
      {[](InstagramLookupFake& f) { f.named = test::dropped_reply(); }, "Instagram username request failed: "},
      {[](InstagramLookupFake& f) { f.named = FakeResponse::text(200, "x"); }, "parse username response: "},
  };
  for (const auto& c : cases) {
    // Made again for each row: the defaults are back, and the routes are set anew because they
    // point to this round's fake, which ends with the round.
    InstagramLookupFake fake(rig);
    c.script(fake);
    auto account = fetch_account(rig, "EAAUserTok");
    ASSERT_FALSE(account) << c.want;
    // Compares only the beginning, which leaves open the cause after a parse error or a dropped
    // connection.
    EXPECT_TRUE(account.error().message.starts_with(c.want)) << account.error().message;
    EXPECT_FALSE(test::holds_any(account.error().message, {"EAAUserTok", "EAAPageTok", test::kMetaSecret}))
        << account.error().message;
  }
}

}  // namespace
}  // namespace vantorel
