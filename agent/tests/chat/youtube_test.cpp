// The YouTube reader and task against a fake web host on 127.0.0.1 serving a
// live page and the live-chat endpoint in the shapes the real site uses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/youtube.hpp"
#include "chat_rig.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tls.hpp"

namespace vantorel {
namespace youtube_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ChatRig;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::ScopedEnv;

// Pauses are cut to milliseconds so that retries and polls fit in a test. The statistics refresh
// stays at 10 s, far longer than a scripted run takes, so the figures come from the first page
// unless a test lowers it.
youtube::Timings fast_timings() {
  youtube::Timings t;
  t.backoff_initial = 40ms;
  t.backoff_max = 200ms;
  t.poll_floor = 20ms;
  t.default_timeout = 30ms;
  t.stats_refresh = 10s;
  return t;
}

// The page carries the few fields the reader looks for. `base` goes into the canonical link, so
// the server must have its address before a page is built. `extra` is pasted as it stands behind
// the last member of the JSON object and must therefore start with a comma, as in
// `,"isReplay":true`.
std::string live_page(const std::string& base, const std::string& video, int viewers = 100,
                      const std::string& extra = "") {
  return "<html><head><link rel=\"canonical\" href=\"" + base + "/watch?v=" + video +
         "\"></head><body><script>var ytcfg = {\"INNERTUBE_API_KEY\":\"KEY1\",\"INNERTUBE_CONTEXT_CLIENT_VERSION\":"
         "\"2.20240101\"};</script><script>{\"continuation\":\"TOKEN0\",\"originalViewCount\":\"" +
         std::to_string(viewers) +
         "\",\"likeCount\":\"12\",\"subscriberCountText\":{\"simpleText\":\"1.2K subscribers\"}" + extra +
         "}</script></body></html>";
}

// The id is built from the text, so two actions with the same text also share an id. The timestamp
// is in microseconds and is expected back in milliseconds: 1700000000000000 becomes 1700000000000.
json text_action(const std::string& author, const std::string& text) {
  return {{"addChatItemAction",
           {{"item",
             {{"liveChatTextMessageRenderer",
               {{"authorName", {{"simpleText", author}}},
                {"message", {{"runs", json::array({{{"text", text}}})}}},
                {"timestampUsec", "1700000000000000"},
                {"id", "id-" + text}}}}}}}};
}

// A payment with an author and an amount but no text, time or id. It is expected as an event, not
// as a chat message.
json paid_action() {
  return {{"addChatItemAction",
           {{"item",
             {{"liveChatPaidMessageRenderer",
               {{"authorName", {{"simpleText", "Payer"}}}, {"purchaseAmountText", {{"simpleText", "1,50 €"}}}}}}}}}};
}

// Builds the body of one poll answer. Without a token the `continuations` list is left out
// altogether, which is how a script ends the stream. `timed` picks which of the two continuation
// kinds carries the token.
std::string reply(json actions, std::optional<std::string> token, json timeout = 0, bool timed = false) {
  json r;
  r["responseContext"] = json::object();
  json cont = json::object();
  cont["actions"] = std::move(actions);
  if (token) {
    json data = {{"continuation", *token}, {"timeoutMs", timeout}};
    cont["continuations"] = json::array({{{timed ? "timedContinuationData" : "invalidationContinuationData", data}}});
  }
  r["continuationContents"]["liveChatContinuation"] = cont;
  return r.dump();
}

// A fake site: the live page of "@chan" and the live-chat endpoint answering from a script of replies.
struct FakeSite {
  // `env` is initialised from `web.url()`, which works because `web` is declared before it. The
  // handlers keep `this` and read the page and the replies under `m`, as the setters do, so a test
  // can swap them between runs.
  explicit FakeSite(bool tls = false) : web({.tls = tls}), env("VANTOREL_ENDPOINT_YOUTUBE_WEB", web.url()) {
    web.route("GET", "/@chan/live", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      return FakeResponse::html(200, page);
    });
    // The watch page falls back to the live page while `watch_page` is empty, so a test that
    // doesn't care about the difference sets one page for both addresses.
    web.route("GET", "/watch", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      return FakeResponse::html(200, watch_page.empty() ? page : watch_page);
    });
    web.route("POST", "/youtubei/v1/live_chat/get_live_chat", [this](const FakeRequest&) {
      std::lock_guard lk(m);
      // Once the script has run out, the answer is valid JSON without any continuation token.
      if (replies.empty()) return FakeResponse::json(200, R"({"responseContext":{}})");
      FakeResponse r = replies.front();
      // A reply is used up when served, unless it is the last one and `repeat_last` is set. With
      // two replies and repeating on, the first is served once and the second from then on.
      if (replies.size() > 1 || !repeat_last) replies.erase(replies.begin());
      return r;
    });
    // The default page names VID1 and 100 viewers; it needs the server's address, so it can't be a
    // plain member initialiser.
    page = live_page(web.url(), "VID1");
  }
  void set_page(std::string p) {
    std::lock_guard lk(m);
    page = std::move(p);
  }
  // Replaces whatever is left of the earlier script. Repeating is switched off again unless asked
  // for anew.
  void set_replies(std::vector<FakeResponse> r, bool repeat = false) {
    std::lock_guard lk(m);
    replies = std::move(r);
    repeat_last = repeat;
  }
  // The bodies of the chat polls made to this site so far, across runs. A body that isn't JSON
  // makes the parse throw and so fails the test.
  std::vector<json> chat_bodies() {
    std::vector<json> out;
    for (const auto& r : web.requests_to("/youtubei/v1/live_chat/get_live_chat")) out.push_back(json::parse(r.body));
    return out;
  }

  // Must stay ahead of `env`, whose initialiser reads this server's address.
  FakeHttpServer web;
  ScopedEnv env;
  std::mutex m;
  std::string page, watch_page;
  std::vector<FakeResponse> replies;
  bool repeat_last = false;
};

