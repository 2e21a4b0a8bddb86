// The automatic backup task of the agent binary with its pauses shortened:
// the daily backup when the last automatic one is a day old, and the cloud
// retry of backups and clips against a fake relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "backup_support.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both pauses reach the agent through its environment, so call this before agent.start(). The
// first check then comes after 100 ms and later ones every 300 ms, which lets a test see several
// passes within one poll.
void shorten_backup_task(RunningAgent& agent) {
  agent.env["VANTOREL_BACKUP_FIRST_DELAY_MS"] = "100";
  agent.env["VANTOREL_BACKUP_PERIOD_MS"] = "300";
}

// Retention is 2 and eight old backups are planted. With the new one there are nine files, so
// seven must go and only the new file and the one of 8 January stay.
TEST(BackupTask, DailyBackupWhenTheLastAutomaticOneIsADayOld) {
  RunningAgent agent;
  shorten_backup_task(agent);
  // A stamp years in the past makes the daily backup due at the first check. Once the backup is
  // made the stamp moves to the present, so the checks that follow every 300 ms add no second row.
  ASSERT_TRUE(agent.set_config("last_auto_backup_at", "2020-01-01T00:00:00+00:00"));
  ASSERT_TRUE(agent.set_config("backup_local_retention", "2"));
  const fs::path backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";
  fs::create_directories(backups);
  for (int day = 1; day <= 8; ++day)
    write_file(backups / ("vantorel-2020-01-0" + std::to_string(day) + "T00-00-00.db.gz"), "old");
  ASSERT_TRUE(agent.start());

  // The count must be exactly 1 because the reads below take their values from backup_log without
  // a WHERE clause.
  ASSERT_TRUE(agent.poll([&] { return agent.scalar("SELECT COUNT(*) FROM backup_log") == 1; })) << agent.log();
  const auto name = agent.text("SELECT filename FROM backup_log");
  ASSERT_TRUE(name);
  EXPECT_EQ(agent.scalar("SELECT manual FROM backup_log"), 0);
  // No relay is configured in this test, so the new backup stays marked as not uploaded.
  EXPECT_EQ(agent.scalar("SELECT cloud_synced FROM backup_log"), 0);
  // The backup_log row alone does not show that the task is through. The completion line is
  // awaited before the stamps in config and the pruned folder are read.
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("automatic daily backup completed") != std::string::npos; }));
  const auto last_auto = agent.text("SELECT value FROM config WHERE key = 'last_auto_backup_at'");
  ASSERT_TRUE(last_auto);
  // An automatic backup also counts as the last backup of any kind, and both settings must hold
  // the very same stamp, not two readings of the clock.
  EXPECT_EQ(agent.text("SELECT value FROM config WHERE key = 'last_backup_at'"), last_auto);
  EXPECT_TRUE(last_auto->ends_with("+00:00")) << *last_auto;
  EXPECT_NE(*last_auto, "2020-01-01T00:00:00+00:00");
  // The retention in effect, as for a manual backup: the new one and the newest old one.
  std::vector<std::string> want = {*name, "vantorel-2020-01-08T00-00-00.db.gz"};
  // The vectors are compared element by element. The new name carries a present-day stamp and
  // sorts after the 2020 one, so the list as written above is in the wrong order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(backups), want);
}

