// The signing program as a child process, the signer's answer, the room id
// lookup and the session's arithmetic.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>

#include "chat/chat_rig.hpp"
#include "chat/tiktok.hpp"
#include "core/config.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeSigner;
using test::LogCapture;
using test::run_with_limit;

TEST(TikTokSigner, ScriptModeByExtension) {
  struct Case {
    const char* path;
    bool script;
  };
  // The match is on the last three characters, ".ts" or ".js", and is case-sensitive. A bare ".ts"
  // counts as a script, which std::filesystem's extension() would not give, since it treats a
  // leading dot as part of the name. "ts" has no dot, and ".tsx" and ".mjs" end differently.
  const Case cases[] = {{"/opt/x/sign-server.ts", true}, {"sign.js", true},         {".ts", true},
                        {"/opt/x/tiktok-signer", false}, {"/opt/x/sign.TS", false}, {"ts", false},
                        {"/opt/x/sign.tsx", false},      {"a.mjs", false}};
  for (const auto& c : cases) EXPECT_EQ(signer_is_script(c.path), c.script) << c.path;
}

class SignerProcess : public ::testing::Test {
protected:
  // The signer gets 10 seconds to report READY, less than the 15 seconds that spawn() waits. A
  // slow start therefore ends in the signer's own timeout error and not in the outer limit.
  SignerProcess() { options.timing.ready_timeout = 10s; }
  // Runs the spawn on the fixture's io_context and waits for its result. It reads options at the
  // time of the call, so a test must change the timing or the runner before calling it.
  Result<std::unique_ptr<ChildProcess>> spawn(const std::string& path, bool script, std::uint16_t port) {
    return run_with_limit(io, spawn_signer(path, script, port, options), 15s);
  }
  // The reader of the signer's error output runs on this context. A child held in a test body is
  // destroyed before the fixture, so the context outlives it.
  asio::io_context io;
  LogCapture logs;
  TikTokOptions options;
};

TEST_F(SignerProcess, ReadyLineAmongOtherOutput) {
  FakeSigner signer("ok");
  const auto port = test::free_port();
  auto child = spawn(signer.program().string(), false, port);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(logs.contains("tiktok: signer ready on port " + std::to_string(port)));
  // The pid is taken while the child runs, so that the same number can be looked up after the
  // kill.
  const int pid = (*child)->pid();
  EXPECT_TRUE(test::process_alive(pid));
  (*child)->kill_and_reap();
  // Reaping matters here: on POSIX systems a killed child keeps its process table entry until its
  // parent waits for it.
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(SignerProcess, SilentSignerIsKilledAfterItsTime) {
  FakeSigner signer("silent");
  // Short enough to keep the test quick. The error prints the time in seconds, so 400ms appears as
  // "0.4s".
  options.timing.ready_timeout = 400ms;
  auto child = spawn(signer.program().string(), false, test::free_port());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "tiktok: signer did not send READY within 0.4s");
  // The pid comes from the fake signer's own record, because a failed spawn returns no child to
  // ask. Waiting for the record first keeps at(0) from being called on an empty list.
  ASSERT_TRUE(test::ChatRig::wait_until([&] { return !signer.pids().empty(); }));
  EXPECT_FALSE(test::process_alive(signer.pids().at(0)));
}

TEST_F(SignerProcess, EarlyExitAndMissingProgram) {
  FakeSigner signer("early");
  auto child = spawn(signer.program().string(), false, test::free_port());
  ASSERT_FALSE(child);
  // A signer that starts and then ends gets its own message, different from the timeout text, so
  // the log tells a crash from a hang.
  EXPECT_EQ(child.error().message, "signer exited before sending READY");

  auto missing = spawn((signer.dir() / "nope").string(), false, test::free_port());
  ASSERT_FALSE(missing);
  // A program that cannot be started fails with the system's own words. Only that part is
  // compared, since the rest of the message may differ.
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
}

TEST_F(SignerProcess, ErrorOutputIsLogged) {
  FakeSigner signer("stderr");
  auto child = spawn(signer.program().string(), false, test::free_port());
  ASSERT_TRUE(child) << child.error().message;
  // The signer writes to its error output after READY; the reader of that
  // output runs on `io`, so the wait keeps running it.
  EXPECT_TRUE(test::pump_until(
      io, [&] { return logs.count("tiktok signer: ") >= 2; }, 20s));
  auto lines = logs.matching("tiktok signer: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tiktok signer: first warning");
  EXPECT_EQ(lines[1], "tiktok signer: second warning");  // the "\r" is removed
}

