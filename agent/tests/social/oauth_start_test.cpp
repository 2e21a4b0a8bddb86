// Starting a social login: the authorize addresses of YouTube, X and TikTok
// (exact queries, states, verifiers and their S256 challenges recomputed),
// the logins recorded for the callback, the relay way with its redirect
// address and the "oauth_register" message on the relay connection's queue,
// and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "infra/clock.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/http_client.hpp"
#include "oauth_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

// True for the empty text too, and false for the '=' padding of ordinary base64. It says nothing
// about length, so callers check the size apart.
bool url_safe_base64(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Capital digits count as wrong: the challenge is compared as text, where "BA78" and "ba78"
// differ. Length is left to the caller, as an empty text passes.
bool lower_hex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks three properties of a token: its length, its alphabet and, from 32 bytes up, that twenty
// draws are all different.
TEST(OAuthTokens, RandomTokensHaveTheirLengthsAndAlphabet) {
  // Base64 without padding needs 4n/3 characters for n bytes, rounded up: 32 bytes give 42.67, so
  // 43; 43 give 57.33, so 58; 96 give exactly 128. Only the first row names std::pair, since the
  // list takes its element type from it.
  for (auto [bytes, chars] : {std::pair{32u, 43u}, {43u, 58u}, {96u, 128u}, {1u, 2u}, {0u, 0u}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto t = social::random_url_token(bytes);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->size(), chars) << bytes;
      EXPECT_TRUE(url_safe_base64(*t)) << *t;
      seen.insert(*t);
      // The text decodes back to exactly that many bytes.
      auto raw = base64url_decode(*t);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), bytes);
    }
    // Short tokens may repeat by right: one byte has just 256 values, so twenty draws collide
    // about half the time, and zero bytes give the same empty text each time.
    if (bytes >= 32) {
      EXPECT_EQ(seen.size(), 20u) << "tokens repeat";
    }
  }
}