// Runs a single session without the task around it, so there is no retry and a failure comes back
// as the Status. The connection callback marks YouTube up or down in the rig's state, as the
// session reports it.
Status run_once(ChatRig& rig, std::optional<std::string> channel, std::optional<std::string> video,
                youtube::Timings timings = fast_timings()) {
  ChatContext ctx(rig.executor(), rig.hub, &rig.pool(), rig.state->settings_watches->youtube.subscribe(),
                  rig.state->shutdown_flag->subscribe(),
                  [&rig](bool up) { rig.state->set_chat_connected(ChatPlatformIndex::youtube, up); });
  // The coroutine reaches its variables through the lambda object, a temporary that lasts until
  // the end of this expression. That is long enough because `rig.run` hands back the finished
  // Status; a call that merely started the coroutine would leave it with dangling captures.
  return rig.run(
      [&]() -> awaitable<Status> { co_return co_await youtube::run_youtube_session(channel, video, ctx, timings); }());
}

// Shared by the plain and the TLS test, so both must give the same messages, requests, figures and
// log lines.
void check_full_run(bool tls) {
  FakeSite site(tls);
  // Three polls: TOKEN0 from the page brings a message, a payment and TOKEN1; TOKEN1 brings
  // nothing but TOKEN2, in the timed form with a 10 ms wait; TOKEN2 brings the last message and no
  // token, which ends the run.
  site.set_replies({FakeResponse::json(200, reply(json::array({text_action("Ann", "hello"), paid_action()}), "TOKEN1")),
                    FakeResponse::json(200, reply(json::array(), "TOKEN2", 10, /*timed=*/true)),
                    FakeResponse::json(200, reply(json::array({text_action("Ben", "bye")}), std::nullopt))});
  test::LogCapture logs;
  ChatRig rig;
  Status r = run_once(rig, "@chan", std::nullopt);
  // A stream that ends by itself counts as success.
  ASSERT_TRUE(r) << r.error().message;

  auto first = rig.next_chat();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->platform, Platform::YouTube);
  EXPECT_EQ(first->message, "hello");
  EXPECT_EQ(first->timestamp, 1700000000000);
  // The second chat message is "bye", so the payment between the two did not come through as chat.
  auto second = rig.next_chat();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "bye");
  auto paid = rig.next_event();
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->event_type, EventType::Bits);
  EXPECT_EQ(paid->amount, 150u) << "a decimal comma is read as one";

  auto bodies = site.chat_bodies();
  // An assertion, because the lines below index the first three requests.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["continuation"], "TOKEN0");
  EXPECT_EQ(bodies[1]["continuation"], "TOKEN1");
  EXPECT_EQ(bodies[2]["continuation"], "TOKEN2");
  EXPECT_EQ(bodies[0]["context"]["client"]["clientName"], "WEB");
  EXPECT_EQ(bodies[0]["context"]["client"]["clientVersion"], "2.20240101");
  auto posts = site.web.requests_to("/youtubei/v1/live_chat/get_live_chat");
  EXPECT_EQ(posts[0].query, "key=KEY1");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  EXPECT_NE(posts[0].header("user-agent")->find("Chrome/120.0.0.0"), std::string::npos);

  StreamStats s = rig.stats();
  EXPECT_EQ(s.youtube.viewers, 100u);
  EXPECT_EQ(s.youtube.followers, 1200u);
  EXPECT_EQ(s.youtube.likes, 12u);
  EXPECT_TRUE(s.youtube.is_live);
  EXPECT_TRUE(
      logs.contains("youtube: innertube options — video=VID1, viewers=100, likes=12, subscribers=1200, "
                    "client_version=2.20240101"));
  EXPECT_TRUE(logs.contains("youtube: no continuation returned — stream ended"));
  // The keys are listed in alphabetical order, although `reply` sets `responseContext` first.
  EXPECT_TRUE(logs.contains("youtube: response keys: [\"continuationContents\", \"responseContext\"]"));
  // The page's key belongs in the request query and must not turn up in any captured log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("KEY1"), std::string::npos) << line.text;
}