TEST_F(SignerProcess, ScriptRunsThroughTheRunner) {
  // A fake runner records its arguments and runs the signer script.
  FakeSigner signer("ok");
  const auto script = signer.dir() / "sign-server.js";
  // The copy gets a name ending in .js, so signer_is_script() chooses script mode by itself when
  // the test passes its result to spawn().
  std::filesystem::copy_file(signer.program(), script);
  const auto runner = signer.dir() / "bun";
  // The runner is called as "run", script, port. It writes all three, one per line, to runner.args
  // beside itself, then starts Python with $2 and $3, the script and the port. The exec replaces
  // the shell, so the signer keeps the pid of the process that was started, and killing that pid
  // reaches the signer and not just a wrapper.
  test::write_file(
      runner,
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/runner.args\"\nexec /usr/bin/python3 \"$2\" \"$3\"\n");
  // The runner is started as a program, so its file needs execute permission.
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
  options.bun_program = runner.string();
  const auto port = test::free_port();
  auto child = spawn(script.string(), signer_is_script(script.string()), port);
  ASSERT_TRUE(child) << child.error().message;
  // Checks order and number of the arguments in one comparison: a missing, extra or swapped one
  // changes the text.
  EXPECT_EQ(test::read_file(signer.dir() / "runner.args"),
            "run\n" + script.string() + "\n" + std::to_string(port) + "\n");
}

TEST(TikTokSigner, PathIsNeverTakenFromTheConfigTable) {
  // A value stored through the API must not choose a program the agent runs.
  Config c;
  c.tiktok_signer_path = "/opt/vantorel/tiktok-signer";
  // Both keys go through the same call. That the channel changes shows that the overrides were
  // applied, so the unchanged path means that this one key is ignored, not that the whole table
  // was dropped.
  apply_config_overrides(c, {{"tiktok_signer_path", "/tmp/evil"}, {"tiktok_channel", "alice"}}, {});
  EXPECT_EQ(c.tiktok_signer_path, "/opt/vantorel/tiktok-signer");
  EXPECT_EQ(c.tiktok_channel, std::optional<std::string>("alice"));
}

TEST(TikTokSignerReply, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> ws_url, error;
    std::string cookies;
  };
  // ws_url and error may be null or absent with the same effect, and unknown keys are ignored.
  // cookies may be absent, which gives an empty string, but null or a number fails the reply. A
  // repeated key or text behind the object fails it too. A reply that parses need not hold a URL:
  // {} succeeds with none, and an error can stand beside a URL, so a caller has to look at both.
  const Case cases[] = {
      {R"({"ws_url":"wss://x/y?s=1","cookies":"a=1"})", true, "wss://x/y?s=1", {}, "a=1"},
      {R"({"ws_url":"wss://x","error":"Rate Limited"})", true, "wss://x", "Rate Limited", ""},
      {R"({})", true, {}, {}, ""},
      {R"({"ws_url":null,"error":null,"extra":{"nested":[1,2]}})", true, {}, {}, ""},
      {R"({"ws_url":"a","cookies":null})", false, {}, {}, ""},
      {R"({"ws_url":"a","cookies":5})", false, {}, {}, ""},
      {R"({"ws_url":"a","ws_url":"b"})", false, {}, {}, ""},
      {R"({"ws_url":"a"} trailing)", false, {}, {}, ""},
      {R"(<html>Internal error</html>)", false, {}, {}, ""},
      {R"([])", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_signer_reply(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!r) continue;
    EXPECT_EQ(r->ws_url, c.ws_url);
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->cookies, c.cookies);
  }
  // The fixed cookie comes first, and the separator is added only when there are signer cookies,
  // so an empty string leaves no trailing "; ".
  EXPECT_EQ(webcast_cookie_header(""), "tt-target-idc=useast5");
  EXPECT_EQ(webcast_cookie_header("a=1"), "tt-target-idc=useast5; a=1");
}

TEST(TikTokRoom, LivePageState) {
  // Wraps the state in the script tag that the lookup searches for. A second script follows it, so
  // the state must end at the first closing tag; reading on to the last one would put markup into
  // the JSON.
  auto page = [](const std::string& state) {
    return "<html><head></head><body><script id=\"SIGI_STATE\" type=\"application/json\">" + state +
           "</script><script>x</script></body></html>";
  };
  struct Case {
    std::string html;
    std::optional<std::string> id;
    std::string error;
  };
  // liveRoom's id is preferred, and user's is read only when the first path is absent. Whole
  // numbers become text, even -5, while null and 1.5 count as not found. So does
  // 18446744073709551615, which is above the signed 64-bit maximum of 9223372036854775807. A "0"
  // or an empty string was found but cannot name a room, and has its own message.
  const std::vector<Case> cases = {
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":"7301"},"user":{"roomId":"9"}}}})"), "7301", ""},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":7302}}}})"), "7302", ""},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":-5}}}})"), "-5", ""},
      // The first pointer exists with another kind: no second lookup.
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":null},"user":{"roomId":"9"}}}})"),
       {},
       "roomId not found in SIGI_STATE JSON"},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":1.5}}}})"),
       {},
       "roomId not found in SIGI_STATE JSON"},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":18446744073709551615}}}})"),
       {},
       "roomId not found in SIGI_STATE JSON"},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":"0"}}}})"),
       {},
       "roomId is empty or zero in SIGI_STATE"},
      {page(R"({"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":""}}}})"),
       {},
       "roomId is empty or zero in SIGI_STATE"},
      {"<html>no state</html>", {}, "SIGI_STATE not found in HTML"},
      {"<script id=\"SIGI_STATE\" type=\"application/json\">{\"a\":1}",
       {},
       "closing </script> not found after SIGI_STATE"},
      {page("{broken"), {}, "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    auto r = room_id_from_live_page(c.html);
    if (c.id) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, because the JSON parser may add more text
      // behind the position it reports.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    }
  }
}