// A fake relay for the retries: backup uploads, and the clip upload in its
// three steps (presigned address on the fake itself).
struct RetryRelay {
  // The fake speaks TLS, so an agent that uses it needs SSL_CERT_FILE set to the shared test
  // certificate, as RetryAgent does.
  FakeHttpServer server{{.tls = true}};
  // The handlers capture this to build addresses on the server, so a RetryRelay has to stay where
  // it was constructed for as long as requests can arrive.
  RetryRelay() {
    server.route("POST", "/api/backup/upload", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    // Clips and reels share the same protocol and differ only in the path and the key prefix. The
    // handlers capture kind by value because they run long after this loop has ended.
    for (std::string kind : {"clips", "reels"}) {
      // Step one hands out an address on this same server. For clip_7.mp4 the answer is the
      // server's address plus /put/clip_7.mp4, with the key clips/clip_7.mp4. The content type is
      // video/mp4 for a subtitle file too.
      server.route("POST", "/api/" + kind + "/upload-url", [this, kind](const FakeRequest& r) {
        auto ask = json::parse(r.body);
        const std::string name = ask["filename"].get<std::string>();
        return FakeResponse::json(200, json{{"presigned_url", server.url() + "/put/" + name},
                                            {"content_type", "video/mp4"},
                                            {"r2_key", kind + "/" + name}}
                                           .dump());
      });
      // Step three echoes the key it was sent, and the tests then expect that key in cloud_url. A
      // body without a string r2_key gets clips/confirmed or reels/confirmed instead, which
      // matches no expected value, so an agent that leaves the key out fails the test.
      server.route("POST", "/api/" + kind + "/upload-confirm", [kind](const FakeRequest& r) {
        auto ask = json::parse(r.body, nullptr, false);
        const std::string key = ask.is_object() && ask.contains("r2_key") && ask["r2_key"].is_string()
                                    ? ask["r2_key"].get<std::string>()
                                    : kind + "/confirmed";
        return FakeResponse::json(200, json{{"r2_key", key}}.dump());
      });
    }
    // Step two has a different path for each file, so the PUT is matched here by its prefix. Any
    // other request without a route gets 404 and cannot pass for a success.
    server.set_fallback([](const FakeRequest& r) {
      if (r.method == "PUT" && r.path.starts_with("/put/")) return FakeResponse::text(200, "");
      return FakeResponse::text(404, "no route");
    });
  }
};

// An agent with one approved clip, one finished reel and one old backup, all waiting for upload.
// The relay is declared before the agent, so it is up before the agent's settings need its address
// and is destroyed after the agent. The constructor only prepares files, rows and settings; each
// test calls start() itself.
struct RetryAgent {
  RetryRelay relay;
  RunningAgent agent;
  fs::path clip_file, subtitle_file, backup_file, reel_file;