TEST(OAuthTokens, ChallengesAreTheSha256OfTheVerifier) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(social::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The hex form writes the same 32-byte digest as 64 lowercase digits, where the base64url form
  // above takes 43 characters. The two are not interchangeable: each platform's row below expects
  // one of them.
  EXPECT_EQ(social::s256_challenge_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty verifier is hashed like any other text, not refused.
  EXPECT_EQ(social::s256_challenge_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One row per platform of the direct way.
struct UrlCase {
  const char* platform;
  const char* authorize_path;
  // An empty value marks one that changes with each start (state and code_challenge); the loop
  // then compares just its key and checks the value separately. Values stand as they appear in the
  // address, still percent-encoded.
  std::vector<std::pair<std::string, std::string>> fixed;  // keys with fixed raw values, in order
  // The lengths used, 128 and 58, are those random_url_token gives for 96 and 43 bytes.
  std::size_t verifier_chars;
  // True expects s256_challenge_hex of the verifier, false expects s256_challenge.
  bool hex_challenge;
};

// Compares the whole query by position, so an added, dropped or moved key fails the test. The rows
// differ in more than values: TikTok names its client "client_key" and joins scopes with commas
// (%2C), while the other two join them with spaces (%20).
TEST(OAuthStart, AuthorizeAddressesOfTheDirectWay) {
  OAuthRig rig;
  const std::string yt_redirect = "http%3A%2F%2Flocalhost%3A9420%2Fapi%2Fsocial-accounts%2Fcallback%2Fyoutube";
  const std::vector<UrlCase> cases = {
      {"youtube",
       "/o/oauth2/v2/auth",
       {{"client_id", "g-client-1.apps.example"},
        {"redirect_uri", yt_redirect},
        {"response_type", "code"},
        {"scope",
         "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
         "userinfo.profile"},
        {"state", ""},
        {"code_challenge", ""},
        {"code_challenge_method", "S256"},
        {"access_type", "offline"},
        {"prompt", "consent"}},
       128,
       false},
      {"twitter",
       "/i/oauth2/authorize",
       {{"client_id", "x-client-9"},
        {"redirect_uri", "http%3A%2F%2Flocalhost%3A9420%2Fapi%2Fsocial-accounts%2Fcallback%2Ftwitter"},
        {"response_type", "code"},
        {"scope", "tweet.write%20tweet.read%20users.read%20media.write%20offline.access"},
        {"state", ""},
        {"code_challenge", ""},
        {"code_challenge_method", "S256"}},
       128,
       false},
      {"tiktok",
       "/v2/auth/authorize/",
       {{"client_key", "tt-key-5"},
        {"response_type", "code"},
        {"scope", "user.info.basic%2Cvideo.publish%2Cvideo.upload"},
        {"redirect_uri", "http%3A%2F%2Flocalhost%3A9420%2Fapi%2Fsocial-accounts%2Fcallback%2Ftiktok"},
        {"state", ""},
        {"code_challenge", ""},
        {"code_challenge_method", "S256"}},
       58,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    // Read before the start so that the login's creation time can be held between this reading and
    // a later one.
    const auto before_ms = social::oauth_clock_ms();
    auto url = rig.start(c.platform);
    ASSERT_TRUE(url) << url.error().message;
    const std::string prefix = rig.platforms.url() + c.authorize_path + "?";
    ASSERT_EQ(url->substr(0, prefix.size()), prefix) << *url;
    auto pairs = raw_query_pairs(*url);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i
    // and would run past the shorter one.
    ASSERT_EQ(pairs.size(), c.fixed.size()) << *url;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first, c.fixed[i].first) << "key " << i;
      if (!c.fixed[i].second.empty()) {
        EXPECT_EQ(pairs[i].second, c.fixed[i].second) << c.fixed[i].first;
      }
    }
    const std::string st = *query_value(*url, "state");
    const std::string challenge = *query_value(*url, "code_challenge");
    EXPECT_EQ(st.size(), 43u);
    EXPECT_TRUE(url_safe_base64(st));

    // The recorded logins are keyed by state, so the state sent in the address must be a key here,
    // or the login could not be found again by it.
    auto pending = rig.pending();
    ASSERT_EQ(pending.count(st), 1u);
    const auto& entry = pending.at(st);
    // The verifier is kept in the record while the address carries its challenge. Recomputing the
    // challenge from the recorded verifier proves that the two belong together; a fresh verifier
    // on either side would break the later exchange.
    EXPECT_EQ(entry.platform, c.platform);
    EXPECT_EQ(entry.pkce_verifier.size(), c.verifier_chars);
    EXPECT_TRUE(url_safe_base64(entry.pkce_verifier));
    EXPECT_GE(entry.created_at_ms, before_ms);
    EXPECT_LE(entry.created_at_ms, social::oauth_clock_ms());
    if (c.hex_challenge) {
      EXPECT_EQ(challenge.size(), 64u);
      EXPECT_TRUE(lower_hex(challenge));
      EXPECT_EQ(challenge, social::s256_challenge_hex(entry.pkce_verifier));
    } else {
      EXPECT_EQ(challenge.size(), 43u);
      EXPECT_EQ(challenge, social::s256_challenge(entry.pkce_verifier));
    }
  }
  // Nothing went to the platforms: the start only builds addresses.
  EXPECT_EQ(rig.platforms.request_count(), 0u);
}

// A second start must not replace the first: someone may have two login pages open, and each state
// has to lead to its own verifier.
TEST(OAuthStart, TwoStartsOfOnePlatformAreTwoLogins) {
  OAuthRig rig;
  const auto a = rig.started_state("twitter");
  const auto b = rig.started_state("twitter");
  EXPECT_NE(a, b);
  auto pending = rig.pending();
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_NE(pending.at(a).pkce_verifier, pending.at(b).pkce_verifier);
}

// Platform ids match exactly: other capitals, a trailing space or the short name "x" are unknown.
// An unknown id or an absent relay is BadInput, while an absent client id is Internal, since the
// caller cannot mend the setup. Each refusal comes before anything is recorded.
TEST(OAuthStart, RefusalsRecordNothing) {
  struct Case {
    const char* platform;
    // Emptying is enough to make a variable count as not set, as the expected messages show; an
    // empty text here leaves the rig's variables alone.
    std::string unset;  // a variable emptied for the case
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"YouTube", "", ErrorKind::BadInput, "unsupported platform: YouTube"},
      {"x", "", ErrorKind::BadInput, "unsupported platform: x"},
      {"", "", ErrorKind::BadInput, "unsupported platform: "},
      {"youtube ", "", ErrorKind::BadInput, "unsupported platform: youtube "},
      {"youtube", "GOOGLE_CLIENT_ID", ErrorKind::Internal, "GOOGLE_CLIENT_ID not set"},
      {"twitter", "X_CLIENT_ID", ErrorKind::Internal, "X_CLIENT_ID not set"},
      {"tiktok", "TIKTOK_CLIENT_KEY", ErrorKind::Internal, "TIKTOK_CLIENT_KEY not set"},
      // Without their secrets these go the relay way, and no relay is configured.
      {"facebook", "", ErrorKind::BadInput, "Relay not configured — Meta platforms require relay for OAuth"},
      {"instagram", "", ErrorKind::BadInput, "Relay not configured — Meta platforms require relay for OAuth"},
      {"tiktok", "TIKTOK_CLIENT_SECRET", ErrorKind::BadInput, "Relay not configured — TikTok requires relay for OAuth"},
  };
  for (const auto& c : cases) {
    // The parentheses matter: they build a std::string first, as two plain character pointers
    // cannot be added.
    SCOPED_TRACE(c.platform + (" without " + c.unset));
    // A new rig for each row keeps a variable emptied for one case from reaching the next.
    OAuthRig rig;
    if (!c.unset.empty()) rig.set_env(c.unset, "");
    auto url = rig.start(c.platform);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, c.message);
    EXPECT_EQ(url.error().kind, c.kind);
    EXPECT_TRUE(rig.pending().empty());
  }
}

