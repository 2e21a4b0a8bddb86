// The Kick channel documents through a fake `curl` program: the command
// line, retries with doubling pauses, time limits, errors and the poller.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "chat/hub.hpp"
#include "chat/kick.hpp"
#include "fakes/kick_tiktok_support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeCurl;
using test::LogCapture;
using test::pump_until;
using test::run_with_limit;

// The test thread itself drives io through run_with_limit and pump_until, so a spawned coroutine
// advances only during those calls. The pauses are cut to milliseconds, doubling from 10 ms up to
// a cap of 40 ms, while the 20 s curl limit stays long enough not to strike in tests that don't
// shorten it.
class KickCurl : public ::testing::Test {
protected:
  KickCurl() {
    options.curl_program = curl.program().string();
    options.api_base = "https://kick.example";
    options.timing.lookup_first_pause = 10ms;
    options.timing.lookup_max_pause = 40ms;
    options.timing.curl_timeout = 20s;
    options.timing.stats_period = 50ms;
  }
  asio::io_context io;
  LogCapture logs;
  FakeCurl curl;
  KickOptions options;
};

// The arguments are compared as a whole list, so their order counts too. With -f curl exits with
// 22 on an HTTP error, the status the failure tests use. The body holds two ids, and the result
// must be the chatroom's 12345, not the channel's 9.
TEST_F(KickCurl, CommandLineAndChatroom) {
  curl.body("v1", R"({"id":9,"chatroom":{"id":12345,"channel_id":9}})");
  auto id = run_with_limit(io, resolve_kick_chatroom("somechannel", options), 20s);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 12345u);
  const std::vector<std::string> want = {"-s",
                                         "-f",
                                         "-H",
                                         std::string(kKickUserAgentHeader),
                                         "-H",
                                         "Accept: application/json",
                                         "https://kick.example/api/v1/channels/somechannel"};
  EXPECT_EQ(curl.last_args(), want);
}

// Four failures and then a success make five calls and four warn lines. The pauses run 10, 20, 40
// and again 40 ms, as the cap stops the doubling.
TEST_F(KickCurl, RetriesWithDoublingPauses) {
  curl.body("v1", R"({"chatroom":{"id":7}})");
  curl.fail_first("v1", 4);
  auto id = run_with_limit(io, resolve_kick_chatroom("c", options), 20s);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(curl.calls("v1"), 5);
  const auto warns = logs.matching("kick: API request failed");
  ASSERT_EQ(warns.size(), 4u) << logs.dump();
  EXPECT_EQ(warns[0], "kick: API request failed (exit exit status: 22), retrying in 0.01s (1/10)");
  EXPECT_EQ(warns[1], "kick: API request failed (exit exit status: 22), retrying in 0.02s (2/10)");
  EXPECT_EQ(warns[2], "kick: API request failed (exit exit status: 22), retrying in 0.04s (3/10)");
  EXPECT_EQ(warns[3], "kick: API request failed (exit exit status: 22), retrying in 0.04s (4/10)");

  // The next lookup starts again with the first pause.
  curl.fail_first("v1", 6);
  // Six failures still lie within the ten attempts. The log holds both lookups, so the 0.01s line
  // must be there twice, once for each; a pause carried over from the first lookup would leave it
  // at one.
  auto again = run_with_limit(io, resolve_kick_chatroom("c", options), 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(logs.matching("retrying in 0.01s").size(), 2u);
}

// A failure is logged only when a retry follows, so ten calls give nine warn lines and the tenth
// failure becomes the returned error, which names the channel.
TEST_F(KickCurl, GivesUpAfterTenAttempts) {
  curl.fail_first("v1", 100);
  auto id = run_with_limit(io, resolve_kick_chatroom("lost_channel", options), 30s);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "kick: failed to resolve chatroom ID for 'lost_channel' after 10 attempts");
  EXPECT_EQ(curl.calls("v1"), 10);
  EXPECT_EQ(logs.count("kick: API request failed"), 9u);
}

// Two attempts of 200 ms with a 10 ms pause between them take about 0.41 s, against 30 s for one
// call left to run. Only the first attempt is followed by a retry, so the time limit is logged
// once.
TEST_F(KickCurl, HungCurlIsKilledAtTheTimeLimit) {
  curl.body("v1", R"({"chatroom":{"id":1}})");
  curl.delay("v1", 30);
  options.timing.curl_timeout = 200ms;
  options.timing.lookup_attempts = 2;
  const auto start = std::chrono::steady_clock::now();
  auto id = run_with_limit(io, resolve_kick_chatroom("c", options), 25s);
  ASSERT_FALSE(id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << "well before the 30 s a hung curl takes";
  EXPECT_EQ(logs.count("kick: API request failed (exit time limit of 0.2s reached)"), 1u) << logs.dump();
}

// Covers a body that is not JSON, and JSON without a usable id, where the error quotes the body.
// An id given as text, as a negative number or with a fraction is refused, not converted.
TEST_F(KickCurl, BadBodies) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  // Longer than 300 characters, so that the quoting has something to cut: the error may carry only
  // the first 200.
  std::string long_body = R"({"chatroom":{"id":"12345"},"pad":")" + std::string(300, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"<html>not json</html>", "expected value at line 1 column 1"},
      {R"({"slug":"c"})", R"(chatroom ID not found in API response: {"slug":"c"})"},
      {R"({"chatroom":{"id":-1}})", R"(chatroom ID not found in API response: {"chatroom":{"id":-1}})"},
      {R"({"chatroom":{"id":12.5}})", R"(chatroom ID not found in API response: {"chatroom":{"id":12.5}})"},
      {long_body, "chatroom ID not found in API response: " + long_body.substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    curl.body("v1", c.body);
    auto id = run_with_limit(io, resolve_kick_chatroom("c", options), 20s);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message.substr(0, c.error_prefix.size()), c.error_prefix);
    if (c.body == long_body) {
      // The check above compares only a prefix; the equal length shows that nothing follows the
      // 200 quoted characters.
      EXPECT_EQ(id.error().message.size(), c.error_prefix.size());
    }
  }
  // Invalid UTF-8 in the body is replaced, not refused.
  curl.body("v1", "{\"chatroom\":{\"id\":5},\"name\":\"\xff\"}");
  auto id = run_with_limit(io, resolve_kick_chatroom("c", options), 20s);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 5u);
}

