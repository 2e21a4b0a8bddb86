// The secrets routes on a real server and database file: sealed rows (their
// nonce and tag), the flags GET reports, deletion, the credentials AppState
// keeps live, the watches a PUT wakes, and that no value reaches a log line
// or a reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/log_capture.hpp"
#include "fakes/tls.hpp"
#include "infra/crypto.hpp"
#include "settings/config_rig.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The flag cases overlay their differences on this object and compare the whole reply with the
// result. A fixed name added to the reply, or dropped from it, therefore has to be changed here
// too.
const json kNothingSet = {{"twitch_token", false}, {"youtube_api_key", false},     {"youtube_token", false},
                          {"kick_token", false},   {"kick_broadcaster_id", false}, {"obs_ws_password", false},
                          {"relay_token", false},  {"ai_api_key", false}};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SecretsStore, SealedRowsWithTheirOwnNonceAndNoValueInLogsOrReplies) {
  SettingsRig rig;
  LogCapture logs;
  auto r = rig.put("/api/secrets", R"({"twitch_token":"abc123"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto row = rig.secret_row("twitch_token");
  ASSERT_TRUE(row);
  // These names refer into row, which has to stay alive and unchanged until the second PUT's row
  // has been compared with them.
  const auto& [ciphertext, nonce] = *row;
  EXPECT_EQ(nonce.size(), 12u);
  // Six bytes of text and a 16-byte tag make 22. The text part comes first, so the next check
  // looks at those six bytes alone.
  EXPECT_EQ(ciphertext.size(), 6u + 16u);
  EXPECT_NE(Bytes(ciphertext.begin(), ciphertext.begin() + 6), bytes_of("abc123"));
  // Opening the row here shows that the stored nonce and ciphertext are all that is needed besides
  // the key.
  auto plain = decrypt_secret(SecretKey{}, ciphertext, nonce);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "abc123");

  // The same text again: a new nonce and a new ciphertext.
  ASSERT_EQ(rig.put("/api/secrets", R"({"twitch_token":"abc123"})").status, 200u);
  auto again = rig.secret_row("twitch_token");
  ASSERT_TRUE(again);
  EXPECT_NE(again->second, nonce);
  EXPECT_NE(again->first, ciphertext);
  // The second PUT replaced the row under the same name instead of adding one beside it.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets WHERE key = 'twitch_token'"), 1);

  auto flags = rig.send("GET", "/api/secrets");
  ASSERT_EQ(flags.status, 200u);
  // The fallback is false, so a reply without the key fails here just as a false flag does.
  EXPECT_EQ(json::parse(flags.body).value("twitch_token", false), true);
  ASSERT_EQ(rig.send("DELETE", "/api/secrets/twitch_token").status, 200u);

  // The deletion is the last request to log, so its line is awaited before the earlier ones are
  // counted.
  ASSERT_TRUE(logs.wait_for("secret deleted via API", 5s));
  EXPECT_EQ(logs.count("secrets updated via API"), 2u);
  // The log names the keys as a quoted JSON array, which is why the inner quotes appear escaped in
  // the expected line.
  EXPECT_EQ(logs.count(R"(secrets updated via API keys="[\"twitch_token\"]")"), 2u) << logs.dump();
  EXPECT_TRUE(logs.contains("key=twitch_token")) << logs.dump();
  EXPECT_EQ(logs.dump().find("abc123"), std::string::npos) << logs.dump();
  EXPECT_EQ(flags.body.find("abc123"), std::string::npos);
}

TEST(SecretsStore, EveryMemberSealedAndAnEmptyValueStoredToo) {
  SettingsRig rig;
  ASSERT_EQ(rig.put("/api/secrets", R"({"obs_ws_password":"","custom_thing":"x y","kick_token":"k"})").status, 200u);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"obs_ws_password", ""}, {"custom_thing", "x y"}, {"kick_token", "k"}}) {
    SCOPED_TRACE(name);
    auto row = rig.secret_row(name);
    ASSERT_TRUE(row);
    // The length follows the text: 16 bytes for the empty value, which is the tag alone, 19 for "x
    // y" and 17 for "k".
    EXPECT_EQ(row->first.size(), value.size() + 16u);
    EXPECT_EQ(row->second.size(), 12u);
    // The fallback is a text none of the values has. With an empty fallback, a failed decryption
    // of obs_ws_password would pass as its expected empty value.
    EXPECT_EQ(decrypt_secret(SecretKey{}, row->first, row->second).value_or("<failed>"), value);
  }
  // Each its own nonce.
  EXPECT_NE(rig.secret_row("obs_ws_password")->second, rig.secret_row("kick_token")->second);
}

