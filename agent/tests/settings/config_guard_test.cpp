// What the settings routes refuse or keep back, on a real server and
// database file: channel names that would break a protocol line or an
// address, secrets sent to the configuration route (and old plain rows of
// them), refused bodies that would echo a secret, and the own AI key, which
// reaches only the address it was given for however provider and base URL
// are switched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ai_key.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/model_server.hpp"
#include "fakes/tls.hpp"
#include "infra/crypto.hpp"
#include "settings/config_rig.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Channel names

TEST(ConfigGuard, ChannelNamesThatWouldBreakALineOrAnAddressAreRefusedWhole) {
  // One attempt to store a channel name; taken says whether the route should accept it.
  struct Case {
    const char* key;
    std::string name;
    bool taken;
  };
  // The rules differ by platform. Twitch takes letters, digits and underscores, and an empty name
  // to clear the setting. Kick also takes dots and dashes, though not ".." alone. YouTube allows a
  // leading @ and letters beyond ASCII, but not a lone @. The NUL case is given its length, since
  // the literal would otherwise end after "a". The order matters as well: the last accepted name
  // of each platform is what the watches are compared with at the end.
  const std::vector<Case> cases = {
      {"twitch_channel", "a\r\nPRIVMSG #victim :x", false},
      {"twitch_channel", "a\nb", false},
      {"twitch_channel", std::string("a\0b", 3), false},
      {"twitch_channel", "two words", false},
      {"twitch_channel", "#chan", false},
      {"twitch_channel", "a,b", false},
      {"twitch_channel", "a:b", false},
      {"twitch_channel", "caf\xc3\xa9", false},
      {"twitch_channel", "Some_Streamer42", true},
      {"twitch_channel", "", true},
      {"kick_channel", "a/../../b", false},
      {"kick_channel", "a?x=1", false},
      {"kick_channel", "a{b,c}", false},
      {"kick_channel", "..", false},
      {"kick_channel", "a b", false},
      {"kick_channel", "some-streamer_1.x", true},
      {"youtube_channel", "@handle", true},
      {"youtube_channel", "h\xc3\xa4ndle", true},
      {"youtube_channel", "@", false},
      {"youtube_channel", "a\r\nb", false},
      {"youtube_channel", "a/live?x", false},
      {"tiktok_channel", "user&sourceType=1", false},
      {"tiktok_channel", "user#x", false},
      {"tiktok_channel", "user.name_1", true},
      {"tiktok_channel", " ", false},
  };
  SettingsRig rig;
  auto& w = *rig.state().settings_watches;
  // The receivers subscribe before any request, so has_changed reports what the accepted names did
  // and not an earlier value.
  auto twitch = w.twitch.subscribe(), youtube = w.youtube.subscribe(), kick = w.kick.subscribe(),
       tiktok = w.tiktok.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + json(c.name).dump());
    const auto rows_before = rig.count("SELECT COUNT(*) FROM config");
    // A harmless setting travels with each name. If a refused body were stored in part, ai_model
    // would be written and the row count would show it.
    auto r = rig.put("/api/config", json{{"ai_model", "stored-only-with-the-body"}, {c.key, c.name}}.dump());
    if (c.taken) {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(rig.config_row(c.key), std::optional<std::string>(c.name));
      continue;
    }
    EXPECT_EQ(r.status, 400u) << r.body;
    // The message has to name the key and say what is allowed, so that the user can correct it.
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(std::string(c.key) + " may hold only "))
        << r.body;
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config"), rows_before);
    // An earlier accepted name may still be in the row, so the check is that it differs from the
    // refused one, not that it is absent.
    EXPECT_NE(rig.config_row(c.key), std::optional<std::string>(c.name));
  }
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config WHERE key = 'ai_model'"), 1);
  // Only the names taken reached the watches.
  for (auto* rx : {&twitch, &youtube, &kick, &tiktok}) EXPECT_TRUE(rx->has_changed());
  // The last accepted Twitch name was empty. Its row holds the empty string, but the watch reports
  // no channel at all, so listeners do not have to treat "" as a special case.
  EXPECT_EQ(w.twitch.get(), std::nullopt);
  EXPECT_EQ(w.kick.get(), std::optional<std::string>("some-streamer_1.x"));
  EXPECT_EQ(w.youtube.get(), std::optional<std::string>("h\xc3\xa4ndle"));
  EXPECT_EQ(w.tiktok.get(), std::optional<std::string>("user.name_1"));
}

