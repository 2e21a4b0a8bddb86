// The live event catalogue and GET /api/events on a real connection.
#include <nlohmann/json.hpp>

#include <cmath>

#include <boost/asio/use_future.hpp>

#include "core/event_builders.hpp"
#include "core/overlay_settings.hpp"
#include "db/settings.hpp"
#include "server/sse.hpp"
#include "server_fixture.hpp"
#include "settings/room.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
// Ties each kind to its wire name in both directions: the loop turns every index below
// kSseKindCount into a kind, takes its name and expects the lookup to lead back to the same kind,
// so two kinds can never share a name.
TEST(SseCatalogue, KindsInOrderWithWireNames) {
  EXPECT_EQ(sse_wire_name(SseKind::ChatBatch), "chat-batch");
  EXPECT_EQ(sse_wire_name(SseKind::FeaturedChat), "featured-chat");
  EXPECT_EQ(sse_wire_name(SseKind::Channels), "channels");
  EXPECT_EQ(sse_wire_name(SseKind::ScheduleMissed), "schedule-missed");
  // The number itself is pinned: a kind inserted before this one, or a reordering, shifts it away
  // from 27 and fails here.
  EXPECT_EQ(static_cast<int>(SseKind::ScheduleMissed), 27);
  for (std::size_t i = 0; i < kSseKindCount; ++i) {
    auto k = static_cast<SseKind>(i);
    EXPECT_EQ(sse_kind_from_wire(sse_wire_name(k)), k);
  }
  // "health" is the name of a snapshot frame, not of a kind that can be published, so the lookup
  // has no value for it.
  EXPECT_FALSE(sse_kind_from_wire("health").has_value());
}

TEST(SseCatalogue, FrameFormat) {
  EXPECT_EQ(server::to_sse_event({SseKind::ChatBatch, "[]"}), "event: chat-batch\ndata: []\n\n");
  EXPECT_EQ(server::to_sse_event({SseKind::FeaturedChat, R"("just text")"}),
            "event: featured-chat\ndata: \"just text\"\n\n");
  // Two inputs give no frame at all: empty data, and a kind one past the last valid index.
  EXPECT_FALSE(server::to_sse_event({SseKind::ChatBatch, ""}).has_value());
  EXPECT_FALSE(server::to_sse_event({static_cast<SseKind>(kSseKindCount), "{}"}).has_value());
  // A line break between tokens can never split the data line.
  EXPECT_EQ(server::to_sse_event({SseKind::OverlayConfig, "{\n\"a\": 1\n}"}),
            "event: overlay-config\ndata: { \"a\": 1 }\n\n");
  // A line break inside a text is escaped by the JSON writer.
  auto t = transcription_event("one\ntwo", 1, 2, std::nullopt, {});
  EXPECT_EQ(t.data.find('\n'), std::string::npos);
}