TEST(SecretsStore, RefusedBodiesStoreNothing) {
  SettingsRig rig;
  // The first body pairs a valid member with a number, so the zero count below also shows that the
  // valid one is not stored on its own. The others are an array in place of an object, and a null
  // value.
  for (const char* body :
       {R"({"twitch_token":"a","kick_token":5})", R"(["twitch_token","a"])", R"({"twitch_token":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(rig.put("/api/secrets", body).status, 422u);
  }
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 0);
}

TEST(SecretsStore, ANameTheDatabaseRefusesPartWayStoresNoneAndWakesNothing) {
  SettingsRig rig([](Config& cfg) { cfg.twitch_channel = "tw"; });
  {
    auto c = rig.conn();
    // The trigger becomes part of the database itself, so it also acts on inserts made through the
    // server's own connection. It aborts on one name and lets others through.
    ASSERT_TRUE(
        c.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON secrets WHEN NEW.key = 'm_refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // Subscribed before the PUT, so that a wake caused by the request would show as a change.
  auto twitch = rig.state().settings_watches->twitch.subscribe();
  // The refused name stands in the middle both as written and in alphabetical order. Whichever of
  // these orders the rows are written in, one insert comes before the failure and has to be undone
  // with it.
  auto r = rig.put("/api/secrets", R"({"a_first":"x","m_refused":"y","twitch_token":"z"})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_FALSE(twitch.has_changed());
  // The same request without the refused name goes through, so the failure left nothing behind
  // that blocks later writes.
  ASSERT_EQ(rig.put("/api/secrets", R"({"a_first":"x","twitch_token":"z"})").status, 200u);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 2);
}

// ---------------------------------------------------------------------------
// GET /api/secrets

TEST(SecretsFlags, FixedNamesProviderKeysAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;
    std::function<void(Config&)> configure;
    json extra;  // keys that differ from kNothingSet
  };
  // Besides the fixed names, a stored name is reported when it starts with "ai_api_key_", in that
  // case and with the underscore. Nothing has to follow: "ai_api_key_" itself is listed, while
  // "ai_api_keyx" and "AI_API_KEY_X" are not.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, json::object()},
      {"stored fixed names", {"youtube_token", "relay_token"}, {}, {{"youtube_token", true}, {"relay_token", true}}},
      {"names that are read but not reported",
       {"twitch_client_id", "twitch_client_secret", "custom"},
       {},
       json::object()},
      {"provider keys",
       {"ai_api_key_openai", "ai_api_key_", "ai_api_key"},
       {},
       {{"ai_api_key_openai", true}, {"ai_api_key_", true}, {"ai_api_key", true}}},
      {"too short or other case", {"ai_api_key", "AI_API_KEY_X", "ai_api_keyx"}, {}, {{"ai_api_key", true}}},
      {"start-up values",
       {},
       [](Config& c) {
         c.twitch_token = "t";
         c.obs_ws_password = "p";
         c.kick_broadcaster_id = "b";
         c.relay_token = "r";
       },
       {{"twitch_token", true}, {"obs_ws_password", true}, {"kick_broadcaster_id", true}, {"relay_token", true}}},
      {"an empty relay token is none", {}, [](Config& c) { c.relay_token = ""; }, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig(c.configure);
    // These bytes were not made by encrypt_secret; they just have the sizes of a sealed one-byte
    // value, 1 + 16 and 12. The flag thus has to come from the row being there, not from opening
    // it.
    for (const auto& name : c.stored) rig.plant_secret(name, Bytes(17, 1), Bytes(12, 2));
    json want = kNothingSet;
    // update overwrites the fixed flags and adds names that are not among them, such as
    // ai_api_key_openai. Comparing whole objects then also catches a name reported in excess.
    want.update(c.extra);
    EXPECT_EQ(rig.get_json("/api/secrets"), want);
  }
}

TEST(SecretsFlags, RunTimePairingReportsTheRelayToken) {
  SettingsRig rig;
  // Set on the running state, with no row stored and no token configured by this test, so the flag
  // has to take the override into account.
  set_relay_override(rig.state(), RelayOverride{"https://relay.invalid", "CODE", "paired-token", 443});
  auto j = rig.get_json("/api/secrets");
  EXPECT_EQ(j.value("relay_token", false), true);
}

// ---------------------------------------------------------------------------
// DELETE /api/secrets/{key}

TEST(SecretsDelete, RemovesOneRowAndAnswersOkForAnyName) {
  SettingsRig rig([](Config& c) { c.twitch_token = "from-environment"; });
  ASSERT_EQ(rig.put("/api/secrets", R"({"twitch_token":"t2","youtube_token":"y2","ai_api_key_x":"k"})").status, 200u);
  // The first name has no row, and youtube_token comes twice, its row already gone the second
  // time. Both get the same answer as a real removal.
  for (const char* path : {"/api/secrets/never_stored", "/api/secrets/youtube_token", "/api/secrets/twitch_token",
                           "/api/secrets/ai_api_key_x", "/api/secrets/youtube_token"}) {
    SCOPED_TRACE(path);
    auto r = rig.send("DELETE", path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 0);
  auto j = rig.get_json("/api/secrets");
  // The value the agent started with still counts as set.
  EXPECT_EQ(j.value("twitch_token", false), true);
  // The fallback is true here, so the key must be present and false. A provider key behaves
  // differently: once its row is gone, the name itself leaves the reply.
  EXPECT_EQ(j.value("youtube_token", true), false);
  EXPECT_FALSE(j.contains("ai_api_key_x"));
}

TEST(SecretsDelete, AnEncodedNameReachesTheRow) {
  SettingsRig rig;
  rig.plant_secret("odd name/x", Bytes(17, 1), Bytes(12, 2));
  // %20 stands for the space and %2F for the slash. The encoded slash must not split the path, or
  // the name would end at "odd name" and the row would stay.
  EXPECT_EQ(rig.send("DELETE", "/api/secrets/odd%20name%2Fx").status, 200u);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM secrets"), 0);
}

// ---------------------------------------------------------------------------
// Live effects

TEST(SecretsLive, PutWakesTheWatchesThatUseTheNames) {
  struct Case {
    std::string body;
    bool twitch, youtube, kick, obs;
  };
  // The three Twitch names wake the one Twitch watch, and likewise for YouTube and Kick. Relay, AI
  // and unknown names are stored without waking any of the four.
  const std::vector<Case> cases = {
      {"{}", false, false, false, false},
      {R"({"twitch_token":"a"})", true, false, false, false},
      {R"({"twitch_client_id":"a"})", true, false, false, false},
      {R"({"twitch_client_secret":"a"})", true, false, false, false},
      {R"({"youtube_token":"a","youtube_api_key":"b"})", false, true, false, false},
      {R"({"kick_broadcaster_id":"a"})", false, false, true, false},
      {R"({"kick_token":"a"})", false, false, true, false},
      {R"({"obs_ws_password":"a"})", false, false, false, true},
      {R"({"relay_token":"a","ai_api_key":"b","other":"c"})", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // YouTube is left without a channel on purpose: its watch is still woken in its case, and its
    // value stays empty.
    SettingsRig rig([](Config& cfg) {
      cfg.twitch_channel = "tw";
      cfg.kick_channel = "ki";
    });
    auto& w = *rig.state().settings_watches;
    // Each case has its own rig and subscribes before its PUT, so has_changed tells of that one
    // request.
    auto twitch = w.twitch.subscribe(), youtube = w.youtube.subscribe(), kick = w.kick.subscribe();
    auto obs = w.obs.subscribe();
    ASSERT_EQ(rig.put("/api/secrets", c.body).status, 200u);
    EXPECT_EQ(twitch.has_changed(), c.twitch);
    EXPECT_EQ(youtube.has_changed(), c.youtube);
    EXPECT_EQ(kick.has_changed(), c.kick);
    EXPECT_EQ(obs.has_changed(), c.obs);
    // A woken channel keeps its value.
    EXPECT_EQ(w.twitch.get(), std::optional<std::string>("tw"));
    EXPECT_EQ(w.kick.get(), std::optional<std::string>("ki"));
    EXPECT_EQ(w.youtube.get(), std::nullopt);
  }
}

TEST(SecretsLive, BroadcasterPasswordKeepsHostAndPort) {
  SettingsRig rig([](Config& c) {
    c.obs_ws_host = "10.1.1.1";
    c.obs_ws_port = 4999;
    c.obs_ws_password = "old";
  });
  auto& obs = rig.state().settings_watches->obs;
  ASSERT_EQ(rig.put("/api/secrets", R"({"obs_ws_password":"new-pw"})").status, 200u);
  // The request carried the password alone; host and port come from the configuration the rig
  // started with.
  EXPECT_EQ(obs.get(), (ObsConnectionSettings{"10.1.1.1", 4999, "new-pw"}));
  // A stored empty text clears the password.
  ASSERT_EQ(rig.put("/api/secrets", R"({"obs_ws_password":""})").status, 200u);
  // The password becomes nullopt, not an empty string, and does not fall back to "old".
  EXPECT_EQ(obs.get(), (ObsConnectionSettings{"10.1.1.1", 4999, std::nullopt}));
}

// The state's own configuration stands for what the environment gave.
TEST(SecretsLive, CredentialsFollowPutAndDelete) {
  SettingsRig rig([](Config& c) {
    c.youtube_token = "yt-start";
    c.kick_token = "kick-start";
    c.kick_broadcaster_id = "bid-start";
  });
  AppState& s = rig.state();
  // Asks for the current configuration on each call and returns a copy of the field, so a check
  // after a PUT or DELETE sees its effect and no result refers into a replaced configuration.
  auto in_effect = [&](std::optional<std::string> Config::*field) { return (*current_config(s)).*field; };
  EXPECT_EQ(in_effect(&Config::youtube_token), std::optional<std::string>("yt-start"));

  ASSERT_EQ(
      rig.put("/api/secrets", R"({"youtube_token":"yt-new","kick_token":"kick-new","kick_broadcaster_id":""})").status,
      200u);
  EXPECT_EQ(in_effect(&Config::youtube_token), std::optional<std::string>("yt-new"));
  EXPECT_EQ(in_effect(&Config::kick_token), std::optional<std::string>("kick-new"));
  EXPECT_EQ(in_effect(&Config::kick_broadcaster_id), std::nullopt);  // a stored empty text clears it

  // A removed secret falls back to what the environment gives.
  ASSERT_EQ(rig.send("DELETE", "/api/secrets/kick_token").status, 200u);
  // The row removed here held an empty text. Having it meant no value at all; having no row brings
  // "bid-start" back.
  ASSERT_EQ(rig.send("DELETE", "/api/secrets/kick_broadcaster_id").status, 200u);
  EXPECT_EQ(in_effect(&Config::kick_token), std::optional<std::string>("kick-start"));
  EXPECT_EQ(in_effect(&Config::kick_broadcaster_id), std::optional<std::string>("bid-start"));
  EXPECT_EQ(in_effect(&Config::youtube_token), std::optional<std::string>("yt-new"));
  // Other names leave them alone.
  ASSERT_EQ(rig.put("/api/secrets", R"({"kick_broadcaster_id":"bid-2"})").status, 200u);
  // This name was not stored in this test. Its removal must neither undo the "bid-2" just written
  // nor disturb the kick_token that has already fallen back.
  ASSERT_EQ(rig.send("DELETE", "/api/secrets/twitch_token").status, 200u);
  EXPECT_EQ(in_effect(&Config::kick_broadcaster_id), std::optional<std::string>("bid-2"));
  EXPECT_EQ(in_effect(&Config::kick_token), std::optional<std::string>("kick-start"));
}

}  // namespace
}  // namespace vantorel::test