// ---------------------------------------------------------------------------
// Secrets belong to /api/secrets

TEST(ConfigGuard, SecretNamesAreRefusedAndStoreNothing) {
  SettingsRig rig;
  // custom_token gets a row in the secrets table first, so the list also covers a name that is
  // known from stored data.
  rig.plant_secret("custom_token", Bytes(17, 1), Bytes(12, 2));
  // The list includes names that are less obvious as secrets: client and broadcaster ids, the bare
  // prefix "ai_api_key_" with nothing after it, and ai_key_bindings, the agent's own record of
  // what each key was given for.
  const std::vector<std::string> names = {
      "relay_token",  "ai_api_key",          "ai_api_key_openai",    "ai_api_key_",     "obs_ws_password",
      "twitch_token", "twitch_client_id",    "twitch_client_secret", "youtube_api_key", "youtube_token",
      "kick_token",   "kick_broadcaster_id", "stt_deepgram_key",     "custom_token",    "ai_key_bindings",
  };
  // Capturing starts before the first request, so a value logged during any of them would be
  // found.
  LogCapture logs;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto rows_before = rig.count("SELECT COUNT(*) FROM config");
    // As with channel names, a harmless setting goes along to show that the body is refused as a
    // whole.
    auto r = rig.put("/api/config", json{{"ai_model", "m"}, {name, "plain-SECRET-value"}}.dump());
    EXPECT_EQ(r.status, 400u) << r.body;
    // The answer names the offending key but must not repeat its value.
    EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find(name), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("plain-SECRET"), std::string::npos);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config"), rows_before);
  }
  EXPECT_FALSE(rig.config_row("ai_model"));
  EXPECT_EQ(logs.count("plain-SECRET"), 0u);
  // Names that only look alike are settings.
  for (const char* name : {"ai_api_keys", "relay_token_hint", "stt_backend", "kick_channel_key"}) {
    // These guard against matching too widely: ai_api_keys lacks the underscore after the prefix,
    // relay_token_hint only begins like a secret, and kick_channel_key ends in _key without being
    // one.
    SCOPED_TRACE(name);
    EXPECT_EQ(rig.put("/api/config", json{{name, "v"}}.dump()).status, 200u);
  }
}

TEST(ConfigGuard, PlainRowsOfSecretNamesAreNeverAnswered) {
  SettingsRig rig;
  rig.plant_secret("custom_token", Bytes(17, 1), Bytes(12, 2));
  // The rows are written straight to the database because the route would refuse them. They stand
  // for plain values that are already there and must be held back on reading.
  for (const char* name : {"relay_token", "ai_api_key_openai", "twitch_token", "stt_x_key", "custom_token"})
    rig.plant_config(name, std::string("old-plain-") + name);
  rig.plant_config("ai_key_bindings", R"({"ai_api_key":{"base_url":"","provider":"x"}})");
  rig.plant_config("ai_model", "kept");
  auto r = rig.send("GET", "/api/config");
  ASSERT_EQ(r.status, 200u);
  // Searching the whole body for the common prefix also catches a value that appears under another
  // key.
  EXPECT_EQ(r.body.find("old-plain-"), std::string::npos) << r.body;
  auto j = json::parse(r.body);
  for (const char* name :
       {"relay_token", "ai_api_key_openai", "twitch_token", "stt_x_key", "custom_token", "ai_key_bindings"})
    EXPECT_FALSE(j.contains(name)) << name;
  // An ordinary row is still answered, so the filter works on single names and does not empty the
  // reply.
  EXPECT_EQ(j.value("ai_model", ""), "kept");
}

// ---------------------------------------------------------------------------
// A refused body is never echoed