// The program can't be started at all, which another attempt would not change. The system's error
// text is returned, and the missing warn lines show that no retry was announced.
TEST_F(KickCurl, MissingCurlIsNotRetried) {
  options.curl_program = (curl.program().parent_path() / "no-such-curl").string();
  auto id = run_with_limit(io, resolve_kick_chatroom("c", options), 20s);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message.find("No such file"), std::string::npos) << id.error().message;
  EXPECT_EQ(logs.count("kick: API request failed"), 0u);
}

// Here the caller passes the whole URL and gets curl's exit status back in the error. The poller
// test below finds the same text in its warn line.
TEST_F(KickCurl, FetchChannelErrors) {
  curl.exit_with("v2", 22);
  auto doc = run_with_limit(io, fetch_kick_channel("https://kick.example/api/v2/channels/c", options), 20s);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "curl failed with exit exit status: 22");
}

TEST_F(KickCurl, StatsPollerWritesFiguresAndStopsOnChannelChange) {
  auto hub = make_chat_hub(io.get_executor());
  Watch<std::optional<std::string>> channel(io.get_executor(), std::string("c"));
  Watch<bool> shutdown(io.get_executor(), false);
  curl.body("v2", R"({"followers_count":1500,"livestream":{"is_live":true,"viewer_count":321}})");

  bool ended = false;
  // Only queues the poller; it starts when io is next driven. The handler sets `ended`, the one
  // sign that the coroutine has finished.
  asio::co_spawn(
      io,
      run_kick_stats("c", options,
                     ChatContext(io.get_executor(), hub, nullptr, channel.subscribe(), shutdown.subscribe())),
      [&](std::exception_ptr) { ended = true; });
  // Taking the snapshot drives io as well, so the poller may move on during each call.
  auto stats_now = [&] { return run_with_limit(io, hub->snapshot_stream_stats(), 20s).kick; };
  pump_until(
      io, [&] { return stats_now().viewers == 321; }, 20s);
  auto k = stats_now();
  EXPECT_EQ(k.viewers, 321u);
  EXPECT_EQ(k.followers, 1500u);
  EXPECT_TRUE(k.is_live);
  EXPECT_GE(k.peak_viewers, 321u);

  // A failing fetch leaves the figures as they are, with a warn line.
  curl.exit_with("v2", 22);
  // Waiting for two more calls, not one, makes sure that the first failed fetch has been handled
  // before the figures and the log are checked.
  const int before = curl.calls("v2");
  pump_until(
      io, [&] { return curl.calls("v2") >= before + 2; }, 20s);
  EXPECT_EQ(stats_now().viewers, 321u);
  EXPECT_GE(logs.count("kick stats: fetch error: curl failed with exit exit status: 22"), 1u);

  channel.send(std::string("other"));
  EXPECT_TRUE(pump_until(
      io, [&] { return ended; }, 20s));
  EXPECT_EQ(logs.count("kick stats: config changed, stopping poller"), 1u);
}

// The two rounds end the poller in two ways, and neither may log the config-changed line, which
// belongs to a new channel name.
TEST_F(KickCurl, StatsPollerEndsSilentlyWithItsSessionOrOnShutdown) {
  auto hub = make_chat_hub(io.get_executor());
  Watch<std::optional<std::string>> channel(io.get_executor(), std::string("c"));
  Watch<bool> shutdown(io.get_executor(), false);
  curl.body("v2", R"({"followers_count":1,"livestream":null})");
  options.timing.stats_period = 10s;
  for (int variant = 0; variant < 2; ++variant) {
    // The end of the session the poller runs beside, or the agent stopping.
    Watch<bool> session_over(io.get_executor(), false);
    // The context is built anew in each round; with_end adds the session's own end signal to the
    // shutdown flag it already has.
    ChatContext base(io.get_executor(), hub, nullptr, channel.subscribe(), shutdown.subscribe());
    bool ended = false;
    asio::co_spawn(io, run_kick_stats("c", options, base.with_end(session_over.subscribe())),
                   [&](std::exception_ptr) { ended = true; });
    // The call count runs on over both rounds, so the first fetch of round 0 is call 1 and that of
    // round 1 is call 2. With a period of 10 s the poller is then stopped before its next fetch is
    // due.
    pump_until(
        io, [&] { return curl.calls("v2") >= variant + 1; }, 20s);
    // The shutdown flag is shared by both rounds and stays set, so it has to be used in the last
    // one.
    if (variant == 0)
      session_over.send(true);
    else
      shutdown.send(true);
    EXPECT_TRUE(pump_until(
        io, [&] { return ended; }, 20s))
        << variant;
  }
  EXPECT_EQ(logs.count("kick stats: config changed"), 0u);
}

}  // namespace
}  // namespace vantorel