TEST(YouTubeChat, PollsUntilTheStreamEnds) { check_full_run(false); }

TEST(YouTubeChat, PollsOverHttpsWithTheTestCertificate) {
  // Has to outlive the whole run, since the client needs the test certificate trusted when it
  // connects.
  test::ScopedCertFile trust(test::shared_test_certificate());
  check_full_run(true);
}

TEST(YouTubeChat, HttpsWithoutTrustFails) {
  FakeSite site(/*tls=*/true);
  ChatRig rig;
  Status r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

// One site and one rig serve five runs, each with a different piece missing or wrong, so every
// message can be tied to its cause.
TEST(YouTubeChat, PageFailures) {
  FakeSite site;
  ChatRig rig;
  site.set_page(live_page(site.web.url(), "VID1", 5, R"(,"isReplay":true)"));
  auto r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream is a replay/VOD, not live");
  EXPECT_TRUE(site.web.requests_to("/youtubei/v1/live_chat/get_live_chat").empty());

  site.set_page(R"(<html>"INNERTUBE_API_KEY":"K","INNERTUBE_CONTEXT_CLIENT_VERSION":"V"</html>)");
  r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not find video ID in page");

  // The page is unchanged, but a configured video id makes the one in the page unnecessary, so the
  // run gets further and stops at the missing continuation token.
  r = run_once(rig, "chan", "CONFIGURED");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "initial continuation token not found — stream may not be live");
  EXPECT_EQ(site.web.requests_to("/watch").back().query, "v=CONFIGURED") << "a video id picks the watch page";

  // Now the link and the token are there and the key is what's missing.
  site.set_page(R"(<link rel="canonical" href=")" + site.web.url() + R"(/watch?v=X">"continuation":"T")");
  r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "INNERTUBE_API_KEY not found in page");

  r = run_once(rig, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no youtube channel or video_id configured");
}

TEST(YouTubeChat, ChatEndpointFailures) {
  FakeSite site;
  ChatRig rig;
  site.set_replies({FakeResponse::json(403, R"({"error":{"code":403}})")});
  auto r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "InnerTube chat request failed with status 403 Forbidden");
  // 599 has no standard reason phrase, so the message needs a placeholder where 403 had
  // "Forbidden".
  site.set_replies({FakeResponse::json(599, "{}")});
  r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "InnerTube chat request failed with status 599 <unknown status code>");
  // The status is 200, so the failure comes from parsing: the very first character, "<", can't
  // begin a JSON value.
  site.set_replies({FakeResponse::text(200, "<html>not json")});
  r = run_once(rig, "chan", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("expected value at line 1 column 1"), std::string::npos) << r.error().message;
}

TEST(YouTubeChat, StatisticsRefreshFromTheWatchPage) {
  FakeSite site;
  auto timings = fast_timings();
  // With no interval a refresh is due straight away. The live page says 100 viewers and the watch
  // page 333, so 333 in the figures proves that the refresh was used.
  timings.stats_refresh = 0ms;
  site.watch_page = live_page(site.web.url(), "VID1", 333);
  // The first reply carries a token, so the run goes on to a second poll instead of ending at
  // once.
  site.set_replies({FakeResponse::json(200, reply(json::array(), "T1")),
                    FakeResponse::json(200, reply(json::array(), std::nullopt))});
  ChatRig rig;
  ASSERT_TRUE(run_once(rig, "chan", std::nullopt, timings));
  EXPECT_EQ(rig.stats().youtube.viewers, 333u);
  EXPECT_EQ(rig.stats().youtube.peak_viewers, 333u);
  EXPECT_EQ(site.web.requests_to("/watch").back().query, "v=VID1");
}