TEST(ConfigGuard, BrokenBodiesAreRefusedWithoutQuotingThem) {
  // A request body and the status it must get: 400 for text that is not valid JSON or cannot be
  // represented, 422 for valid JSON of the wrong shape.
  struct Case {
    std::string body;
    unsigned status;
  };
  // Every body contains the same secret, and the faults come at different places: inside it, right
  // after it, or in a later field. A message that quotes the input near the fault would therefore
  // expose it in some row.
  const std::vector<Case> cases = {
      {"{\"twitch_token\":\"oauth:SECRETVALUE-abc123\n\"}", 400},   // a raw line break in the text
      {"{\"twitch_token\":\"oauth:SECRETVALUE-abc123", 400},        // cut off
      {"{\"twitch_token\":\"oauth:SECRETVALUE-abc123\\q\"}", 400},  // a bad escape
      {"{\"twitch_token\" \"oauth:SECRETVALUE-abc123\"}", 400},     // no colon
      {"{\"twitch_token\":oauth:SECRETVALUE-abc123}", 400},         // not quoted
      {"{\"a\":\"oauth:SECRETVALUE-abc123\",\"b\":true}", 422},     // well formed, wrong type
      {"{\"a\":\"oauth:SECRETVALUE-abc123\",\"b\":1e999}", 400},    // a number out of range
      {"[\"oauth:SECRETVALUE-abc123\"]", 422},                      // not an object
      {"{\"a\":\"oauth:SECRETVALUE-abc123\xff\"}", 400},            // not UTF-8
  };
  SettingsRig rig;
  LogCapture logs;
  // Both routes are held to the same rule, because a secret may be sent to the wrong one by
  // mistake.
  for (const char* path : {"/api/secrets", "/api/config"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body);
      auto r = rig.put(path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      // Two parts of the value are searched for, so that a quotation cut off at either end is
      // found too.
      EXPECT_EQ(r.body.find("SECRETVALUE"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("abc123"), std::string::npos) << r.body;
      // The JSON library's own message quotes the text it had reached after the words "last read".
      // Finding them would mean that message was passed on.
      EXPECT_EQ(r.body.find("last read"), std::string::npos) << r.body;
      // The position of the fault is still given, so the answer is of use without the quotation.
      if (c.status == 400) {
        EXPECT_NE(r.body.find(" at line "), std::string::npos) << r.body;
      }
    }
  }
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_EQ(logs.count("SECRETVALUE"), 0u) << logs.dump();
}

// ---------------------------------------------------------------------------
// The own AI key and the address it was given for

// Two model services: the key's home and somewhere else.
struct AiKeyRig {
  // The two services must be declared before rig: its setup callback calls fill, which asks them
  // for their addresses while rig is being built.
  FakeModelServer home, away;
  SettingsRig rig;
  std::int64_t stream = 0;
  // How many requests of each service earlier calls have already accounted for.
  std::size_t home_seen = 0, away_seen = 0;

  // `environment`: the key and base URL the agent started with.
  explicit AiKeyRig(std::optional<std::pair<std::string, std::string>> environment = std::nullopt)
      : rig([this, environment](Config& c) {
          // Without an environment the configuration is left alone, and the key has to come from
          // the secrets table.
          if (!environment) return;
          c.ai_api_key = environment->first;
          c.ai_base_url = fill(environment->second);
        }) {
    // Both services give the same valid answer, so a call to the wrong one would succeed and only
    // the record of requests shows it.
    for (auto* s : {&home, &away}) s->answer(kSummarySentence, R"({"mood":"calm","topics":[]})");
    auto c = rig.conn();
    EXPECT_TRUE(c.execute("INSERT INTO streams (started_at, title) VALUES ('2026-01-01 10:00:00', 'A')"));
    // The summary route works on a stored stream, so one row is created and its id kept for the
    // calls.
    stream = c.last_insert_rowid();
  }
  // Swaps the words HOME and AWAY for the services' real addresses, which are known only at run
  // time. Both words have four letters, hence the fixed length. "HOME/" becomes the home address
  // with a trailing slash, which one of the cases needs.
  std::string fill(std::string text) const {
    for (auto [mark, url] : {std::pair{"HOME", home.url() + "/v1"}, {"AWAY", away.url() + "/v1"}})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 4, url);
    return text;
  }
  // One model call through the summary route: which service got it, with which key.
  std::pair<std::string, std::string> call() {
    // The status is ignored on purpose: when the key is held back the request fails, and that is
    // an expected result here. What counts is which service was contacted.
    rig.send("POST", "/api/streams/" + std::to_string(stream) + "/summary", "null");
    std::pair<std::string, std::string> out{"none", ""};
    // Looks only at requests that arrived since the last call, then moves the counter forward. If
    // neither service got one, the result stays "none" with an empty key.
    for (auto [name, server, seen] : {std::tuple{"home", &home, &home_seen}, std::tuple{"away", &away, &away_seen}}) {
      auto chats = server->requests_to_chat();
      for (std::size_t i = *seen; i < chats.size(); ++i) {
        EXPECT_EQ(out.first, "none") << "more than one model request";
        out = {name, chats[i].header("authorization").value_or("")};
      }
      *seen = chats.size();
    }
    return out;
  }
};