// Every payload builder's exact text: the keys in ascending order (the
// clip-engine records in their record order), absent texts as null, doubles
// in their shortest form with one decimal zero, non-finite ones as null.
TEST(SseCatalogue, PayloadTextsAreExact) {
  using std::nullopt;
  using S = std::string;
  // One row: the event a builder returned, the kind it must carry and its payload, compared
  // character by character.
  struct Case {
    SseEvent event;
    SseKind kind;
    std::string data;
  };
  // Expected texts are raw strings, so \n in them is a backslash and an n, the escaped form, while
  // the builders' ordinary arguments hold real line breaks. The rows with nullopt and S("") differ
  // on purpose: an absent text becomes null, an empty one stays "". In the last row 0.7f must
  // print as 0.7; widened to double first, it would come out near 0.69999999.
  const std::vector<Case> cases = {
      {schedule_missed_event(5, "youtube", nullopt, S("2024-01-01T00:00:00Z")), SseKind::ScheduleMissed,
       R"({"platform":"youtube","post_id":5,"reel_title":null,"scheduled_at":"2024-01-01T00:00:00Z"})"},
      {schedule_missed_event(-1, "", S("Big \"play\""), nullopt), SseKind::ScheduleMissed,
       R"({"platform":"","post_id":-1,"reel_title":"Big \"play\"","scheduled_at":null})"},
      {transcription_event("hi", 10, 900, nullopt, {}), SseKind::Transcription,
       R"({"audio_events":[],"end_ms":900,"speaker_id":null,"start_ms":10,"text":"hi"})"},
      {transcription_event("say \"h\u00e9\"\n\t", -5, 0, S("spk_1"), {"laughter", "music"}), SseKind::Transcription,
       R"({"audio_events":["laughter","music"],"end_ms":0,"speaker_id":"spk_1","start_ms":-5,"text":"say \"hé\"\n\t"})"},
      {cloud_subtitle_chunk_event("1\n00:00:01,000 --> 00:00:02,000\nHi", "srt", 1000, 2000),
       SseKind::CloudSubtitleChunk,
       R"({"content":"1\n00:00:01,000 --> 00:00:02,000\nHi","end_ms":2000,"format":"srt","start_ms":1000})"},
      {shoutout_detected_event({}), SseKind::ShoutoutDetected, R"({"event_ids":[]})"},
      {shoutout_detected_event({3, 9, -2}), SseKind::ShoutoutDetected, R"({"event_ids":[3,9,-2]})"},
      {cloud_audio_event("applause", 1500, 2750), SseKind::CloudAudioEvent,
       R"({"end_ms":2750,"event_type":"applause","start_ms":1500})"},
      {privacy_alert_event("phone_number", "555-0100", 1700000000000), SseKind::PrivacyAlert,
       R"({"entity_type":"phone_number","text":"555-0100","timestamp":1700000000000})"},
      {vocal_spike_event("wow", "high"), SseKind::VocalSpikeDetected, R"({"excerpt":"wow","intensity":"high"})"},
      {toxic_chat_event("troll", "you <b>suck</b> \\o/", "insult", "medium", 42), SseKind::ToxicChatDetected,
       R"({"message":"you <b>suck</b> \\o/","reason":"insult","severity":"medium","timestamp":42,"username":"troll"})"},
      {chat_sentiment_event(3, 1000, std::nan(""), 12, "llm", nullopt), SseKind::ChatSentiment,
       R"({"mood":null,"sample_size":12,"score":null,"source":"llm","stream_id":3,"timestamp":1000})"},
      {chat_sentiment_event(3, 1000, 1.0, 0, "emote", S("hyped")), SseKind::ChatSentiment,
       R"({"mood":"hyped","sample_size":0,"score":1.0,"source":"emote","stream_id":3,"timestamp":1000})"},
      {chat_sentiment_event(0, 0, -0.25, 7, "llm", S("")), SseKind::ChatSentiment,
       R"({"mood":"","sample_size":7,"score":-0.25,"source":"llm","stream_id":0,"timestamp":0})"},
      {chat_velocity_event(7, 2000, 2.5, 40), SseKind::ChatVelocity,
       R"({"messages_per_sec":2.5,"stream_id":7,"timestamp":2000,"unique_chatters":40})"},
      {chat_velocity_event(7, 2000, 3.0, 0), SseKind::ChatVelocity,
       R"({"messages_per_sec":3.0,"stream_id":7,"timestamp":2000,"unique_chatters":0})"},
      {chat_velocity_event(7, 2000, 1e-7, 1), SseKind::ChatVelocity,
       R"({"messages_per_sec":1e-7,"stream_id":7,"timestamp":2000,"unique_chatters":1})"},
      {ai_suggestions_event({"a", "b"}, {}, "lull", "timer", 99), SseKind::AiSuggestions,
       R"({"engagement_prompts":[],"reason":"lull","talking_points":["a","b"],"timestamp":99,"trigger":"timer"})"},
      {ai_suggestions_event({}, {"Ask \"why\"?"}, "", "manual", 0), SseKind::AiSuggestions,
       R"({"engagement_prompts":["Ask \"why\"?"],"reason":"","talking_points":[],"timestamp":0,"trigger":"manual"})"},
      {channels_event("k", "t", "tw", "42", "y"), SseKind::Channels,
       R"({"kick":"k","tiktok":"t","twitch":"tw","twitch_id":"42","youtube":"y"})"},
      {channels_event("", "", "", "", ""), SseKind::Channels,
       R"({"kick":"","tiktok":"","twitch":"","twitch_id":"","youtube":""})"},
      {reel_render_complete_event(4, "done", S("/tmp/out.mp4"), nullopt), SseKind::ReelRenderComplete,
       R"({"error":null,"output_path":"/tmp/out.mp4","reel_id":4,"status":"done"})"},
      {reel_render_complete_event(4, "error", nullopt, S("ffmpeg failed")), SseKind::ReelRenderComplete,
       R"({"error":"ffmpeg failed","output_path":null,"reel_id":4,"status":"error"})"},
      {social_post_progress_event(1, "x", 0.5, "uploading", nullopt, nullopt), SseKind::SocialPostProgress,
       R"({"error":null,"platform":"x","platform_url":null,"post_id":1,"progress":0.5,"status":"uploading"})"},
      {social_post_progress_event(2, "youtube", 1.0, "done", S("https://example.test/v/1"), nullopt),
       SseKind::SocialPostProgress,
       R"({"error":null,"platform":"youtube","platform_url":"https://example.test/v/1","post_id":2,"progress":1.0,"status":"done"})"},
      {social_post_progress_event(3, "tiktok", 0.0, "failed", nullopt, S("quota")), SseKind::SocialPostProgress,
       R"({"error":"quota","platform":"tiktok","platform_url":null,"post_id":3,"progress":0.0,"status":"failed"})"},
      {social_account_connected_event("tiktok", "name"), SseKind::SocialAccountConnected,
       R"({"platform":"tiktok","username":"name"})"},
      // Clip-engine records keep their record order and single-precision forms.
      {audio_analysis_event(0.7f, 0.1f, 7.0f), SseKind::AudioAnalysis,
       R"({"current_energy":0.7,"baseline_energy":0.1,"spike_ratio":7.0})"},
  };
  // The expected text is printed with a wrong kind because the loop would otherwise not show which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.kind, c.kind) << c.data;
    EXPECT_EQ(c.event.data, c.data);
  }
}