  // The constructor cannot return a failure, so its checks are EXPECT, which let it run on. The
  // ASSERT forms contain a return statement that a constructor does not allow.
  RetryAgent(bool cloud_upload_enabled, bool daily_backup_due) {
    shorten_backup_task(agent);
    agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
    agent.env["VANTOREL_RELAY_URL"] = relay.server.url();
    agent.env["VANTOREL_RELAY_CODE"] = "RC";
    // The token is also the key of the backup's HMAC, which the upload test computes again with
    // the same "AT".
    agent.env["VANTOREL_RELAY_TOKEN"] = "AT";
    EXPECT_TRUE(agent.set_config("backup_cloud_enabled", "true"));
    EXPECT_TRUE(agent.set_config("upload_encoding", "h265"));
    // When the flag is false the setting is not written at all, so the agent runs with its
    // default, which the clip test relies on being off.
    if (cloud_upload_enabled) {
      EXPECT_TRUE(agent.set_config("cloud_upload_enabled", "true"));
    }
    // Without a due daily backup only the retries run; the daily backup
    // comes after all of them.
    if (!daily_backup_due) {
      EXPECT_TRUE(agent.set_config("last_auto_backup_at", "2999-01-01T00:00:00+00:00"));
    }
    // A clip whose "video" ffmpeg cannot read: its transcode fails.
    clip_file = agent.dir / "clip_7.mp4";
    subtitle_file = agent.dir / "clip_7.srt";
    write_file(clip_file, "not really a video");
    write_file(subtitle_file, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    auto conn = db::open_db(agent.db_path());
    // The row has no cloud_url, which marks the clip as still to be uploaded. Its id of 7 is the
    // one the tests look for in queries, log lines and the approval route.
    EXPECT_TRUE(conn->execute(
        "INSERT INTO clips (id, recording_path, clip_path, subtitle_path, start_seconds, end_seconds, trigger_type, "
        "status) VALUES (7, 'r', ?1, ?2, 0, 1, 'manual', 'approved')",
        clip_file.string(), subtitle_file.string()));
    // A rendered reel without its copy, and one still rendering.
    reel_file = agent.dir / "reel_3.mp4";
    // A whole MP4 file: the start-up check forgets reels whose file is not one.
    EXPECT_EQ(
        shell("ffmpeg -v error -f lavfi -i color=c=black:s=64x64:d=0.2 -c:v libx264 -y " + sh_quote(reel_file)).status,
        0);
    // Both reels point at the same file, so render_status is the only thing that can keep reel 4
    // from being uploaded.
    EXPECT_TRUE(
        conn->execute("INSERT INTO social_reels (id, clip_id, render_status, output_path) VALUES (3, 7, 'done', ?1), "
                      "(4, 7, 'rendering', ?1)",
                      reel_file.string()));
    // A backup made earlier whose upload did not happen.
    const fs::path backups = fs::path(agent.env["VANTOREL_DATA_DIR"]) / "backups";
    fs::create_directories(backups);
    backup_file = backups / "vantorel-2020-01-01T00-00-00.db.gz";
    write_file(backup_file, "an old backup");
    // The row names the file written just above, and cloud_synced is left to its default. The
    // retry has to find both the row and the file to upload this backup.
    EXPECT_TRUE(conn->exec_batch("INSERT INTO backup_log (filename) VALUES ('vantorel-2020-01-01T00-00-00.db.gz')"));
  }
};

// The relay counts are exact although passes repeat every 300 ms: once an upload is recorded,
// later passes must not send it again.
TEST(BackupTask, RetryUploadsWhatIsMissingAndRecordsTheEncodingThatWentUp) {
  RetryAgent rig(true, false);
  RunningAgent& agent = rig.agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] { return agent.scalar("SELECT cloud_synced FROM backup_log") == 1; })) << agent.log();
  // The log line is the sign that the clip's upload is over, so its three cloud columns can be
  // read below without polling.
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("cloud clip upload retry succeeded") != std::string::npos; }))
      << agent.log();
  EXPECT_EQ(agent.text("SELECT cloud_url FROM clips WHERE id = 7"), "clips/clip_7.mp4");
  // The transcode failed, so the clip itself went up: its encoding is "copy".
  EXPECT_EQ(agent.text("SELECT cloud_encoding FROM clips WHERE id = 7"), "copy");
  EXPECT_EQ(agent.text("SELECT cloud_subtitle_url FROM clips WHERE id = 7"), "clips/clip_7.srt");
  EXPECT_NE(agent.log().find("transcode failed for clip 7, uploading original"), std::string::npos);
  auto put = rig.relay.server.requests_to("/put/clip_7.mp4");
  ASSERT_EQ(put.size(), 1u);
  // The relay must have received the bytes of the original clip, not an empty or partial output of
  // the failed transcode.
  EXPECT_EQ(put[0].body, read_file(rig.clip_file));
  ASSERT_TRUE(agent.poll([&] { return agent.text("SELECT cloud_url FROM social_reels WHERE id = 3").has_value(); }))
      << agent.log();
  EXPECT_EQ(agent.text("SELECT cloud_url FROM social_reels WHERE id = 3"), "reels/reel_3.mp4");
  EXPECT_EQ(agent.text("SELECT cloud_url FROM social_reels WHERE id = 4"), std::nullopt);
  // A single request covers two things: reel 3 was not asked for twice, and reel 4, still
  // rendering, was not asked for at all.
  EXPECT_EQ(rig.relay.server.requests_to("/api/reels/upload-url").size(), 1u);
  auto up = rig.relay.server.requests_to("/api/backup/upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].query_param("filename"), "vantorel-2020-01-01T00-00-00.db.gz");
  // With -r, openssl prints the digest first and the file name after it. A SHA-256 digest is 64
  // hex digits, so the first 64 characters are the value the header must carry.
  const std::string hmac = shell("openssl dgst -sha256 -hmac AT -r " + sh_quote(rig.backup_file)).out.substr(0, 64);
  EXPECT_EQ(up[0].header("x-backup-hmac"), hmac);
}

TEST(BackupTask, RetryLeavesClipsAloneWhileCloudUploadIsOff) {
  // The daily backup is left due on purpose. It runs after the retries, so its completion line
  // proves that a retry pass had its chance and the empty clip requests below are not just a check
  // made too early.
  RetryAgent rig(false, true);
  RunningAgent& agent = rig.agent;
  ASSERT_TRUE(agent.start());
  // The daily backup comes after every retry pass.
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("automatic daily backup completed") != std::string::npos; }))
      << agent.log();
  // Backups follow backup_cloud_enabled, not cloud_upload_enabled, so the old backup still goes up
  // while clips stay where they are.
  EXPECT_EQ(agent.scalar("SELECT cloud_synced FROM backup_log WHERE filename = 'vantorel-2020-01-01T00-00-00.db.gz'"),
            1);
  EXPECT_TRUE(rig.relay.server.requests_to("/api/clips/upload-url").empty());
  EXPECT_EQ(agent.text("SELECT cloud_url FROM clips WHERE id = 7"), std::nullopt);
  // The new backup went up too, once it was recorded.
  ASSERT_TRUE(agent.poll([&] { return agent.scalar("SELECT SUM(cloud_synced) FROM backup_log") == 2; })) << agent.log();
}

