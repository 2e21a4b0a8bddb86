// The configuration routes on a real server and database file: what
// GET /api/config answers, every effect of PUT /api/config (rows, the
// channel and broadcaster watches, the clips directory, the "channels" and
// "overlay-config" events, the activation of a stored provider key), the
// setup status, the relay credentials and the capabilities probe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "clip/engine.hpp"
#include "core/overlay_settings.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "infra/ffmpeg.hpp"
#include "settings/config_rig.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------------------
// GET /api/config

TEST(ConfigRead, StartUpValuesUnderTheTableRowsAndNoSecret) {
  // The callback fills the start-up Config while the rig is built and the table rows are planted
  // afterwards, so each key below shows which of the two layers the answer took.
  SettingsRig rig([](Config& c) {
    c.twitch_channel = "envchan";
    c.obs_ws_host = "10.0.0.5";
    c.obs_ws_port = 4460;
    c.clip_pre_seconds = 25;
    // The literal is split because "d" is a hex digit: written in one piece, the escape would run
    // on into "dir". The byte 0xff is not valid UTF-8, and the answer must carry the replacement
    // character U+FFFD in its place to stay valid JSON.
    c.recording_dir = std::string(
        "/rec/bad\xff"
        "dir");
    c.ai_provider = "anthropic";
    c.twitch_token = "tok-not-shown";
    c.obs_ws_password = "pw-not-shown";
    c.relay_token = "relay-not-shown";
    c.ai_api_key = "key-not-shown";
  });
  // Planted straight into the table and reloaded, without a PUT. The value is above 65535, yet GET
  // must answer the text of the row and not the start-up port 4460.
  rig.plant_config("obs_ws_port", "70000");
  rig.plant_config("ai_provider", "openai");
  rig.plant_config("overlay.theme", "dark");
  auto r = rig.send("GET", "/api/config");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = json::parse(r.body);
  // The search runs over the raw body, so a secret is found under whatever key it appears; the two
  // checks by name further down would miss a renamed one.
  for (const char* s : {"tok-not-shown", "pw-not-shown", "relay-not-shown", "key-not-shown"})
    EXPECT_EQ(r.body.find(s), std::string::npos) << s;
  EXPECT_FALSE(j.contains("twitch_token"));
  EXPECT_FALSE(j.contains("obs_ws_password"));
  // Numbers are answered as text too, 25 as "25". PUT takes string members only, so a value read
  // here has the type that can be sent back.
  for (const auto& [key, value] : j.items()) EXPECT_TRUE(value.is_string()) << key;

  // Three sources meet in this list: start-up values set above, rows that win over them (openai
  // over anthropic), and clip_post_seconds and relay_port, which the test sets nowhere and which
  // therefore pin the defaults 10 and 443.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"twitch_channel", "envchan"},
      {"obs_ws_host", "10.0.0.5"},
      {"obs_ws_port", "70000"},
      {"clip_pre_seconds", "25"},
      {"clip_post_seconds", "10"},
      {"relay_port", "443"},
      {"recording_dir",
       "/rec/bad\xEF\xBF\xBD"
       "dir"},
      {"ai_provider", "openai"},
      {"overlay.theme", "dark"},
  };
  // The fallback differs from every wanted value, so a missing key fails here and is told apart
  // from an empty one.
  for (const auto& [key, value] : want) EXPECT_EQ(j.value(key, "<absent>"), value) << key;
  // Unset optional texts are left out; the required ones are always there.
  for (const char* absent : {"youtube_channel", "kick_channel", "relay_url", "relay_code", "ai_model"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  // The test sets neither of these, so only their presence is checked and not their value.
  for (const char* present : {"tiktok_signer_path", "clips_dir"}) EXPECT_TRUE(j.contains(present)) << present;
}

// ---------------------------------------------------------------------------
// PUT /api/config: the broadcaster connection

TEST(ConfigUpdate, BroadcasterPortAndHostRules) {
  struct Case {
    std::string body;
    std::string host;
    std::uint16_t port;
  };
  // A leading plus is read, so "+4456" gives 4456, and both ends of the 16-bit range, 0 and 65535,
  // are taken. A sign alone, a negative number, an inner blank, no digits or a value above 65535
  // leaves 4460 in effect.
  const std::vector<Case> cases = {
      {R"({"obs_ws_port":"70000"})", "10.0.0.5", 4460},
      {R"({"obs_ws_port":"+4456"})", "10.0.0.5", 4456},
      {R"({"obs_ws_port":"-1"})", "10.0.0.5", 4460},
      {R"({"obs_ws_port":""})", "10.0.0.5", 4460},
      {R"({"obs_ws_port":"+"})", "10.0.0.5", 4460},
      {R"({"obs_ws_port":"44 56"})", "10.0.0.5", 4460},
      {R"({"obs_ws_port":"65535"})", "10.0.0.5", 65535},
      {R"({"obs_ws_port":"0"})", "10.0.0.5", 0},
      // An empty host is no host: the one in effect stays.
      {R"({"obs_ws_host":""})", "10.0.0.5", 4460},
      {R"({"obs_ws_host":"obs.lan","obs_ws_port":"4470"})", "obs.lan", 4470},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets a rig of its own; with a shared one, a refused port would be compared with
    // what the case before left and not with 4460.
    SettingsRig rig([](Config& cfg) {
      cfg.obs_ws_host = "10.0.0.5";
      cfg.obs_ws_port = 4460;
      // No body names the password. The watch holds host, port and password as one value, so an
      // update that built it from the request alone would lose this one.
      cfg.obs_ws_password = "kept-pw";
    });
    // Subscribed before the request, so has_changed tells whether this PUT woke the follower.
    auto follower = rig.state().settings_watches->obs.subscribe();
    auto r = rig.put("/api/config", c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // Woken even when the value stays as it was.
    EXPECT_TRUE(follower.has_changed());
    // Read right after the answer without polling: the route must have updated the watch before it
    // replies.
    auto obs = rig.state().settings_watches->obs.get();
    EXPECT_EQ(obs.host, c.host);
    EXPECT_EQ(obs.port, c.port);
    EXPECT_EQ(obs.password, std::optional<std::string>("kept-pw"));
    // The text is stored as sent, and GET answers it from the table.
    const json sent = json::parse(c.body);
    // Row and value in effect may differ on purpose: for "70000" the table and GET say 70000 while
    // the watch above still says 4460.
    for (const auto& [key, value] : sent.items()) {
      // config_row opens its own connection, so it sees the row only once the route has committed
      // it.
      EXPECT_EQ(rig.config_row(key), std::optional<std::string>(value.get<std::string>()));
      EXPECT_EQ(rig.get_json("/api/config").value(key, "<absent>"), value.get<std::string>());
    }
  }
}

// ---------------------------------------------------------------------------
// PUT /api/config: channels, the "channels" event, the clips directory

TEST(ConfigUpdate, ChannelWatchesAndTheChannelsEvent) {
  SettingsRig rig([](Config& c) {
    c.twitch_channel = "oldtwitch";
    c.kick_channel = "oldkick";
  });
  // The event reader needs the port of a listening server, and no request has been sent yet that
  // would start it.
  rig.start();
  auto& w = *rig.state().settings_watches;
  // All four are followed although the request names three; the tiktok follower shows that unnamed
  // channels are not woken.
  auto twitch = w.twitch.subscribe(), youtube = w.youtube.subscribe(), kick = w.kick.subscribe(),
       tiktok = w.tiktok.subscribe();
  // Connected before the first PUT, so the frame sent on connect is among those counted at the
  // end.
  EventStreamReader events(rig.server().port, kToken);
  ASSERT_EQ(events.status, 200u);

  // The empty text clears a channel; an equal value still wakes its follower.
  ASSERT_EQ(rig.put("/api/config", R"({"twitch_channel":"","kick_channel":"oldkick","youtube_channel":"yt"})").status,
            200u);
  // The two differ here: the row keeps the empty text, while the watch holds no value at all.
  EXPECT_EQ(rig.config_row("twitch_channel"), std::optional<std::string>(""));
  EXPECT_EQ(w.twitch.get(), std::nullopt);
  EXPECT_EQ(w.youtube.get(), std::optional<std::string>("yt"));
  EXPECT_EQ(w.kick.get(), std::optional<std::string>("oldkick"));
  EXPECT_TRUE(twitch.has_changed());
  EXPECT_TRUE(youtube.has_changed());
  EXPECT_TRUE(kick.has_changed());
  EXPECT_FALSE(tiktok.has_changed());
  // The condition passes over the frame sent on connect, in which youtube is not yet "yt".
  auto frame = events.wait_for("channels", [](const json& d) { return d.value("youtube", "") == "yt"; });
  ASSERT_TRUE(frame);
  // The event carries the full set of channels and not just the changed ones, and a channel that
  // is not set is an empty text, not null.
  EXPECT_EQ(frame->data,
            json({{"twitch", ""}, {"youtube", "yt"}, {"kick", "oldkick"}, {"tiktok", ""}, {"twitch_id", ""}}));

  // Any member named like a channel publishes one event; others publish none.
  ASSERT_EQ(rig.put("/api/config", R"({"channel":"a","my_channel_x":"b"})").status, 200u);
  // What counts is a name that ends in "_channel". Both of these do, and together they give one
  // event; "channel" and "my_channel_x" in the request before hold the word without that ending
  // and give none.
  ASSERT_EQ(rig.put("/api/config", R"({"_channel":"c","other_channel":"d"})").status, 200u);
  ASSERT_EQ(rig.put("/api/config", R"({"overlay.mark":"1"})").status, 200u);
  // This later event marks the point up to which the stream has been read; counting without it
  // could miss a channels frame still on its way.
  ASSERT_TRUE(events.wait_for("overlay-config", [](const json& d) { return d.contains("overlay.mark"); }));
  std::size_t channel_frames = 0;
  for (const auto& f : events.frames()) channel_frames += f.event == "channels";
  // The first frame on connect, the first request's and the third request's.
  EXPECT_EQ(channel_frames, 3u);
  // "_channel" and "other_channel" publish the event but belong to no connector, so no watch
  // moves.
  EXPECT_FALSE(tiktok.has_changed());
}

TEST(ConfigUpdate, ClipsDirectoryInUse) {
  SettingsRig rig([](Config& c) { c.clips_dir = "/clips/start"; });
  // Unlike a channel, an empty clips directory clears nothing: the row is stored, but the engine
  // goes on with /clips/start.
  ASSERT_EQ(rig.put("/api/config", R"({"clips_dir":""})").status, 200u);
  EXPECT_EQ(rig.config_row("clips_dir"), std::optional<std::string>(""));
  EXPECT_EQ(current_clips_dir(*rig.state().clip_engine), "/clips/start");
  ASSERT_EQ(rig.put("/api/config", R"({"clips_dir":"/clips/new place"})").status, 200u);
  EXPECT_EQ(current_clips_dir(*rig.state().clip_engine), "/clips/new place");
}

// ---------------------------------------------------------------------------
// PUT /api/config: the overlay settings

TEST(ConfigUpdate, OverlayEventCarriesEveryOverlayRowAndMatchesTheLiveCopy) {
  SettingsRig rig;
  rig.plant_config("overlay.theme", "dark");
  rig.plant_config("overlay.position", "top-left");
  // Near miss for the filter: the name starts with "overlay" but lacks the dot, so the row must
  // stay out of the event.
  rig.plant_config("overlays_misnamed", "x");
  rig.plant_config("obs_ws_host", "h");
  rig.start();
  EventStreamReader events(rig.server().port, kToken);
  ASSERT_EQ(events.status, 200u);
  ASSERT_EQ(rig.put("/api/config", R"({"overlay.scale":"2"})").status, 200u);
  // The reader may first get the frame sent on connect, which holds only the planted rows; waiting
  // for overlay.scale skips it.
  auto frame = events.wait_for("overlay-config", [](const json& d) { return d.contains("overlay.scale"); });
  ASSERT_TRUE(frame);
  // One member was sent, three are expected: a client can replace its whole overlay state with a
  // frame and need not merge.
  const json want = {{"overlay.position", "top-left"}, {"overlay.scale", "2"}, {"overlay.theme", "dark"}};
  EXPECT_EQ(frame->data, want);
  auto live = rig.state().overlay_settings.get().json;
  ASSERT_TRUE(live);
  // Parsed before comparing, so the order of keys and the spacing in the live text do not matter.
  EXPECT_EQ(json::parse(*live), want);
  // A new client's first frame is that same copy.
  EventStreamReader later(rig.server().port, kToken);
  // The condition accepts whatever comes, so this is the first overlay frame the new client
  // receives.
  auto first = later.wait_for("overlay-config", [](const json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, want);
}

// ---------------------------------------------------------------------------
// PUT /api/config: the provider key

TEST(ConfigUpdate, ChosenProviderActivatesItsStoredKeyByteForByte) {
  SettingsRig rig;
  LogCapture logs;
  // Zero bytes and bytes above 0x7F are included because handling the value as text would cut or
  // alter it on the way from one row to the other.
  const Bytes ct = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0x01, 0x02, 0x03, 0x04,
                    0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  const Bytes nonce = {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  rig.plant_secret("ai_api_key_openai", ct, nonce);
  rig.plant_secret("ai_api_key_Other", Bytes{1, 2, 3}, Bytes{4, 5, 6});

  // No trimming, no case change: these providers have no stored key.
  for (const char* provider : {"OpenAI", " openai", "anthropic"}) {
    SCOPED_TRACE(provider);
    ASSERT_EQ(rig.put("/api/config", json({{"ai_provider", provider}}).dump()).status, 200u);
    // A provider without a stored key is still a valid choice: its name is saved exactly as sent,
    // and only the activation is left out.
    EXPECT_EQ(rig.config_row("ai_provider"), std::optional<std::string>(provider));
    EXPECT_FALSE(rig.secret_row("ai_api_key"));
  }
  EXPECT_FALSE(logs.contains("activated stored API key"));

  ASSERT_EQ(rig.put("/api/config", R"({"ai_provider":"openai"})").status, 200u);
  // Activation copies the provider's ciphertext and nonce together into the ai_api_key row. They
  // must stay a pair, since the ciphertext cannot be opened with another nonce.
  auto active = rig.secret_row("ai_api_key");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->first, ct);
  EXPECT_EQ(active->second, nonce);
  // The log capture has run since before the first PUT, so one line in all means that only this
  // request activated a key.
  EXPECT_EQ(logs.count("activated stored API key for provider"), 1u);
  EXPECT_TRUE(logs.contains("provider=openai")) << logs.dump();
  // The provider's own row stays.
  EXPECT_TRUE(rig.secret_row("ai_api_key_openai"));
}

// ---------------------------------------------------------------------------
// PUT /api/config: refused bodies and the empty body

TEST(ConfigUpdate, RefusedBodiesStoreNothing) {
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    unsigned status;
  };
  // The object bodies start with a good member, "early", so storing members before the whole body
  // is checked would leave a row behind. JSON of the wrong shape gives 422, text that does not
  // parse (the missing brace) gives 400, and a wrong content type gives 415 even with a good body.
  const std::vector<Case> cases = {
      {R"({"early":"1","obs_ws_port":4456})", {"content-type: application/json"}, 422},
      {R"({"early":"1","flag":true})", {"content-type: application/json"}, 422},
      {R"({"early":"1","nested":{"a":"b"}})", {"content-type: application/json"}, 422},
      {R"({"early":"1","gone":null})", {"content-type: application/json"}, 422},
      {R"(["early","1"])", {"content-type: application/json"}, 422},
      {R"("early")", {"content-type: application/json"}, 422},
      {R"({"early":"1")", {"content-type: application/json"}, 400},
      {R"({"early":"1"})", {"content-type: text/plain"}, 415},
  };
  // One rig serves all cases, because none of them may change anything; an effect of any case
  // shows in the checks after the loop.
  SettingsRig rig([](Config& c) { c.obs_ws_port = 4460; });
  auto follower = rig.state().settings_watches->obs.subscribe();
  // Compared with a count taken beforehand, so rows the agent itself may have put there do not
  // matter.
  const auto rows_before = rig.count("SELECT COUNT(*) FROM config");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rig.send("PUT", "/api/config", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config"), rows_before);
  EXPECT_FALSE(rig.config_row("early"));
  EXPECT_FALSE(follower.has_changed());
  EXPECT_EQ(rig.state().settings_watches->obs.get().port, 4460);
}

TEST(ConfigUpdate, AMemberTheDatabaseRefusesPartWayStoresNoneAndChangesNothingLive) {
  SettingsRig rig;
  {
    // The block closes this connection before the request, so it cannot hold the database while
    // the server writes.
    auto c = rig.conn();
    // The trigger is kept in the database file, so it also fires for the server's own connection.
    // RAISE(ABORT) undoes only the failing statement; the rows inserted earlier go away only if
    // the route rolls back its whole transaction.
    ASSERT_TRUE(
        c.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = 'm_refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto twitch = rig.state().settings_watches->twitch.subscribe();
  const auto rows_before = rig.count("SELECT COUNT(*) FROM config");
  // Members stored before the refused one (in key order) and after it.
  auto r = rig.put("/api/config", R"({"a_first":"1","m_refused":"2","overlay.theme":"dark","twitch_channel":"chan"})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config"), rows_before);
  for (const char* key : {"a_first", "overlay.theme", "twitch_channel"}) EXPECT_FALSE(rig.config_row(key)) << key;
  // Watches and the live overlay copy may follow only after the store has succeeded; otherwise
  // connectors would run on settings that the table does not have.
  EXPECT_FALSE(twitch.has_changed());
  auto live = rig.state().overlay_settings.get().json;
  // The live copy may be absent altogether. Dereferencing it in the message is fine, since the
  // message is built only on failure, and failure implies a value.
  EXPECT_TRUE(!live || live->find("dark") == std::string::npos) << *live;

  // Without the refused member the same body is stored whole.
  ASSERT_EQ(rig.put("/api/config", R"({"a_first":"1","overlay.theme":"dark","twitch_channel":"chan"})").status, 200u);
  // The same server accepts this write, so the failed request left no open transaction behind.
  EXPECT_EQ(rig.config_row("a_first"), "1");
  EXPECT_EQ(rig.config_row("twitch_channel"), "chan");
}

TEST(ConfigUpdate, EmptyBodyDoesNothingButAnswerAndLog) {
  SettingsRig rig;
  rig.start();
  LogCapture logs;
  auto& w = *rig.state().settings_watches;
  auto twitch = w.twitch.subscribe();
  auto obs = w.obs.subscribe();
  EventStreamReader events(rig.server().port, kToken);
  ASSERT_EQ(events.status, 200u);
  const auto rows_before = rig.count("SELECT COUNT(*) FROM config");
  auto r = rig.put("/api/config", "{}");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM config"), rows_before);
  EXPECT_FALSE(twitch.has_changed());
  EXPECT_FALSE(obs.has_changed());
  // Nothing is expected, so there is no event to wait for; the stream is read for a fixed time
  // before its frames are judged.
  events.read_for(300ms);
  // No overlay rows were planted, so not even the connect may bring such a frame.
  for (const auto& f : events.frames()) EXPECT_NE(f.event, "overlay-config");
  std::size_t channel_frames = 0;
  for (const auto& f : events.frames()) channel_frames += f.event == "channels";
  EXPECT_EQ(channel_frames, 1u);  // the one on connect
  // The log line may be written after the answer has gone out, hence the wait before its text is
  // checked.
  ASSERT_TRUE(logs.wait_for("config updated via API", 5s));
  EXPECT_TRUE(logs.contains("config updated via API keys=[]")) << logs.dump();
}

TEST(ConfigUpdate, LogLineNamesTheKeysAndNoValue) {
  SettingsRig rig;
  LogCapture logs;
  // Both values share the ending "-xyz", so one search over everything captured finds either of
  // them in any line.
  ASSERT_EQ(rig.put("/api/config", R"({"ai_model":"value-one-xyz","obs_ws_host":"value-two-xyz"})").status, 200u);
  ASSERT_TRUE(logs.wait_for("config updated via API", 5s));
  auto line = logs.matching("config updated via API").front();
  EXPECT_NE(line.find("ai_model"), std::string::npos) << line;
  EXPECT_NE(line.find("obs_ws_host"), std::string::npos) << line;
  EXPECT_EQ(logs.dump().find("-xyz"), std::string::npos) << logs.dump();
}

// ---------------------------------------------------------------------------
// GET /api/setup-status

TEST(SetupStatus, ForcedSkippedAndConfiguredChannels) {
  // force is the environment variable, with nullopt for unset, which differs from empty. rows are
  // planted in the table, and channel_at_start sets a channel in the start-up Config instead.
  struct Case {
    std::string name;
    std::optional<std::string> force;
    std::vector<std::pair<std::string, std::string>> rows;
    bool channel_at_start;
    bool needs_setup;
  };
  // The force is looked at first and wins over both a skip and a channel, but only as exactly "1"
  // or "true". Without it, setup is needed unless setup_skipped is exactly "true" or one of the
  // known channels has a text that is not empty.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, {}, false, true},
      {"forced by 1 over a channel", "1", {}, true, true},
      {"forced by true over a skip", "true", {{"setup_skipped", "true"}}, false, true},
      {"TRUE is no force", "TRUE", {{"setup_skipped", "true"}}, false, false},
      {"yes is no force", "yes", {{"twitch_channel", "c"}}, false, false},
      {"empty force", "", {{"setup_skipped", "true"}}, false, false},
      {"skipped", std::nullopt, {{"setup_skipped", "true"}}, false, false},
      {"True is not skipped", std::nullopt, {{"setup_skipped", "True"}}, false, true},
      {"channel only in the environment", std::nullopt, {}, true, false},
      {"channel row", std::nullopt, {{"kick_channel", "k"}}, false, false},
      {"a blank counts as a channel", std::nullopt, {{"tiktok_channel", " "}}, false, false},
      {"an empty channel row is none", std::nullopt, {{"youtube_channel", ""}}, false, true},
      {"an unknown row is no channel", std::nullopt, {{"other_channel", "x"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig, so the variable is set while the rig is built and outlives it, and
    // is held for this case alone.
    std::optional<ScopedEnv> force;
    if (c.force) force.emplace("VANTOREL_FORCE_SETUP", *c.force);
    SettingsRig rig([&](Config& cfg) {
      if (c.channel_at_start) cfg.youtube_channel = "envchan";
    });
    for (const auto& [k, v] : c.rows) rig.plant_config(k, v);
    EXPECT_EQ(rig.get_json("/api/setup-status"), json({{"needs_setup", c.needs_setup}}));
  }
}

// ---------------------------------------------------------------------------
// GET /api/relay-credentials

TEST(RelayCredentialsRead, CodeInUseAndWhetherATokenIsWithoutTheToken) {
  // code and token come from the start-up Config; paired is an override set at run time, which
  // replaces them as a whole.
  struct Case {
    std::string name;
    std::optional<std::string> code, token;
    std::optional<RelayOverride> paired;
    std::string body;
  };
  // In the last case the Config has CODE-OLD and no token, yet the answer is CODE-NEW with a token
  // set: both fields must be taken from the override, not one from each source.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, R"({"relay_code":null,"relay_token_set":false})"},
      {"configured", "CODE-1", "relay-secret-token-1", std::nullopt,
       R"({"relay_code":"CODE-1","relay_token_set":true})"},
      {"empty texts count as none", "", "", std::nullopt, R"({"relay_code":null,"relay_token_set":false})"},
      {"code without token", "CODE-2", std::nullopt, std::nullopt,
       R"({"relay_code":"CODE-2","relay_token_set":false})"},
      {"paired at run time", "CODE-OLD", std::nullopt,
       RelayOverride{"https://relay.invalid", "CODE-NEW", "relay-secret-token-2", 443},
       R"({"relay_code":"CODE-NEW","relay_token_set":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig([&](Config& cfg) {
      cfg.relay_code = c.code;
      cfg.relay_token = c.token;
    });
    if (c.paired) set_relay_override(rig.state(), c.paired);
    auto r = rig.send("GET", "/api/relay-credentials");
    ASSERT_EQ(r.status, 200u);
    // The exact text is compared, so a missing code must be null and not an empty string.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find("relay-secret-token"), std::string::npos);
  }
  // Behind the token like every route.
  SettingsRig rig([](Config& cfg) { cfg.relay_code = "CODE-1"; });
  // Started by hand because the request goes through fetch directly; the rig's own send would add
  // the token.
  rig.start();
  EXPECT_EQ(fetch(rig.server().port, "GET", "/api/relay-credentials").status, 401u);
}

// ---------------------------------------------------------------------------
// GET /api/system/capabilities

TEST(Capabilities, ArchiveToolProbeAndTheEncoders) {
  TempDir bin;
  std::filesystem::create_directories(bin / "with");
  std::filesystem::create_directories(bin / "without");
  {
    // The script fails with status 1 and the tool still counts as present: the probe asks whether
    // 7z can be started, not how it ends.
    std::ofstream f(bin / "with" / "7z");
    f << "#!/bin/sh\nexit 1\n";
  }
  // A newly written file has no execute permission, so it is granted here; its absence is the only
  // thing that matters in the other directory.
  std::filesystem::permissions(bin / "with" / "7z", std::filesystem::perms::owner_all);
  {
    std::ofstream f(bin / "without" / "7z");  // not executable: cannot start
    f << "#!/bin/sh\nexit 0\n";
  }
  struct Case {
    std::string path;
    bool has_7z;
  };
  const std::vector<Case> cases = {{(bin / "with").string(), true}, {(bin / "without").string(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // PATH holds this one directory, so a 7z installed on the machine cannot decide the result.
    // The script still runs because it names its shell by absolute path.
    ScopedEnv path("PATH", c.path);
    SettingsRig rig;
    // A ready-made result replaces the encoder check before the first request, so the answer does
    // not depend on the machine's hardware or its ffmpeg. The mixed true, false, true would expose
    // flags that were swapped with their neighbour.
    rig.state().encoders = std::make_shared<EncoderCheck>(
        rig.server().io().get_executor(), EncoderSupport{{"h264_nvenc", "hevc_vaapi"}, true, false, true});
    auto r = rig.send("GET", "/api/system/capabilities");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::string(R"({"gpu_encoders":["h264_nvenc","hevc_vaapi"],"has_7z":)") +
                          (c.has_7z ? "true" : "false") +
                          R"(,"has_libopus":true,"has_libsvtav1":false,"has_libx265":true})");
  }
}

}  // namespace
}  // namespace vantorel::test