// The presence of META_APP_SECRET picks the way. Both ways record one login under the requested
// platform, but the redirect address differs, and the relay way also queues a message.
TEST(OAuthStart, MetaPlatformsOpenTheirDialogDirectlyWithTheSecretElseThroughTheRelay) {
  for (const std::string platform : {"facebook", "instagram"}) {
    SCOPED_TRACE(platform);
    {
      OAuthRig rig;
      rig.set_env("META_APP_ID", "meta-app");
      rig.set_env("META_APP_SECRET", "meta-secret");
      auto url = rig.start(platform);
      ASSERT_TRUE(url) << url.error().message;
      // Instagram logins open the same Facebook dialog, so both platforms expect this one address.
      EXPECT_TRUE(url->starts_with(endpoint(Service::facebook_web) + "/v25.0/dialog/oauth?client_id=meta-app&"))
          << *url;
      EXPECT_NE(url->find("redirect_uri=" + http::url_encode(social::direct_redirect_uri(rig.state->port, platform))),
                std::string::npos)
          << *url;
      ASSERT_EQ(rig.pending().size(), 1u);
      EXPECT_EQ(rig.pending().begin()->second.platform, platform);
    }
    {
      // The relay address is configured and no META_APP_SECRET is given, which leads to the relay
      // way.
      OAuthRig rig([](Config& c) { c.relay_url = "https://relay.example.net"; });
      rig.set_env("META_APP_ID", "meta-app");
      // The queue takes the place of the relay connection's outbox. The message is still waiting
      // in it after the start has returned, so try_recv can fetch it.
      auto [tx, rx] = Queue<std::string>::make(rig.state->executor, 0);
      // Has to be set before the start: without an outbox the relay way fails with "relay
      // WebSocket not connected".
      rig.state->relay_outbox.set(tx);
      auto url = rig.start(platform);
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_NE(url->find("redirect_uri=" +
                          http::url_encode("https://relay.example.net/api/oauth-proxy/callback/" + platform)),
                std::string::npos)
          << *url;
      auto sent = rx.try_recv();
      ASSERT_TRUE(sent) << "the relay is given the login's verifier";
      auto message = nlohmann::json::parse(*sent);
      EXPECT_EQ(message["type"], "oauth_register");
      EXPECT_EQ(message["platform"], platform);
      // The relay must be told the very state that is recorded here, as that is what ties its
      // callback to this login.
      EXPECT_EQ(message["state"], rig.pending().begin()->first);
    }
  }
}

