// A restore on the running agent binary takes effect at once: while a
// recording runs, the restored database's channel reconnects the Twitch
// chat, its keyword rule cuts a clip from the next chat line, and that clip
// belongs to a stream row of the restored database (the period's own row
// when the backup holds it), all without a restart.
// The backup is one the agent's own schema code made, compressed by the
// gzip command; the chat and the broadcaster are the fakes on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup_support.hpp"
#include "clip/recording_agent.hpp"
#include "fakes/fake_twitch.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 25s;
constexpr auto kLineLimit = 10s;

// The JOIN line of a Twitch login, the lines before it skipped; none when
// the connection sends none in time.
std::optional<std::string> joined(const std::shared_ptr<FakeWsConnection>& conn) {
  for (int i = 0; i < 6; ++i) {
    auto line = conn->recv(kLineLimit);
    if (!line) return std::nullopt;
    if (line->starts_with("JOIN ")) return line;
  }
  return std::nullopt;
}

TEST(RestoreOnTheRunningAgent, TheRestoredChannelRulesAndStreamTakeEffectWhileRecording) {
  FakeTwitch twitch;
  RecordingAgent rig;
  RunningAgent& agent = rig.agent;
  twitch.serve(agent, "FirstChan", "tokenfromenv");
  ASSERT_TRUE(agent.set_config("backup_enabled", "false"));

  // The backup: a database of this agent's schema with another channel, a
  // short keyword window, a keyword rule of its own, and one stream of
  // another day left open under the id the live recording will have.
  const fs::path made = agent.dir / "made.db";
  {
    auto conn = db::init_database(made);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec_batch(
        "INSERT INTO keyword_rules (pattern, min_count, window_seconds, source) VALUES ('RESTOREDWORD', 1, 10, 'chat');"
        "INSERT OR REPLACE INTO config (key, value) VALUES ('twitch_channel', 'SecondChan'), "
        "('keyword_clip_pre_s', '2'), ('keyword_clip_post_s', '1'), ('backup_enabled', 'false');"
        "INSERT INTO streams (id, started_at, mode) VALUES (1, '2020-01-01 00:00:00', 'recording');"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const fs::path backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";
  fs::create_directories(backups);
  const std::string name = "vantorel-restored.db.gz";
  ASSERT_EQ(shell("gzip -c " + sh_quote(made) + " > " + sh_quote(backups / name)).status, 0);

  ASSERT_TRUE(agent.start());
  auto first = twitch.irc.accept(kConnectLimit);
  ASSERT_TRUE(first) << agent.log();
  EXPECT_EQ(joined(first), std::optional<std::string>("JOIN #firstchan"));
  ASSERT_TRUE(rig.record(3));
  const auto live_stream = agent.scalar("SELECT id FROM streams WHERE ended_at IS NULL AND mode = 'recording'");
  ASSERT_EQ(live_stream, 1);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM keyword_rules WHERE pattern = 'RESTOREDWORD'"), 0);

  auto r = agent.request("POST", "/api/backup/restore", json{{"filename", name}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");

  // The restored channel: the chat leaves the old one and joins the new one.
  EXPECT_TRUE(first->wait_closed(kLineLimit));
  auto second = twitch.irc.accept(kConnectLimit);
  ASSERT_TRUE(second) << agent.log();
  EXPECT_EQ(joined(second), std::optional<std::string>("JOIN #secondchan"));
  EXPECT_EQ(agent.get_json("/api/config").value("twitch_channel", ""), "SecondChan");

  // The recording goes on in a new stream row of the restored database; the
  // other day's stream is ended, not continued.
  const auto stream = agent.scalar("SELECT id FROM streams WHERE ended_at IS NULL AND mode = 'recording'");
  ASSERT_TRUE(stream) << agent.log();
  EXPECT_NE(stream, 1);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
  EXPECT_TRUE(agent.get_json("/api/clip/status").value("is_live", false));

  // The next chat line with the restored keyword cuts a clip of the
  // recording, stored under that stream.
  second->send_text(":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #secondchan :RESTOREDWORD right now");
  std::optional<std::int64_t> clip_stream;
  EXPECT_TRUE(agent.poll(
      [&] {
        clip_stream = agent.scalar(
            "SELECT stream_id FROM clips WHERE trigger_type = 'keyword' AND clip_path IS NOT NULL "
            "AND instr(metadata, 'RESTOREDWORD') > 0");
        return clip_stream.has_value();
      },
      30s))
      << agent.log();
  EXPECT_EQ(clip_stream, stream);
  const auto span = agent.text("SELECT CAST(end_seconds - start_seconds AS TEXT) FROM clips");
  ASSERT_TRUE(span);
  EXPECT_NEAR(std::stod(*span), 3.0, 0.6) << "the restored keyword window";
  // The line itself is stored there too.
  EXPECT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE message = 'RESTOREDWORD right now' AND stream_id = " +
                        std::to_string(*stream)) == 1;
  })) << agent.log();

  // A backup made during this period holds its row: restored, the period
  // keeps that row.
  auto during = agent.request("POST", "/api/backup");
  ASSERT_EQ(during.status, 200u) << during.body;
  const std::string during_name = fs::path(json::parse(during.body)["path"].get<std::string>()).filename().string();
  r = agent.request("POST", "/api/backup/restore", json{{"filename", during_name}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(agent.scalar("SELECT id FROM streams WHERE ended_at IS NULL"), stream);
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test