TEST(YouTubeTask, ChannelChangeDuringAPauseRestartsWithTheNewChannel) {
  FakeSite site;
  site.web.route("GET", "/@other/live",
                 [&](const FakeRequest&) { return FakeResponse::html(200, live_page(site.web.url(), "VID2")); });
  // Every reply asks for a long pause, so only the channel change can end the run.
  site.set_replies({FakeResponse::json(200, reply(json::array({text_action("Ann", "x")}), "T", 60000))}, true);
  test::LogCapture logs;
  ChatRig rig;
  // Sent before the task subscribes, so it starts with a channel already set.
  rig.state->settings_watches->youtube.send("chan");
  rig.spawn(run_youtube_chat_task(rig.state->settings_watches->youtube.subscribe(),
                                  rig.state->shutdown_flag->subscribe(), rig.hub, rig.state, fast_timings()));
  // Once this message has arrived, the first reply has been handled and the next poll is 60 s
  // away.
  ASSERT_TRUE(rig.next_chat());
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.state->is_chat_connected(ChatPlatformIndex::youtube); }));
  rig.state->settings_watches->youtube.send("other");
  // The 20 s limit is well below the 60 s pause, so the line can't appear in time unless the
  // change cuts the pause short.
  EXPECT_TRUE(logs.wait_for("youtube: config changed, reconnecting...", 20s));
  EXPECT_TRUE(logs.wait_for("youtube: disconnected, reconnecting...", 20s));
  EXPECT_TRUE(ChatRig::wait_until([&] { return !site.web.requests_to("/@other/live").empty(); }));
  rig.state->shutdown_flag->send(true);
  // The figures are read after the task has ended, so nothing is still changing them. The current
  // values are back at zero, while the peak of 100 stays.
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }));
  EXPECT_EQ(rig.stats().youtube.viewers, 0u) << "figures reset after the run";
  EXPECT_FALSE(rig.stats().youtube.is_live);
  EXPECT_EQ(rig.stats().youtube.peak_viewers, 100u);
  EXPECT_FALSE(rig.state->is_chat_connected(ChatPlatformIndex::youtube));
}

TEST(YouTubeTask, FailedRunsBackOffAndANormalEndResets) {
  FakeSite site;
  site.set_page(live_page(site.web.url(), "VID1", 1, R"(,"isReplay":true)"));
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> pages;
  // Takes over the path from the site's own handler to record when each attempt asks for the page.
  // The recorded times are what the pauses are measured from.
  site.web.route("GET", "/@chan/live", [&](const FakeRequest&) {
    std::lock_guard lk(m);
    pages.push_back(std::chrono::steady_clock::now());
    return FakeResponse::html(200, site.page);
  });
  test::LogCapture logs;
  ChatRig rig;
  rig.state->settings_watches->youtube.send("chan");
  rig.spawn(run_youtube_chat_task(rig.state->settings_watches->youtube.subscribe(),
                                  rig.state->shutdown_flag->subscribe(), rig.hub, rig.state, fast_timings()));
  // Five page loads would give the four gaps; the sixth shows that the fifth failure is over and
  // logged, which the count at the end relies on.
  ASSERT_TRUE(ChatRig::wait_until(
      [&] {
        std::lock_guard lk(m);
        return pages.size() >= 6;
      },
      20s));
  rig.state->shutdown_flag->send(true);
  std::lock_guard lk(m);
  // Pauses after consecutive failures: 80, 160, 200, 200 ms (40 doubled, capped at 200).
  const int expected[] = {80, 160, 200, 200};
  // Only a lower bound is checked, with 5 ms of slack for timer rounding, because a busy machine
  // can stretch a pause. The first gap must be at least 75 ms, the last two at least 195 ms.
  for (int i = 0; i < 4; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pages[i + 1] - pages[i]).count();
    EXPECT_GE(gap, expected[i] - 5) << "pause " << i;
  }
  EXPECT_GE(logs.count("youtube: error: stream is a replay/VOD, not live"), 5u);
}

TEST(YouTubeTask, WaitsWithoutAChannelEvenWithAVideoId) {
  FakeSite site;
  test::LogCapture logs;
  Config c;
  c.youtube_video_id = "VID1";
  ChatRig rig(c);
  rig.spawn(run_youtube_chat_task(rig.state->settings_watches->youtube.subscribe(),
                                  rig.state->shutdown_flag->subscribe(), rig.hub, rig.state, fast_timings()));
  EXPECT_TRUE(logs.wait_for("youtube: no channel configured, waiting...", 20s));
  // That no request is made can only be seen by waiting a while; 100 ms is longer than the first
  // retry pause of 80 ms.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(site.web.request_count(), 0u);
}