// Splits a decoded stream into (event, data) frames; ":" comments become ("", ":").
std::vector<std::pair<std::string, std::string>> frames(const std::string& s) {
  // Expects text from the chunk decoder that starts at a frame boundary; a tail without its blank
  // line is dropped, not reported.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto end = s.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string f = s.substr(pos, end - pos);
    pos = end + 2;
    if (f == ":") {
      out.emplace_back("", ":");
      continue;
    }
    // Both "event: " and the line break plus "data: " are 7 characters long. For "event:
    // obs\ndata: {}" the break is at 10, so the name is the 3 characters from 7, "obs", and the
    // data starts at 17, "{}". This relies on a frame having exactly one data line.
    auto nl = f.find('\n');
    out.emplace_back(f.substr(7, nl - 7), f.substr(nl + 7));
  }
  return out;
}

// Each test gets its own server, built but not started, so a test can fill the state first and
// then call srv.start(). Clients are locals of the test body and are therefore closed before srv
// is torn down.
class StreamTest : public ::testing::Test {
protected:
  // Sends the request and reads only the response head; the first body bytes stay pending in the
  // client for the chunk readers. A failed ASSERT_EQ leaves this helper but not the test that
  // called it.
  void open(Client& c) {
    c.send(request_text("GET", std::string("/api/events?token=") + kToken));
    auto head = c.read_head();
    ASSERT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
  }
  // Waits until the bus has `n` receivers (the stream subscribed).
  bool wait_receivers(std::size_t n) {
    // Polls 2000 times, 10 ms apart, so it gives up after about 20 seconds. The count must match
    // exactly, which lets the same helper wait for 0 after a disconnect.
    for (int i = 0; i < 2000; ++i) {
      if (srv.state->event_bus.receiver_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  TestServer srv;
};

// State set before the server starts must show up in the snapshot a new stream begins with, and
// events published later must follow it in the order they were sent.
TEST_F(StreamTest, SnapshotInOrderThenPublishedEvents) {
  srv.state->settings_watches->twitch.send(std::string("chan"));
  srv.state->twitch_connection.set(TwitchConnection{"access", "client", "777", "chan"});
  srv.state->obs_status->set(ObsStatus{std::string("Main"), std::nullopt, std::nullopt, true, false, false});
  srv.start();
  Client c(srv.port);
  open(c);
  auto text = c.read_chunked_until("event: stream-stats");
  // Events are published only once the bus counts this stream as a receiver; sent earlier, they
  // could go out with nobody there to get them.
  ASSERT_TRUE(wait_receivers(1));
  auto f = frames(text);
  // Five frames, not six: no overlay setting is stored, so no overlay-config frame follows
  // stream-stats.
  ASSERT_EQ(f.size(), 5u) << text;
  EXPECT_EQ(f[0].first, "status");
  EXPECT_EQ(f[1].first, "obs");
  EXPECT_EQ(f[1].second, R"({"connected":true,"is_recording":false,"is_streaming":false,"current_scene":"Main"})");
  EXPECT_EQ(f[2].first, "health");
  // The version is spelled out, so this text has to change together with the one the server
  // reports.
  EXPECT_EQ(f[2].second, R"({"status":"ok","version":"0.2.21"})");
  EXPECT_EQ(f[3].first, "channels");
  EXPECT_EQ(f[3].second, R"({"kick":"","tiktok":"","twitch":"chan","twitch_id":"777","youtube":""})");
  EXPECT_EQ(f[4].first, "stream-stats");
  // No statistics have been published in this test, and the frame then leaves the supporters out.
  // The next test publishes some and finds them.
  EXPECT_EQ(f[4].second.find("top_supporters"), std::string::npos);

  srv.state->event_bus.send(SseEvent{SseKind::ChatBatch, "[]"});
  srv.state->event_bus.send(vocal_spike_event("wow", "high"));
  auto live = frames(c.read_chunked_until("vocal-spike-detected"));
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], (std::pair<std::string, std::string>{"chat-batch", "[]"}));
  EXPECT_EQ(live[1].second, R"({"excerpt":"wow","intensity":"high"})");
}

TEST_F(StreamTest, OverlaySettingsAndPublishedStatistics) {
  {
    // The lock is held for this block only, so it is free again before the settings are reloaded.
    auto g = srv.state->db->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(
        db::set_config_value(**g, {{"overlay.chat.maxMessages", "30"}, {"overlay", "x"}, {"twitch_channel", "c"}}));
  }
  // The rows were written straight to the table, not through settings::write_config, so the state
  // is brought up to date by hand before serving.
  test::reload_settings(*srv.state);
  auto stats = std::make_shared<StreamStats>();
  stats->kick.top_supporters.push_back(TopSupporter{"u", "U", 3});
  srv.state->last_stream_stats.set(stats);
  srv.start();
  Client c(srv.port);
  open(c);
  // Waits for overlay-config, the sixth and last frame, which comes only when overlay settings
  // exist.
  auto f = frames(c.read_chunked_until("event: overlay-config"));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_NE(f[4].second.find(R"("top_supporters":[{"username":"u","display_name":"U","action_count":3}])"),
            std::string::npos)
      << f[4].second;
  EXPECT_EQ(f[5].first, "overlay-config");
  // Of the three stored rows only the one beginning with "overlay." appears; "overlay" and
  // "twitch_channel" are left out.
  EXPECT_EQ(f[5].second, R"({"overlay.chat.maxMessages":"30"})");
}

// A row counts only if its key starts with exactly "overlay.", dot and lower case included:
// "overlay", "overlayx" and "Overlay.a" are refused, while "overlay." with nothing after the dot
// is accepted. Without a matching row the text is empty, not "{}", and that means no frame.
TEST(OverlaySettings, KeysAndFrameText) {
  struct Case {
    std::map<std::string, std::string> rows;
    std::string json;  // empty: no frame
  } cases[] = {
      {{}, ""},
      {{{"overlay", "x"}, {"overlayx", "y"}, {"Overlay.a", "z"}, {"twitch_channel", "c"}}, ""},
      {{{"overlay.", "8 bytes"}}, R"({"overlay.":"8 bytes"})"},
      {{{"overlay.b", "2"}, {"overlay.a", "1"}, {"obs_ws_port", "4455"}}, R"({"overlay.a":"1","overlay.b":"2"})"},
      {{{"overlay.q", "say \"hi\"\n"}}, R"({"overlay.q":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_settings_json(c.rows), c.json) << c.json;
}

// Settings changed while the server runs reach the next client's snapshot,
// as the table holds them, without the stream reading the table.
TEST_F(StreamTest, OverlayFrameFollowsStoredSettings) {
  // The server must run before store is used: start() creates the threads that run the io_context,
  // and without them the blocking get() below would never return.
  srv.start();
  auto store = [&](std::map<std::string, std::string> entries) {
    // Runs the write on the server's io_context and blocks this thread until it is done. `entries`
    // may be passed on as it is, because it lives until get() returns.
    return asio::co_spawn(srv.io(), settings::write_config(*srv.state, entries), asio::use_future).get();
  };
  // Opens a new connection each time, as the snapshot is sent only at the start of a stream.
  // Returns no value when the snapshot has no overlay-config frame.
  auto snapshot_overlay = [&]() -> std::optional<std::string> {
    Client c(srv.port);
    open(c);
    // The snapshot is one write: its last frame comes with the "stream-stats" one.
    auto f = frames(c.read_chunked_until("event: stream-stats"));
    for (const auto& [kind, data] : f)
      if (kind == "overlay-config") return data;
    return std::nullopt;
  };
  // Reads the file through a connection of its own and builds the text from the rows, so the
  // comparison does not depend on what the server holds in memory.
  auto table_overlay = [&] {
    auto conn = db::open_db(srv.state->db_path);
    return overlay_settings_json(*db::get_all_config(*conn));
  };

  EXPECT_EQ(snapshot_overlay(), std::nullopt) << "none stored";
  ASSERT_TRUE(store({{"overlay.chat.maxMessages", "30"}, {"overlay.theme", "dark"}, {"twitch_channel", "c"}}));
  EXPECT_EQ(snapshot_overlay(), R"({"overlay.chat.maxMessages":"30","overlay.theme":"dark"})");
  // Only the theme is written; the message limit stored before must survive beside it.
  ASSERT_TRUE(store({{"overlay.theme", "light"}}));
  auto now = snapshot_overlay();
  EXPECT_EQ(now, R"({"overlay.chat.maxMessages":"30","overlay.theme":"light"})");
  EXPECT_EQ(now, table_overlay());
  // Settings that are not the overlay's leave the frame as it was.
  ASSERT_TRUE(store({{"kick_channel", "k"}}));
  EXPECT_EQ(snapshot_overlay(), now);
}

// Uses its own server because the fixture's keeps the default period of 15 seconds; here it is 1
// second.
TEST(StreamKeepAlive, CommentAfterIdlePeriodOnly) {
  ServerSetup setup;
  setup.keepalive = 1000ms;
  TestServer srv(setup);
  srv.start();
  Client c(srv.port);
  // Timed from the request: the stream's first write comes after it.
  auto start = std::chrono::steady_clock::now();
  c.send(request_text("GET", std::string("/api/events?token=") + kToken));
  ASSERT_EQ(c.read_head().status, 200u);
  c.read_chunked_until("event: stream-stats");
  auto idle = c.read_chunked_until(":\n\n", 20000ms);
  auto waited = std::chrono::steady_clock::now() - start;
  // Equality, not a search: nothing but the single comment may have arrived during the idle time.
  EXPECT_EQ(idle, ":\n\n");
  EXPECT_GE(waited, 1000ms);
  // A stream that gets an event more often than the period writes no comment.
  // A round in which this thread itself fell behind proves nothing and is run again.
  bool checked = false;
  // Each round sends 8 events about 100 ms apart, well inside the 1000 ms period, and reads each
  // one back.
  for (int round = 0; round < 20 && !checked; ++round) {
    // This event and its read clear out a comment left from an idle spell before the round, which
    // would otherwise be counted against it.
    srv.state->event_bus.send(SseEvent{SseKind::Status, "{}"});
    c.read_chunked_until("event: status", 20000ms);  // anything written before is read here
    std::string seen;
    auto last = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 8; ++i) {
      srv.state->event_bus.send(SseEvent{SseKind::Status, "{}"});
      seen += c.read_chunked_until("event: status", 20000ms);
      std::this_thread::sleep_for(100ms);
      auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, now - last);
      last = now;
    }
    // A gap of 500 ms or more, half the period, means this thread was held up and a comment might
    // be legitimate, so the round is discarded. If all 20 rounds are discarded, the check after
    // the loop fails.
    if (longest >= 500ms) continue;
    EXPECT_EQ(seen.find(":\n\n"), std::string::npos);
    checked = true;
  }
  EXPECT_TRUE(checked) << "no round kept its events under half the period apart";
}

TEST_F(StreamTest, SlowClientLosesTheOldestAndOthersAreNotHeldUp) {
  srv.start();
  Client slow(srv.port), fast(srv.port);
  open(slow);
  open(fast);
  slow.read_chunked_until("event: stream-stats");
  fast.read_chunked_until("event: stream-stats");
  ASSERT_TRUE(wait_receivers(2));
  // Large events, so the slow client's socket buffers fill while it does not read.
  std::string pad(16000, 'x');
  // 2000 events of some 16 kB come to about 32 MB.
  const int total = 2000;
  std::string fast_got;
  for (int i = 0; i < total; ++i) {
    srv.state->event_bus.send(SseEvent{SseKind::Status, "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}"});
    // The fast client drains after every 50 events, about 800 kB, so that it does not fall behind
    // itself. The comma in the needle matters: without it, 50 would also match 500.
    if (i % 50 == 0) fast_got += fast.read_chunked_until("\"n\":" + std::to_string(i) + ",", 20000ms);
  }
  fast_got += fast.read_chunked_until("\"n\":" + std::to_string(total - 1) + ",", 20000ms);
  // The reading client got every event, in order.
  auto fast_frames = frames(fast_got);
  // The snapshot was read before the loop, so exactly the 2000 published frames are left. Frame
  // 1234 beginning with "n":1234 shows that none before it is missing.
  ASSERT_EQ(fast_frames.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(fast_frames[1234].second.rfind("{\"n\":1234,", 0), 0u);

  // The slow one reads now: the newest arrive, an early part is missing, no gap marker.
  std::string got;
  // Gathers what is left for the slow client in steps of 200 ms, at most 400 of them, until the
  // last event, 1999, has come.
  for (int i = 0; i < 400 && got.find("\"n\":1999,") == std::string::npos; ++i)
    got += slow.read_chunked_until("\"n\":1999,", 200ms);
  EXPECT_NE(got.find("\"n\":1999,"), std::string::npos);
  auto f = frames(got);
  EXPECT_LT(f.size(), static_cast<std::size_t>(total));
  // All frames are plain status events, so the loss is not announced by a frame of another kind or
  // a comment.
  for (auto& [k, d] : f) EXPECT_EQ(k, "status");
}

TEST_F(StreamTest, DisconnectReleasesTheSubscription) {
  srv.start();
  {
    Client c(srv.port);
    open(c);
    c.read_chunked_until("event: stream-stats");
    ASSERT_TRUE(wait_receivers(1));
  }
  // Leaving the block closed the socket. No event is published afterwards, so at most a keep-alive
  // comment, due after 15 seconds, is written within the 20 seconds this wait allows.
  EXPECT_TRUE(wait_receivers(0));
}

TEST_F(StreamTest, ClosedBusEndsTheStream) {
  srv.start();
  Client c(srv.port);
  open(c);
  c.read_chunked_until("event: stream-stats");
  ASSERT_TRUE(wait_receivers(1));
  // Sent just before the bus closes: closing must not discard what is already queued for the
  // stream.
  srv.state->event_bus.send(SseEvent{SseKind::Status, "{\"last\":1}"});
  srv.state->event_bus.close();
  // The needle does not occur in the stream, so this reads until the connection ends or the time
  // runs out.
  auto rest = c.read_chunked_until("never", 20000ms);
  EXPECT_NE(rest.find("{\"last\":1}"), std::string::npos);
  // True only if the zero-length chunk arrived, which tells an orderly end from a connection that
  // was cut off.
  EXPECT_TRUE(c.stream_ended());
  EXPECT_TRUE(c.wait_closed(20000ms));
}

TEST_F(StreamTest, ShutdownEndsOpenStreamsAndTheServerReturns) {
  srv.start();
  Client c(srv.port);
  open(c);
  c.read_chunked_until("event: stream-stats");
  ASSERT_TRUE(wait_receivers(1));
  // Sets the shutdown flag and waits for run_http_server to return; an open stream that ignored
  // the flag would make this time out.
  EXPECT_TRUE(srv.stop_server(20000ms));
  EXPECT_TRUE(c.wait_closed(20000ms));
}

TEST_F(StreamTest, FeaturedMessageIsPublishedAsItCame) {
  srv.start();
  Client c(srv.port);
  open(c);
  c.read_chunked_until("event: stream-stats");
  ASSERT_TRUE(wait_receivers(1));
  // Posts on a separate connection while the stream of `c` stays open to receive the published
  // event.
  auto r = fetch(srv.port, "POST", "/api/overlay/feature", {bearer(), "content-type: application/json"},
                 R"( { "message" : "hi", "is_mod" : true } )");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"featured"})");
  auto f = frames(c.read_chunked_until("featured-chat"));
  ASSERT_EQ(f.size(), 1u);
  // The values and their order are kept, but the spaces between the tokens of the posted text are
  // gone.
  EXPECT_EQ(f[0].second, R"({"message":"hi","is_mod":true})");
  // A bare JSON string is accepted as well as an object and reaches the stream with its quotes.
  auto s = fetch(srv.port, "POST", "/api/overlay/feature", {bearer(), "content-type: application/json"}, R"("text")");
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(frames(c.read_chunked_until("featured-chat"))[0].second, R"("text")");
  // The token is sent but no content type, so the answer is 415 even though the body is valid
  // JSON.
  EXPECT_EQ(fetch(srv.port, "POST", "/api/overlay/feature", {bearer()}, "{}").status, 415u);
}

}  // namespace
}  // namespace vantorel::test
