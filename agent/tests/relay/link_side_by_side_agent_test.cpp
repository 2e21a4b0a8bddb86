// The relay link of the running agent while it is busy: requests answered
// beside a large file, events that keep flowing through it, the
// supervisor's orders obeyed while the relay stops reading, a relay that
// refuses the token, and bodies over the local limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"

// Its own namespace: the tests of this folder are compiled as one unit.
namespace vantorel::test::link_side_by_side {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClipId = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
// Large enough that streaming it takes many pieces and some time; sparse on
// disk, so it costs no space.
constexpr std::uintmax_t kLargeFile = std::uintmax_t{192} << 20;

struct BusyRig {
  FakeRelay relay;
  RunningAgent agent;
  fs::path clips;

  explicit BusyRig(const std::string& reconnect_ms = "200") {
    for (const auto& [k, v] : relay.agent_env()) agent.env[k] = v;
    agent.env["VANTOREL_RELAY_RECONNECT_MS"] = reconnect_ms;
    agent.env["VANTOREL_PAIR_POLL_MS"] = "100";
    clips = agent.dir / "clips";
    fs::create_directories(clips);
    agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  }

  std::shared_ptr<RelayPeer> start() {
    if (!agent.start()) return nullptr;
    return relay.accept(30s);
  }

  // The path of a clip whose file has `size` bytes (zeros).
  std::string large_clip(std::uintmax_t size = kLargeFile) {
    const fs::path file = clips / "large.mp4";
    std::ofstream(file, std::ios::binary).flush();
    fs::resize_file(file, size);
    auto conn = db::open_db(agent.db_path());
    EXPECT_TRUE(conn);
    auto done = conn->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type) "
        "VALUES ('/rec.mkv', ?1, 0, 1, 'manual')",
        file.string());
    EXPECT_TRUE(done) << done.error().message;
    return "/api/clips/" + std::to_string(agent.scalar("SELECT MAX(id) FROM clips").value_or(0)) + "/file";
  }
};

// What the relay read of one file stream and what came beside it, until
// the stream's end frame (or `limit`).
struct Traffic {
  std::uintmax_t file_bytes = 0;
  bool ended = false;
  std::vector<json> texts;             // every text message, in order
  std::vector<json> texts_before_end;  // those that came before the end frame
  std::vector<std::string> faults;
};

Traffic read_stream(RelayPeer& link, const std::string& key, const std::function<bool(const Traffic&)>& enough,
                    std::chrono::milliseconds limit = 120s) {
  Traffic t;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(t.ended && enough(t))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto msg = link.recv(left);
    if (!msg) break;
    if (!msg->binary) {
      json j = json::parse(msg->data, nullptr, false);
      t.texts.push_back(j);
      if (!t.ended) t.texts_before_end.push_back(j);
      continue;
    }
    if (msg->data.size() < 16 || msg->data.compare(0, 16, key) != 0) {
      t.faults.push_back("binary frame without the request key");
      continue;
    }
    if (msg->data.size() == 16)
      t.ended = true;
    else
      t.file_bytes += msg->data.size() - 16;
  }
  return t;
}

std::size_t count_if(const std::vector<json>& v, const std::function<bool(const json&)>& f) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), f));
}

bool is_answer(const json& j, const std::string& prefix) {
  return j.is_object() && j.contains("status") && j.value("id", "").starts_with(prefix);
}