TEST(YouTubePage, PatternsAndCounts) {
  using youtube::parse_abbreviated_count;
  EXPECT_EQ(parse_abbreviated_count("1.2K subscribers"), 1200u);
  EXPECT_EQ(parse_abbreviated_count("12,345 subscribers"), 12345u);
  EXPECT_EQ(parse_abbreviated_count("3M"), 3000000u);
  // 5,000,000,000 doesn't fit in 32 bits and is held at the largest value.
  EXPECT_EQ(parse_abbreviated_count("5B"), 4294967295u);
  EXPECT_FALSE(parse_abbreviated_count("1.2k"));
  EXPECT_FALSE(parse_abbreviated_count(""));
  EXPECT_FALSE(parse_abbreviated_count("No subscribers"));
  EXPECT_EQ(youtube::parse_optional_u32(std::string("+7")), 7u);
  // One above the 32-bit maximum gives no value here, unlike the abbreviated count, which is
  // capped.
  EXPECT_FALSE(youtube::parse_optional_u32(std::string("4294967296")));
  EXPECT_FALSE(youtube::parse_optional_u32(std::string("-100")));

  auto both = youtube::scrape_page_stats(R"("likeCount":"12" x "likeCount":34)");
  EXPECT_EQ(both.likes, 12u);
  EXPECT_EQ(youtube::scrape_page_stats(R"("likeCount":34)").likes, 34u);
  // An invalid pattern gives no match instead of an exception, and so does a valid pattern without
  // a group.
  EXPECT_EQ(youtube::capture_first_group("(", "x"), std::nullopt);
  EXPECT_EQ(youtube::capture_first_group("a", "a"), std::nullopt);
  EXPECT_EQ(youtube::capture_first_group("a(b+)", "xabbb"), "bbb");

  ScopedEnv env("VANTOREL_ENDPOINT_YOUTUBE_WEB", "https://yt.example");
  EXPECT_EQ(youtube::live_page_url(std::string("@somechannel"), std::nullopt), "https://yt.example/@somechannel/live");
  EXPECT_EQ(youtube::live_page_url(std::string("somechannel"), std::nullopt), "https://yt.example/@somechannel/live");
  EXPECT_FALSE(youtube::live_page_url(std::string("@@x"), std::nullopt)) << "one handle mark only";
  // With both given, the video id wins over the channel.
  EXPECT_EQ(youtube::live_page_url(std::string("c"), std::string("V")), "https://yt.example/watch?v=V");
}

TEST(YouTubePage, NextContinuation) {
  auto parse = [](const char* text) { return youtube::find_next_continuation(json::parse(text), 5000); };
  // Both kinds sit in one entry with the timed one first, yet the invalidation token and its
  // timeout are taken: the kind decides, not the position.
  auto both = parse(R"({"continuationContents":{"liveChatContinuation":{"continuations":[
      {"timedContinuationData":{"continuation":"T","timeoutMs":1}, "invalidationContinuationData":{"continuation":"I","timeoutMs":8000}}]}}})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->token, "I");
  EXPECT_EQ(both->timeout_ms, 8000u);
  // A token that isn't a string doesn't count, so the timed kind is used.
  auto fallback = parse(R"({"continuationContents":{"liveChatContinuation":{"continuations":[
      {"invalidationContinuationData":{"continuation":5}, "timedContinuationData":{"continuation":"T","timeoutMs":1000}}]}}})");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->token, "T");
  EXPECT_EQ(fallback->timeout_ms, 1000u);
  // A timeout that isn't a non-negative integer falls back to the given 5000 while the token is
  // kept. Even "1e3" does, since the JSON parser reads it as a floating-point number.
  for (const char* timeout : {"-5", "1.5", "\"100\"", "1e3"}) {
    std::string text =
        std::string(
            R"({"continuationContents":{"liveChatContinuation":{"continuations":[{"timedContinuationData":{"continuation":"T","timeoutMs":)") +
        timeout + "}}]}}}";
    auto n = youtube::find_next_continuation(json::parse(text), 5000);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->timeout_ms, 5000u) << timeout;
  }
  // At the top level of a response the invalidation kind is accepted, but the timed kind is not.
  auto top = parse(R"({"invalidationContinuationData":{"continuation":"TOP"}})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->token, "TOP");
  EXPECT_FALSE(parse(R"({"timedContinuationData":{"continuation":"TOP"}})"));
  EXPECT_FALSE(parse("[1]"));
  EXPECT_EQ(youtube::response_keys(json::parse(R"({"b":1,"a":2})")), R"(["a", "b"])");
  EXPECT_EQ(youtube::response_keys(json::parse("[]")), "[]");
}

}  // namespace youtube_test
}  // namespace vantorel