TEST(TikTokRoom, RoomApiAnswer) {
  using nlohmann::json;
  // The id may be under data.user or directly under data, as a string or as a number; both come
  // out as text.
  EXPECT_EQ(*room_id_from_room_api(json::parse(R"({"data":{"user":{"roomId":"55"}}})")), "55");
  EXPECT_EQ(*room_id_from_room_api(json::parse(R"({"data":{"roomId":56}})")), "56");
  auto none = room_id_from_room_api(json::parse(R"({"status_code":0,"message":"no"})"));
  ASSERT_FALSE(none);
  // The message quotes the whole answer as JSON. nlohmann::json sorts object keys by default, so
  // "message" comes before "status_code" although the input has them the other way round.
  EXPECT_EQ(none.error().message, R"(roomId not found in API response: {"message":"no","status_code":0})");
  // The number 0 is refused just like the text "0", and with a message different from that for a
  // missing id.
  auto zero = room_id_from_room_api(json::parse(R"({"data":{"user":{"roomId":0}}})"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "roomId is empty or zero from API");
}

TEST(TikTokRoom, PageFirstThenApi) {
  LogCapture logs;
  test::FakeHttpServer web;
  asio::io_context io;  // declared first: the pool's tasks hold on to it until they end
  asio::thread_pool pool(1);
  http::Client client(pool);
  TikTokRoomOptions options{.web_base = web.url()};

  web.route("GET", "/@alice/live", [](const test::FakeRequest&) {
    return test::FakeResponse::html(
        200,
        R"(<script id="SIGI_STATE" type="application/json">{"LiveRoom":{"liveRoomUserInfo":{"liveRoom":{"roomId":"111"}}}}</script>)");
  });
  auto first = run_with_limit(io, resolve_tiktok_room(client, "alice", options), 20s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "111");
  // One request in total: an id found on the page ends the lookup, and the API is not asked.
  ASSERT_EQ(web.request_count(), 1u);
  auto req = web.requests().at(0);
  EXPECT_EQ(req.header("user-agent"), std::optional<std::string>(std::string(kTikTokWebUserAgent)));
  EXPECT_EQ(req.header("accept-language"), std::optional<std::string>("en-US,en;q=0.9"));

  // No marker on the page: the API answers.
  web.route("GET", "/@bob/live", [](const test::FakeRequest&) { return test::FakeResponse::html(200, "<html/>"); });
  // The handler answers 400 to any other query, so the id 222 can come back only if the name and
  // the source type were sent exactly like this.
  web.route("GET", "/api-live/user/room/", [](const test::FakeRequest& r) {
    if (r.query != "uniqueId=bob&sourceType=54") return test::FakeResponse::json(400, "{}");
    return test::FakeResponse::json(200, R"({"data":{"user":{"roomId":"222"}}})");
  });
  auto second = run_with_limit(io, resolve_tiktok_room(client, "bob", options), 20s);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "222");
  EXPECT_TRUE(logs.contains("tiktok room: HTML scrape failed: SIGI_STATE not found in HTML, trying API..."));

  // Both refuse with 429: the second request's failure is the result.
  web.route("GET", "/@carol/live", [](const test::FakeRequest&) { return test::FakeResponse::text(429, "slow"); });
  // Registering the same path again replaces the handler used for bob. That one would have
  // answered this query with 400, not 429.
  web.route("GET", "/api-live/user/room/",
            [](const test::FakeRequest&) { return test::FakeResponse::text(429, "slow"); });
  auto third = run_with_limit(io, resolve_tiktok_room(client, "carol", options), 20s);
  ASSERT_FALSE(third);
  // The URL in the message is the API's, which shows that the page's 429 did not end the lookup
  // but led to the second request.
  EXPECT_EQ(third.error().message, "HTTP status 429 Too Many Requests for url (" + web.url() +
                                       "/api-live/user/room/?uniqueId=carol&sourceType=54)");
}