// Port 443 gives https for every bare host, even this machine. On another port plain http is
// chosen just for localhost in any case, 127.x.x.x and ::1. The host must match as a whole:
// testing only how it begins would send "127.0.0.1.example.net" in the clear. A bare ::1 gains
// brackets, so that its colons stay apart from the one before the port.
TEST(OAuthRelay, BaseAddressOfTheRelay) {
  struct Case {
    std::string relay;
    // Has no effect when the relay address brings its own scheme.
    std::uint16_t port;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"relay.example.net", 443, "https://relay.example.net:443"},
      // A bare host elsewhere never gets plain http, whatever its port.
      {"relay.example.net", 8080, "https://relay.example.net:8080"},
      {"10.0.0.5", 8080, "https://10.0.0.5:8080"},
      {"128.0.0.1", 8080, "https://128.0.0.1:8080"},
      {"localhost.example.net", 8080, "https://localhost.example.net:8080"},
      {"127.0.0.1.example.net", 8080, "https://127.0.0.1.example.net:8080"},
      // This machine may be reached in the clear on other ports.
      {"127.0.0.1", 8080, "http://127.0.0.1:8080"},
      {"127.45.6.7", 9000, "http://127.45.6.7:9000"},
      {"localhost", 8080, "http://localhost:8080"},
      {"LocalHost", 8080, "http://LocalHost:8080"},
      {"::1", 8080, "http://[::1]:8080"},
      {"[::1]", 8080, "http://[::1]:8080"},
      {"localhost", 443, "https://localhost:443"},
      {"127.0.0.1", 443, "https://127.0.0.1:443"},
      // An address with its scheme stands as it is, without a port.
      {"https://relay.example.net", 8080, "https://relay.example.net"},
      {"http://relay.example.net/", 443, "http://relay.example.net/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(social::relay_base_url(c.relay, c.port), c.base) << c.relay << " port " << c.port;
}

// A TikTok start without its secret, against a relay address from the
// configuration and the `config` row.
struct RelayCase {
  std::optional<std::string> configured;
  // Absent means that no row is written and the configuration stands. An empty text is a written
  // row, which is not the same: it switches the relay off.
  std::optional<std::string> row;
  std::uint16_t port;
  // Empty when the start must be refused.
  std::string redirect;
};

TEST(OAuthRelay, TiktokWithoutItsSecretRedirectsToTheRelay) {
  const std::vector<RelayCase> cases = {
      {"relay.example.net", std::nullopt, 443, "https://relay.example.net:443/api/oauth-proxy/callback/tiktok"},
      {"relay.example.net", std::nullopt, 8080, "https://relay.example.net:8080/api/oauth-proxy/callback/tiktok"},
      {"127.0.0.1", std::nullopt, 8080, "http://127.0.0.1:8080/api/oauth-proxy/callback/tiktok"},
      {"https://cfg.example.net", std::nullopt, 8080, "https://cfg.example.net/api/oauth-proxy/callback/tiktok"},
      // A non-empty row wins over the configuration; an empty one clears it
      // (no redirect: the login is refused).
      {"https://cfg.example.net", "https://row.example.net", 443,
       "https://row.example.net/api/oauth-proxy/callback/tiktok"},
      {"https://cfg.example.net", "", 443, ""},
      {std::nullopt, "row.example.net", 8443, "https://row.example.net:8443/api/oauth-proxy/callback/tiktok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)") + " / " + c.row.value_or("(no row)"));
    OAuthRig rig([&](Config& cfg) {
      cfg.relay_url = c.configured;
      cfg.relay_port = c.port;
    });
    // Without the secret TikTok takes the relay way; with it the redirect would go to the local
    // address and the relay settings would not show.
    rig.set_env("TIKTOK_CLIENT_SECRET", "");
    if (c.row) {
      auto conn = rig.conn();
      ASSERT_TRUE(db::set_config_value(conn, {{"relay_url", *c.row}}));
      // Follows the write so that the running state takes up the new row before the login starts.
      reload_settings(*rig.state);
    }
    auto [tx, rx] = Queue<std::string>::make(rig.state->executor, 0);
    rig.state->relay_outbox.set(tx);
    auto url = rig.start("tiktok");
    if (c.redirect.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message, "Relay not configured — TikTok requires relay for OAuth");
      // A refused start has no address to look into.
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(query_value(*url, "redirect_uri"), c.redirect);
    // The 20 is the length of "/v2/auth/authorize/?". The login page is still TikTok's own; the
    // relay changes only where it sends the user back.
    EXPECT_EQ(url->substr(0, rig.platforms.url().size() + 20), rig.platforms.url() + "/v2/auth/authorize/?");
  }
}