// Three starts of one agent on the same database: the first uploads everything and the user then
// deletes it, the second must upload none of it again, and the third uploads only the clip that
// was approved anew.
TEST(BackupTask, WhatTheUserDeletedFromTheCloudIsNotUploadedAgainUntilAskedFor) {
  RetryAgent rig(true, false);
  RunningAgent& agent = rig.agent;
  rig.relay.server.route("DELETE", "/api/storage/all",
                         [](const FakeRequest&) { return FakeResponse::json(200, R"({"deleted":true})"); });
  // Clip uploads fail while this is set: an approval's own upload then
  // leaves the clip to the next start's retry.
  auto clip_uploads_fail = std::make_shared<std::atomic<bool>>(false);
  // This takes the place of the clip route set up by RetryRelay and gives the same answer, except
  // for the 503 while the flag is set.
  rig.relay.server.route("POST", "/api/clips/upload-url", [&rig, clip_uploads_fail](const FakeRequest& r) {
    if (*clip_uploads_fail) return FakeResponse::text(503, "storage busy");
    const std::string name = json::parse(r.body)["filename"].get<std::string>();
    return FakeResponse::json(200, json{{"presigned_url", rig.relay.server.url() + "/put/" + name},
                                        {"content_type", "video/mp4"},
                                        {"r2_key", "clips/" + name}}
                                       .dump());
  });
  auto count = [&](const std::string& path) { return rig.relay.server.requests_to(path).size(); };

  // The first start puts the clip, the reel and the backup up.
  ASSERT_TRUE(agent.start());
  // All three uploads must be recorded before the delete request. One still under way could finish
  // after it and leave a mark the later checks do not expect.
  ASSERT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM clips WHERE id = 7 AND cloud_url IS NOT NULL") == 1 &&
           agent.scalar("SELECT COUNT(*) FROM social_reels WHERE id = 3 AND cloud_url IS NOT NULL") == 1 &&
           agent.scalar("SELECT SUM(cloud_synced) FROM backup_log") == 1;
  })) << agent.log();
  ASSERT_EQ(agent.request("DELETE", "/api/storage/all").status, 200u);
  ASSERT_EQ(agent.stop(), 0);
  // The counts are taken after the agent has stopped, so no late request can slip in between this
  // baseline and the second start.
  const std::size_t clips_before = count("/api/clips/upload-url"), reels_before = count("/api/reels/upload-url"),
                    backups_before = count("/api/backup/upload");

  // The next start: the retry passes find nothing to put back, and the
  // daily backup made after them goes up.
  ASSERT_TRUE(agent.set_config("last_auto_backup_at", "2020-01-01T00:00:00+00:00"));
  ASSERT_TRUE(agent.start());
  // Two rows with a sum of 1 mean that the delete set the old backup back to 0 and only the new
  // one is marked as uploaded. That also makes the query for the fresh name below return a single
  // row.
  ASSERT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM backup_log") == 2 &&
           agent.scalar("SELECT SUM(cloud_synced) FROM backup_log") == 1 &&
           agent.log().find("cloud backup upload completed (auto)") != std::string::npos;
  })) << agent.log();
  EXPECT_EQ(count("/api/clips/upload-url"), clips_before);
  EXPECT_EQ(count("/api/reels/upload-url"), reels_before);
  auto up = rig.relay.server.requests_to("/api/backup/upload");
  // Exactly one more upload than before: the new daily backup, and not the old one along with it.
  ASSERT_EQ(up.size(), backups_before + 1);
  const auto fresh = agent.text("SELECT filename FROM backup_log WHERE cloud_synced = 1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "vantorel-2020-01-01T00-00-00.db.gz");
  EXPECT_EQ(up.back().query_param("filename"), *fresh);
  EXPECT_EQ(agent.log().find("retrying unsynced cloud"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.text("SELECT cloud_url FROM clips WHERE id = 7"), std::nullopt);
  EXPECT_EQ(agent.text("SELECT cloud_url FROM social_reels WHERE id = 3"), std::nullopt);

  // A new approval asks for the clip again: its own upload fails, so the
  // start after it puts the clip up; the reel stays as the user left it.
  clip_uploads_fail->store(true);
  // The clip is already approved, yet sending the same status again counts as a fresh request for
  // its upload.
  ASSERT_EQ(agent.request("PUT", "/api/clips/7", R"({"status":"approved"})").status, 200u);
  ASSERT_TRUE(agent.poll([&] { return count("/api/clips/upload-url") == clips_before + 1; })) << agent.log();
  // The request count rises when the relay is asked, before the agent has dealt with the 503.
  // Waiting for the log line keeps stop() from cutting that upload short.
  ASSERT_TRUE(agent.poll([&] { return agent.log().find("cloud upload failed for clip 7") != std::string::npos; }))
      << agent.log();
  ASSERT_EQ(agent.stop(), 0);
  // The relay recovers only while the agent is down, so the upload that succeeds has to come from
  // the next start's retry.
  clip_uploads_fail->store(false);
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] { return agent.text("SELECT cloud_url FROM clips WHERE id = 7").has_value(); }))
      << agent.log();
  EXPECT_EQ(agent.text("SELECT cloud_url FROM clips WHERE id = 7"), "clips/clip_7.mp4");
  EXPECT_EQ(count("/api/reels/upload-url"), reels_before);
  EXPECT_EQ(agent.text("SELECT cloud_url FROM social_reels WHERE id = 3"), std::nullopt);
  EXPECT_EQ(agent.stop(), 0);
}