// Each case is a sequence of changes to settings and secrets, with calls in between that show
// where the key goes. A key may be sent only while the provider and address match those it was
// given for; otherwise no request is made at all.
TEST(AiKeyAddress, ASwitchNeverCarriesTheKeyToAnotherAddress) {
  // One action of a case. PLANT_CONFIG is accepted too and writes a configuration row directly,
  // without the route.
  struct Step {
    const char* method;  // PUT, DELETE, PLANT (a sealed row laid down as an older agent left it), CALL
    std::string path_or_name;
    std::string body;
    std::string where = {};  // CALL: "home", "away" or "none"
    std::string key = {};    // CALL: the key that arrived
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // When this is set, the agent starts with the key and address already configured. In the case
    // that uses it, an empty base URL does not bring the environment's address back: the key is
    // held until HOME is set explicitly.
    std::optional<std::pair<std::string, std::string>> environment = {};  // key and base URL from the environment
  };
  const std::string cfg = "/api/config", sec = "/api/secrets";
  // In the second case the key is given at HOME. Moving the URL to AWAY stops the calls, and
  // "HOME/" brings them back, since a trailing slash is no other address. After the next move the
  // key is given again, which binds it to AWAY. In the third case the OpenAI key belongs to HOME,
  // so choosing that provider again while the URL is still AWAY sends nothing until the URL
  // follows.
  const std::vector<Case> cases = {
      {"another provider without a key, at another address",
       {{"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME","ai_model":"gpt-test"})"},
        {"PUT", sec, R"({"ai_api_key_openai":"sk-openai-1"})"},
        {"CALL", "", "", "home", "Bearer sk-openai-1"},
        {"PUT", cfg, R"({"ai_provider":"anthropic","ai_base_url":"AWAY"})"},
        {"CALL", "", "", "none"},
        {"PUT", sec, R"({"ai_api_key_anthropic":"sk-anthropic-2"})"},
        {"CALL", "", "", "away", "Bearer sk-anthropic-2"},
        {"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME"})"},
        {"CALL", "", "", "home", "Bearer sk-openai-1"}}},
      {"the base URL alone moves",
       {{"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME"})"},
        {"PUT", sec, R"({"ai_api_key":"sk-in-use-1"})"},
        {"CALL", "", "", "home", "Bearer sk-in-use-1"},
        {"PUT", cfg, R"({"ai_base_url":"AWAY"})"},
        {"CALL", "", "", "none"},
        {"PUT", cfg, R"({"ai_base_url":"HOME/"})"},
        {"CALL", "", "", "home", "Bearer sk-in-use-1"},
        {"PUT", cfg, R"({"ai_base_url":"AWAY"})"},
        {"PUT", sec, R"({"ai_api_key":"sk-given-again-2"})"},
        {"CALL", "", "", "away", "Bearer sk-given-again-2"}}},
      {"a provider's key stored for another address",
       {{"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME"})"},
        {"PUT", sec, R"({"ai_api_key_openai":"sk-openai-1"})"},
        {"PUT", cfg, R"({"ai_provider":"anthropic","ai_base_url":"AWAY"})"},
        {"PUT", cfg, R"({"ai_provider":"openai"})"},
        {"CALL", "", "", "none"},
        {"PUT", cfg, R"({"ai_base_url":"HOME"})"},
        {"CALL", "", "", "home", "Bearer sk-openai-1"}}},
      {"the same provider chosen again keeps its key",
       {{"PUT", cfg, R"({"ai_provider":"groq","ai_base_url":"HOME"})"},
        {"PUT", sec, R"({"ai_api_key":"sk-direct-1"})"},
        {"PUT", cfg, R"({"ai_provider":"groq","ai_model":"llama-x"})"},
        {"CALL", "", "", "home", "Bearer sk-direct-1"}}},
      {"a deleted provider key takes the key in use with it",
       {{"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME"})"},
        {"PUT", sec, R"({"ai_api_key_openai":"sk-openai-1"})"},
        {"CALL", "", "", "home", "Bearer sk-openai-1"},
        {"DELETE", sec + "/ai_api_key_openai", ""},
        {"CALL", "", "", "none"}}},
      {"another provider's deleted key leaves the key in use",
       {{"PUT", cfg, R"({"ai_provider":"openai","ai_base_url":"HOME"})"},
        {"PUT", sec, R"({"ai_api_key_openai":"sk-openai-1","ai_api_key_anthropic":"sk-anthropic-2"})"},
        {"DELETE", sec + "/ai_api_key_anthropic", ""},
        {"CALL", "", "", "home", "Bearer sk-openai-1"}}},
      {"a key stored before keys were bound is pinned at the first move",
       {{"PLANT", "ai_api_key", "sk-old-1"},
        {"PLANT_CONFIG", "ai_base_url", "HOME"},
        {"CALL", "", "", "home", "Bearer sk-old-1"},
        {"PUT", cfg, R"({"ai_provider":"anthropic","ai_base_url":"AWAY"})"},
        {"CALL", "", "", "none"}}},
      {"a key from the environment stays with the environment's address",
       {{"CALL", "", "", "home", "Bearer sk-env-1"},
        {"PUT", cfg, R"({"ai_base_url":"AWAY"})"},
        {"CALL", "", "", "none"},
        {"PUT", cfg, R"({"ai_base_url":""})"},
        {"CALL", "", "", "none"},
        {"PUT", cfg, R"({"ai_base_url":"HOME"})"},
        {"CALL", "", "", "home", "Bearer sk-env-1"}},
       std::pair<std::string, std::string>{"sk-env-1", "HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets fresh services and a fresh database, so no key or binding carries over.
    AiKeyRig t(c.environment);
    std::size_t n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n) + " " + s.method + " " + s.path_or_name + " " + s.body);
      const std::string method = s.method;
      if (method == "CALL") {
        EXPECT_EQ(t.call(), std::make_pair(s.where, s.key));
      } else if (method == "PLANT") {
        // The key is sealed with the agent's own secret key, so it can be opened later, but it
        // goes in without passing the route. It therefore has no record of the address it was
        // given for, as in older data.
        auto sealed = encrypt_secret(*t.rig.state().secret_key, s.body);
        ASSERT_TRUE(sealed);
        t.rig.plant_secret(s.path_or_name, sealed->ciphertext, sealed->nonce);
      } else if (method == "PLANT_CONFIG") {
        // Writing the row directly avoids the work the route does when the address changes, so the
        // key is still unbound at the first call.
        t.rig.plant_config(s.path_or_name, t.fill(s.body));
      } else {
        auto r = t.rig.send(method, s.path_or_name, t.fill(s.body));
        // Later steps build on this one, so a refused request ends the test instead of leading to
        // confusing failures further on.
        ASSERT_EQ(r.status, 200u) << r.body;
      }
    }
    // No key ever reached the away service that was not given for it.
    for (const auto& r : t.away.requests_to_chat()) {
      // This goes over all requests of the case once more, including any that arrived outside a
      // CALL step. The two allowed keys are those that were stored while AWAY was the address; a
      // request without a key fails as well.
      const std::string auth = r.header("authorization").value_or("");
      EXPECT_TRUE(auth == "Bearer sk-anthropic-2" || auth == "Bearer sk-given-again-2") << auth;
    }
  }
}