TEST(TikTokSession, AmountsSaturate) {
  // The limit is 4294967295, the largest amount that an event can hold. Larger products and totals
  // stay there instead of wrapping round to a small number.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(tiktok_gift_amount(3, 5), 15u);
  EXPECT_EQ(tiktok_gift_amount(0, 5), 0u);
  EXPECT_EQ(tiktok_gift_amount(65536, 65536), kMax);  // 2^32 would wrap to 0
  EXPECT_EQ(tiktok_gift_amount(std::numeric_limits<std::uint64_t>::max(), 2), kMax);
  // A plain cast to 32 bits would keep 5000000000 - 4294967296 = 705032704, which looks like a
  // real total but is wrong.
  EXPECT_EQ(saturate_to_u32(5'000'000'000ull), kMax);
  EXPECT_EQ(saturate_to_u32(kMax), kMax);
  EXPECT_EQ(saturate_to_u32(7), 7u);
}

TEST(TikTokSession, EventsOntoTheHub) {
  test::ChatRig rig;
  LogCapture logs;
  // The like update stands between two viewer updates on purpose: each kind changes only its own
  // numbers, and the second viewer count must not clear the likes. The second gift is large enough
  // to pass the 32-bit limit.
  const std::vector<TikTokEvent> events = {
      tiktok::TikTokConnected{},
      tiktok::TikTokChat{"alice", "Alice A.", "hello"},
      tiktok::TikTokViewers{120},
      tiktok::TikTokLike{"bob", 3, 5000},
      tiktok::TikTokViewers{130},
      tiktok::TikTokGift{"carl", "Carl", "Rose", 3, 5},
      tiktok::TikTokGift{"dan", "Dan", "Lion", 70000, 70000},
      tiktok::TikTokStreamEnded{},
  };
  // Each event is applied to the end before the next one starts, so the hub sees them in list
  // order and the last viewer count wins.
  for (const auto& ev : events) rig.run(apply_tiktok_event(*rig.hub, ev, "7301"));

  EXPECT_TRUE(logs.contains("tiktok: connected to room 7301"));
  EXPECT_TRUE(logs.contains("tiktok: stream ended or disconnected"));
  auto chat = rig.next_chat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->platform, Platform::TikTok);
  EXPECT_EQ(chat->username, "alice");
  EXPECT_EQ(chat->display_name, "Alice A.");
  EXPECT_EQ(chat->message, "hello");
  // TikTok chat sets only the names and the text. Badges, emotes, colour and message id stay
  // absent, and both role flags stay false.
  EXPECT_FALSE(chat->is_mod || chat->is_sub || chat->badges || chat->emotes || chat->color || chat->message_id);

  auto t = rig.stats().tiktok;
  // 130 is the later of the two counts; the hub keeps the newest value and does not add them up.
  EXPECT_EQ(t.viewers, 130u);
  EXPECT_GE(t.peak_viewers, 130u);
  EXPECT_EQ(t.likes, 5000u);  // kept by the second viewer update
  // Still true although the last event was TikTokStreamEnded: applying that event writes the log
  // line above but does not clear this flag.
  EXPECT_TRUE(t.is_live);

  auto gift = rig.next_event();
  ASSERT_TRUE(gift);
  EXPECT_EQ(gift->event_type, EventType::Gift);
  // The amount is the product of the gift's two numbers, 3 * 5, so a repeated gift is one event
  // with the total and not one event for each repeat.
  EXPECT_EQ(gift->amount, 15u);
  EXPECT_EQ(gift->message, std::optional<std::string>("Rose"));
  EXPECT_EQ(gift->sub_plan, SubPlan::Unknown);
  auto big = rig.next_event();
  ASSERT_TRUE(big);
  // 70000 * 70000 is 4900000000, above the 32-bit maximum, so the event carries that maximum. The
  // gift is still reported rather than dropped.
  EXPECT_EQ(big->amount, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace vantorel