TEST(OAuthRelay, TheRelayGetsTheStateAndVerifier) {
  OAuthRig rig([](Config& c) { c.relay_url = "https://relay.example.net"; });
  rig.set_env("TIKTOK_CLIENT_SECRET", "");
  auto [tx, rx] = Queue<std::string>::make(rig.state->executor, 0);
  rig.state->relay_outbox.set(tx);
  auto url = rig.start("tiktok");
  ASSERT_TRUE(url) << url.error().message;
  const std::string st = *query_value(*url, "state");
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  // A second read finds the queue empty, so one start registers one login.
  EXPECT_FALSE(rx.try_recv()) << "one message";
  auto pending = rig.pending();
  ASSERT_EQ(pending.count(st), 1u);
  EXPECT_EQ(pending.at(st).platform, "tiktok");
  // The whole text is compared, with its keys in alphabetical order, as nlohmann's json writes
  // them. State and verifier can be pasted in unescaped because both use the URL-safe alphabet,
  // which has no quotes or backslashes.
  EXPECT_EQ(*sent, R"({"code_verifier":")" + pending.at(st).pkce_verifier + R"(","platform":"tiktok","state":")" + st +
                       R"(","type":"oauth_register"})");
  // The verifier handed to the relay must fit the challenge TikTok was shown, or an exchange made
  // with it would be refused.
  EXPECT_EQ(*query_value(*url, "code_challenge"), social::s256_challenge_hex(pending.at(st).pkce_verifier));
}

TEST(OAuthRelay, RegisterMessageWithAndWithoutVerifier) {
  OAuthRig rig;
  auto [tx, rx] = Queue<std::string>::make(rig.state->executor, 0);
  rig.state->relay_outbox.set(tx);
  // Without a verifier the key is left out of the message altogether, not sent as null.
  ASSERT_TRUE(social::send_relay_code_verifier(*rig.state, "st-1", "facebook", std::nullopt));
  // The quote inside this verifier shows that the message is properly escaped: v"er goes out as
  // v\"er.
  ASSERT_TRUE(social::send_relay_code_verifier(*rig.state, "st-2", "tiktok", std::string("v\"er")));
  EXPECT_EQ(rx.try_recv(), R"({"platform":"facebook","state":"st-1","type":"oauth_register"})");
  EXPECT_EQ(rx.try_recv(), R"({"code_verifier":"v\"er","platform":"tiktok","state":"st-2","type":"oauth_register"})");

  // A closed queue and an absent outbox are different failures with different texts. The closed
  // one is tried first, while the outbox still holds the queue.
  tx.close();
  auto closed = social::send_relay_code_verifier(*rig.state, "st-3", "tiktok", std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("failed to queue relay message: ")) << closed.error().message;

  rig.state->relay_outbox.set(std::nullopt);
  auto none = social::send_relay_code_verifier(*rig.state, "st-4", "tiktok", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "relay WebSocket not connected");
}

// Here the relay is configured but its connection is down. The login is recorded before the
// message is queued, so this failure leaves an entry behind, unlike the refusals for a missing
// relay address.
TEST(OAuthRelay, WithoutARelayConnectionTheStartFailsAndTheLoginStays) {
  OAuthRig rig([](Config& c) { c.relay_url = "https://relay.example.net"; });
  rig.set_env("TIKTOK_CLIENT_SECRET", "");
  auto url = rig.start("tiktok");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, ErrorKind::Internal);
  EXPECT_EQ(url.error().message, "relay WebSocket not connected");
  // The recorded login stays; it only costs memory.
  auto pending = rig.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.begin()->second.platform, "tiktok");
}

TEST(OAuthRelay, SecretsDecideTheWay) {
  // An empty secret or one that is not UTF-8 counts as none: the relay way.
  struct Case {
    const char* platform;
    const char* variable;
    std::string value;
    // True expects the local redirect address, false the refusal for want of a relay.
    bool direct;
  };
  // In "\xc3(" the first byte opens a two-byte UTF-8 character, but "(" cannot continue one, so
  // the text is invalid even though it is not empty.
  const std::vector<Case> cases = {
      {"tiktok", "TIKTOK_CLIENT_SECRET", "s", true},         {"tiktok", "TIKTOK_CLIENT_SECRET", "", false},
      {"tiktok", "TIKTOK_CLIENT_SECRET", "\xff\xfe", false}, {"facebook", "META_APP_SECRET", "\xc3(", false},
      {"instagram", "META_APP_SECRET", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.variable + "=" + c.value);
    OAuthRig rig;  // no relay address: the relay way is refused with its own text
    rig.set_env(c.variable, c.value);
    auto url = rig.start(c.platform);
    if (c.direct) {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_NE(url->find("redirect_uri=http%3A%2F%2Flocalhost%3A9420"), std::string::npos) << *url;
    } else {
      ASSERT_FALSE(url);
      // Only the common beginning is compared, as the Meta and TikTok texts differ after it.
      EXPECT_TRUE(url.error().message.starts_with("Relay not configured")) << url.error().message;
    }
  }
}

}  // namespace
}  // namespace vantorel::test