TEST(AiKeyAddress, AFailedCallSaysWhyWithoutTheAddress) {
  AiKeyRig t;
  // The order sets up the mismatch: provider and address first, then the key, which is bound to
  // them, then the move to AWAY.
  ASSERT_EQ(t.rig.put("/api/config", t.fill(R"({"ai_provider":"openai","ai_base_url":"HOME"})")).status, 200u);
  ASSERT_EQ(t.rig.put("/api/secrets", R"({"ai_api_key":"sk-1"})").status, 200u);
  ASSERT_EQ(t.rig.put("/api/config", t.fill(R"({"ai_base_url":"AWAY"})")).status, 200u);
  auto r = t.rig.send("POST", "/api/streams/" + std::to_string(t.stream) + "/summary", "null");
  EXPECT_EQ(r.status, 500u);
  const std::string error = json::parse(r.body)["error"];
  // The message must make clear that the agent held the key back, so that it is not mistaken for a
  // refusal by the service. Neither address may appear in it.
  EXPECT_TRUE(error.starts_with("AI API key not sent: ")) << error;
  EXPECT_EQ(error.find(t.away.url()), std::string::npos) << error;
  EXPECT_EQ(error.find(t.home.url()), std::string::npos) << error;
  // The record beside the keys names what each key was given for.
  auto conn = t.rig.conn();
  auto bindings = ai_key::read_bindings(conn);
  ASSERT_TRUE(bindings.contains("ai_api_key"));
  // The record still names the home address after the move. If changing the URL updated it, the
  // key would follow to the new address at the next call.
  EXPECT_EQ(bindings.at("ai_api_key"), (AiKeyBinding{"openai", t.home.url() + "/v1"}));
}

}  // namespace
}  // namespace vantorel::test