TEST(RelayLinkBusy, TheEventStreamIsRefusedAndCallsAreAnsweredBesideALargeFile) {
  BusyRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();

  // The one route that never ends is not for the relay: it has the mirror.
  for (const std::string path : {"/api/events", "/api/events?token=x"}) {
    link->request("ev", path);
    auto refused = link->wait_answer("ev");
    ASSERT_TRUE(refused) << path << rig.agent.log();
    EXPECT_EQ((*refused)["status"], 403) << path;
    EXPECT_EQ((*refused)["body"], R"({"error":"path not allowed via relay"})") << path;
  }

  const std::string path = rig.large_clip();
  link->request(kClipId, path);
  auto header = link->wait_answer(kClipId, 60s);
  ASSERT_TRUE(header) << rig.agent.log();
  ASSERT_EQ((*header)["status"], 200);
  for (int i = 0; i < 20; ++i) link->request("h" + std::to_string(i), "/api/health");

  const Traffic t = read_stream(*link, uuid_bytes(kClipId), [](const Traffic& t) {
    return count_if(t.texts, [](const json& j) { return is_answer(j, "h"); }) == 20;
  });
  EXPECT_TRUE(t.faults.empty()) << t.faults.front();
  ASSERT_TRUE(t.ended) << rig.agent.log();
  EXPECT_EQ(t.file_bytes, kLargeFile);
  // Every call was answered while the file was still streaming, none behind it.
  EXPECT_EQ(
      count_if(t.texts_before_end, [](const json& j) { return is_answer(j, "h") && j.value("status", 0) == 200; }),
      20u);
}

TEST(RelayLinkBusy, NoEventIsLostWhileAFileStreams) {
  BusyRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  const std::string path = rig.large_clip();
  link->request(kClipId, path);
  ASSERT_TRUE(link->wait_answer(kClipId, 60s)) << rig.agent.log();

  // 400 events published from four callers while the file streams.
  constexpr int kEvents = 400;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> posters;
  for (int w = 0; w < 4; ++w)
    posters.emplace_back([&] {
      for (int i = next++; i < kEvents; i = next++)
        if (rig.agent.request("POST", "/api/overlay/feature", json{{"n", i}}.dump()).status != 200) ++failed;
    });
  auto events_of = [](const Traffic& t) {
    std::set<int> seen;
    for (const auto& j : t.texts)
      if (j.is_object() && j.value("event", "") == "featured-chat")
        seen.insert(json::parse(j.value("data", "{}")).value("n", -1));
    return seen;
  };
  const Traffic t = read_stream(*link, uuid_bytes(kClipId),
                                [&](const Traffic& t) { return events_of(t).size() == std::size_t{kEvents}; });
  for (auto& p : posters) p.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(t.ended) << rig.agent.log();
  EXPECT_EQ(t.file_bytes, kLargeFile);
  const auto seen = events_of(t);
  EXPECT_EQ(seen.size(), std::size_t{kEvents});
  EXPECT_EQ(count_if(t.texts, [](const json& j) { return j.is_object() && j.value("type", "") == "lag"; }), 0u);
  EXPECT_EQ(rig.agent.log().find("lagged"), std::string::npos);
}