// Each table gets rows on either side of its limit: 31 and 29 days around 30 for chat, 8 and 6
// days around 7 for events. A limit wrong by more than a day changes the counts.
TEST(HousekeepingTask, PurgesEachTableByItsSettingOnceSwitchedOn) {
  RunningAgent agent;
  agent.env["VANTOREL_HOUSEKEEPING_FIRST_DELAY_MS"] = "100";
  agent.env["VANTOREL_HOUSEKEEPING_PERIOD_MS"] = "300";
  struct Setting {
    const char* key;
    const char* value;
  };
  // The values also test how a setting is read: text that is no number falls back to 30 days, a
  // leading plus is accepted, and 0 switches the purge off for that table, so even a row 400 days
  // old stays.
  for (const Setting& s : std::vector<Setting>{{"housekeeping_enabled", "true"},
                                               {"housekeeping_chat_messages_days", "abc"},  // 30
                                               {"housekeeping_events_days", "+7"},
                                               {"housekeeping_viewer_snapshots_days", "0"}})  // left alone
    ASSERT_TRUE(agent.set_config(s.key, s.value));
  {
    // The inner scope closes this connection before the agent starts on the same database.
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn->exec_batch(
        "INSERT INTO chat_messages (platform, username, message, timestamp) VALUES "
        "('twitch', 'u', 'old', datetime('now', '-31 days')), ('twitch', 'u', 'kept', datetime('now', '-29 days'));"
        "INSERT INTO events (platform, event_type, username, display_name, created_at) VALUES "
        "('twitch', 'follow', 'u', 'U', datetime('now', '-8 days')), "
        "('twitch', 'follow', 'u', 'U', datetime('now', '-6 days'));"
        "INSERT INTO viewer_snapshots (platform, viewer_count, timestamp) VALUES "
        "('twitch', 3, datetime('now', '-400 days'));"));
  }
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM chat_messages") == 1 && agent.scalar("SELECT COUNT(*) FROM events") == 1;
  })) << agent.log();
  EXPECT_EQ(agent.text("SELECT message FROM chat_messages"), "kept");
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM viewer_snapshots"), 1);
  // The log shows the days really applied, 30 for "abc" and 7 for "+7", so the reading of the
  // settings is checked apart from the row counts.
  EXPECT_NE(agent.log().find("auto-purge table=chat_messages days=30 deleted=1"), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find("auto-purge table=events days=7 deleted=1"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::test