// New credentials, the unlink and shutdown while the relay has stopped
// reading in the middle of a file: the old connection goes at once (not when
// a write gives up), and new credentials are used.
TEST(RelayLinkBusy, OrdersAreObeyedWhileTheRelayStopsReadingAFile) {
  for (const std::string order : {"new credentials", "unlink", "shutdown"}) {
    SCOPED_TRACE(order);
    BusyRig rig;
    rig.relay.route("POST", "/api/pair/init", [](const FakeRequest&) {
      return FakeResponse::json(
          200, R"({"session_id":"sess-1","display_code":"DISP-1","expires_at":"2030-01-01T00:00:00Z"})");
    });
    rig.relay.route("GET", "/api/pair/poll/sess-1", [](const FakeRequest&) {
      return FakeResponse::json(200, R"({"status":"complete","relay_code":"RC-NEW","agent_token":"AT-new-7c1e"})");
    });
    rig.relay.route("POST", "/api/recovery/escrow", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    auto link = rig.start();
    ASSERT_TRUE(link) << rig.agent.log();
    link->request(kClipId, rig.large_clip(std::uintmax_t{1} << 30));
    ASSERT_TRUE(link->wait_answer(kClipId, 60s)) << rig.agent.log();
    auto first_piece = link->recv(60s);
    ASSERT_TRUE(first_piece && first_piece->binary);
    link->ws().freeze();
    // Let the agent's writes back up behind the relay that reads nothing.
    std::this_thread::sleep_for(1500ms);

    if (order == "unlink") {
      ASSERT_EQ(rig.agent.request("POST", "/api/pair/unlink").status, 200u);
    } else if (order == "shutdown") {
      // Within the stop's limit, which is well inside the write limit.
      EXPECT_EQ(rig.agent.stop(), 0) << rig.agent.log();
    } else {
      rig.relay.set_credentials("RC-NEW", "AT-new-7c1e");
      ASSERT_EQ(rig.agent.request("POST", "/api/pair", json{{"relay_url", rig.relay.url()}}.dump()).status, 200u);
      // Well inside the write limit: the order, not a write giving up, ended the old link.
      auto fresh = rig.relay.accept(15s);
      ASSERT_TRUE(fresh) << rig.agent.log();
      EXPECT_EQ(fresh->ws().target(), "/ws/relay/RC-NEW");
      EXPECT_EQ(fresh->ws().header("authorization"), "Bearer AT-new-7c1e");
      fresh->request("a", "/api/health");
      ASSERT_TRUE(fresh->wait_answer("a"));
    }
    link->ws().thaw();
    EXPECT_TRUE(link->ws().wait_closed(15s)) << rig.agent.log();
    if (order == "unlink") {
      // No link without credentials.
      EXPECT_FALSE(rig.relay.accept(1s));
      EXPECT_EQ(rig.relay.link_count(), 1u);
    }
    // The program still shuts down promptly.
    if (order != "shutdown") {
      EXPECT_EQ(rig.agent.stop(), 0);
    }
    EXPECT_EQ(rig.agent.log().find("AT-new-7c1e"), std::string::npos);
  }
}

// Eight files that stall behind a relay that stopped reading hold every
// place; requests beyond the waiting line's 256 are answered 503 at once
// rather than queued without end.
TEST(RelayLinkBusy, RequestsBeyondTheWaitingLineAreAnsweredBusy) {
  BusyRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  const std::string file = rig.large_clip(std::uintmax_t{1} << 30);
  for (int i = 0; i < 8; ++i) {
    const std::string id = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1" + std::to_string(i);
    link->request(id, file);
    auto header = link->wait_answer(id, 60s);
    ASSERT_TRUE(header) << rig.agent.log();
    ASSERT_EQ((*header)["status"], 200);
  }
  link->ws().freeze();
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) link->request("w" + std::to_string(i), "/api/health");
  // Let the agent read them all while the files hold their places.
  std::this_thread::sleep_for(1500ms);
  link->ws().resume();

  std::size_t busy = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (busy < kSent - 256 && std::chrono::steady_clock::now() < deadline) {
    auto msg = link->recv(5s);
    if (!msg) break;
    if (msg->binary) continue;
    json j = json::parse(msg->data, nullptr, false);
    if (!is_answer(j, "w")) continue;
    ASSERT_EQ(j["status"], 503) << j.dump();
    EXPECT_EQ(j["body"], "too many relay requests waiting; try again");
    ++busy;
  }
  EXPECT_EQ(busy, std::size_t{kSent - 256}) << rig.agent.log();
  EXPECT_EQ(rig.agent.stop(), 0);
}

// A relay that reads too slowly for the events: the oldest are dropped, and
// the relay is told how many, so that nothing goes missing unannounced.
TEST(RelayLinkBusy, EventsARelayReadsTooSlowlyForAreReportedAsLost) {
  BusyRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  link->request(kClipId, rig.large_clip());
  ASSERT_TRUE(link->wait_answer(kClipId, 60s)) << rig.agent.log();
  auto first_piece = link->recv(60s);
  ASSERT_TRUE(first_piece && first_piece->binary);
  link->ws().freeze();
  // The link's writes back up behind the relay that reads nothing, and the
  // events pile up behind them: more than the link and the bus hold (512),
  // posted well within the write limit.
  std::this_thread::sleep_for(1500ms);
  constexpr int kEvents = 800;
  std::atomic<int> next{0};
  std::vector<std::thread> posters;
  for (int w = 0; w < 4; ++w)
    posters.emplace_back([&] {
      for (int i = next++; i < kEvents; i = next++)
        rig.agent.request("POST", "/api/overlay/feature", json{{"n", i}}.dump());
    });
  for (auto& p : posters) p.join();
  link->ws().resume();

  std::set<int> seen;
  std::uint64_t lost = 0;
  std::size_t lag_messages = 0;
  const Traffic t = read_stream(*link, uuid_bytes(kClipId), [](const Traffic&) { return true; });
  ASSERT_TRUE(t.ended) << rig.agent.log();
  EXPECT_EQ(t.file_bytes + (first_piece->data.size() - 16), kLargeFile);
  // Events that were still on their way when the file ended.
  std::vector<json> texts = t.texts;
  while (auto more = link->recv(2s))
    if (!more->binary) texts.push_back(json::parse(more->data, nullptr, false));
  for (const auto& j : texts) {
    if (!j.is_object()) continue;
    if (j.value("type", "") == "lag") {
      ++lag_messages;
      EXPECT_EQ(j.size(), 2u) << j.dump();
      lost += j.value("lost", std::uint64_t{0});
    } else if (j.value("event", "") == "featured-chat") {
      seen.insert(json::parse(j.value("data", "{}")).value("n", -1));
    }
  }
  EXPECT_GE(lag_messages, 1u);
  EXPECT_GT(lost, 0u);
  EXPECT_LT(seen.size(), std::size_t{kEvents});
  // Every event either arrived or was counted as lost (the count may hold
  // other kinds of events too).
  EXPECT_GE(seen.size() + lost, std::size_t{kEvents});
  EXPECT_NE(rig.agent.log().find("[relay] SSE receiver lagged, dropped"), std::string::npos);
}

TEST(RelayLinkBusy, ARefusedTokenIsAskedAgainLessAndLessOftenAndWarnedOnce) {
  BusyRig rig("100");
  const std::string good = rig.relay.token();
  rig.relay.set_credentials(rig.relay.code(), "not-the-agents-token");
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.agent.poll([&] { return rig.relay.refused_count() >= 3; })) << rig.agent.log();
  // At a fixed pause of 100 ms this window would see some thirty attempts;
  // doubling pauses (from 400 ms on by now) leave room for a few.
  const std::size_t before = rig.relay.refused_count();
  rig.agent.poll([] { return false; }, 4000ms);
  const std::size_t during = rig.relay.refused_count() - before;
  EXPECT_GE(during, 1u);
  EXPECT_LE(during, 5u);

  auto count = [](const std::string& log, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string log = rig.agent.log();
  EXPECT_EQ(count(log, "HTTP 401"), 1u) << log;
  EXPECT_EQ(count(log, "accepts the credentials again"), 0u);

  // The relay takes the token again: the link opens at the next attempt and says so once.
  rig.relay.set_credentials(rig.relay.code(), good);
  auto link = rig.relay.accept(60s);
  ASSERT_TRUE(link) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] { return count(rig.agent.log(), "accepts the credentials again") == 1; }));
  // A working link that drops comes back after the ordinary pause, not the long one.
  link->ws().drop();
  auto again = rig.relay.accept(5s);
  ASSERT_TRUE(again) << rig.agent.log();
  EXPECT_EQ(count(rig.agent.log(), "HTTP 401"), 1u);
}

TEST(RelayLinkBusy, ABodyOverTheLocalLimitGetsTheLocalAnswer) {
  BusyRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  const std::string big = json{{"message", std::string(15'000'000, 'x')}}.dump();
  const auto local = rig.agent.request("POST", "/api/overlay/feature", big);
  ASSERT_EQ(local.status, 413u);
  ASSERT_FALSE(local.body.empty());

  link->request("big", "/api/overlay/feature", "POST", big);
  auto answer = link->wait_answer("big", 60s);
  ASSERT_TRUE(answer) << rig.agent.log();
  EXPECT_EQ((*answer)["status"], 413);
  EXPECT_EQ((*answer)["body"], local.body);

  // The link and the local API go on: a body within the limit is taken.
  link->request("small", "/api/overlay/feature", "POST", json{{"message", "hi"}}.dump());
  auto small = link->wait_answer("small");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["status"], 200) << (*small)["body"];
}

}  // namespace
}  // namespace vantorel::test::link_side_by_side
