// The cloud storage routes over real HTTP with a fake relay: the unpaired
// answers, the usage and the deletions passed through, every failure of the
// relay an error (never a made-up zero), and a deletion that forgets exactly
// the cloud copies of its kind while the local files stay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage_rig.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A StorageRig joins a running server to a fake relay; the tests set the relay's answer, call a
// storage route and compare the reply, and where it matters the requests the relay saw, with exact
// text. For the deletions CloudCopyRows first fills the database and writes the media files, then
// read_cloud_copy_state takes the same picture before and after the call, so that a column changed
// without need shows as a difference. The rows have to be in place before the first picture.
const std::vector<std::string> kStorageDeleteKinds = {"backups", "clips", "reels", "all"};

TEST(StorageCloud, UnpairedAgentAnswersZeroUsageAndRefusesDeletionsWithoutAskingTheRelay) {
  // The three flags are address, code and token in that order: after the first row each leaves out
  // exactly one, which is enough to count as unpaired.
  const std::vector<std::pair<const char*, StoragePairing>> pairings = {
      {"never paired", {false, false, false, ""}},
      {"no token", {true, true, false, ""}},
      {"no code", {true, false, true, ""}},
      {"no address", {false, true, true, ""}},
  };
  for (const auto& [name, pairing] : pairings) {
    SCOPED_TRACE(name);
    StorageRig rig(pairing);
    auto usage = rig.call("GET", "/api/storage/usage");
    EXPECT_EQ(usage.status, 200u);
    EXPECT_EQ(usage.body, R"({"backup_bytes":0,"clip_bytes":0,"used":0})");
    for (const auto& kind : kStorageDeleteKinds) {
      auto del = rig.call("DELETE", "/api/storage/" + kind);
      EXPECT_EQ(del.status, 400u) << kind;
      EXPECT_EQ(del.body, R"({"error":"Relay not configured"})") << kind;
    }
    // Five calls have been answered by now, one usage and four deletions, and none of them reached
    // the relay.
    EXPECT_EQ(rig.relay.request_count(), 0u);
  }
}

TEST(StorageCloud, UsageAndDeletionsPassTheRelaysJsonOnUnchangedToTheAddressAsConfigured) {
  // The relay's own text, key order and all.
  const std::string usage_text = R"({"used":1234,"clip_bytes":1000,"backup_bytes":234,"quota":{"bytes":5000}})";
  // An address with a path of its own: the path has to stay in front of the route, giving
  // "/base/api/storage/usage".
  StorageRig rig({true, true, true, "/base"});
  rig.relay.route("GET", "/base/api/storage/usage",
                  [&](const FakeRequest&) { return FakeResponse::json(200, usage_text); });
  for (const auto& kind : kStorageDeleteKinds)
    rig.relay.route("DELETE", "/base/api/storage/" + kind, [kind](const FakeRequest&) {
      return FakeResponse::json(200, R"({"deleted":3,"kind":")" + kind + "\"}");
    });

  auto usage = rig.call("GET", "/api/storage/usage");
  EXPECT_EQ(usage.status, 200u);
  // Compared as text: parsing and writing again with sorted keys would put backup_bytes first and
  // fail here.
  EXPECT_EQ(usage.body, usage_text);
  EXPECT_EQ(usage.header("content-type").value_or(""), "application/json");
  for (const auto& kind : kStorageDeleteKinds) {
    auto del = rig.call("DELETE", "/api/storage/" + kind);
    EXPECT_EQ(del.status, 200u) << kind;
    EXPECT_EQ(del.body, R"({"deleted":3,"kind":")" + kind + "\"}");
  }

  auto seen = rig.relay.requests();
  // One usage and four deletions make one relay request each, so a repeated or extra request fails
  // here.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/base/api/storage/usage");
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    expect_relay_headers(seen[i]);
    EXPECT_TRUE(seen[i].body.empty());
    if (i > 0) {
      EXPECT_EQ(seen[i].method, "DELETE");
      // Request 0 is the usage, so request i belongs to kind i - 1: request 1 to "backups",
      // request 4 to "all".
      EXPECT_EQ(seen[i].target, "/base/api/storage/" + kStorageDeleteKinds[i - 1]);
    }
  }
}

TEST(StorageCloud, RelayAnswersOutsideSuccessAreErrorsAndEmptyOrForeignBodiesAreNull) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    unsigned want_status;
    std::string want_body;
  };
  // Outside 2xx the reply is 500 with the relay's status and body in the message, also when the
  // body is empty. Within 2xx a body that does not parse as JSON becomes null, while 42 parses and
  // goes through.
  const std::vector<Case> cases = {
      {"refused", 403, "denied", 500, R"({"error":"relay returned 403: denied"})"},
      {"refused without body", 500, "", 500, R"({"error":"relay returned 500: "})"},
      {"not found", 404, R"({"error":"no such agent"})", 500,
       json{{"error", R"(relay returned 404: {"error":"no such agent"})"}}.dump()},
      {"no content", 204, "", 200, "null"},
      {"success that is not JSON", 200, "all gone", 200, "null"},
      {"success that is a number", 200, "42", 200, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageRig rig;
    // A fallback rather than a route, so the same answer meets all three targets below.
    rig.relay.set_fallback([&](const FakeRequest&) {
      FakeResponse r = FakeResponse::text(c.status, c.body);
      return r;
    });
    // The usage and every deletion read the relay's answer alike.
    for (const std::string target : {"/api/storage/usage", "/api/storage/backups", "/api/storage/all"}) {
      auto r = rig.call(target == "/api/storage/usage" ? "GET" : "DELETE", target);
      EXPECT_EQ(r.status, c.want_status) << target;
      EXPECT_EQ(r.body, c.want_body) << target;
    }
  }
}

TEST(StorageCloud, UnreachableRelayIsAnErrorForTheUsageAsForTheDeletions) {
  const unsigned short closed = free_port();  // nothing listens there
  ServerSetup setup;
  // Paired by hand, without a rig, as the rig's relay would answer.
  setup.configure = [closed](Config& c) {
    c.relay_url = "http://127.0.0.1:" + std::to_string(closed);
    c.relay_code = kStorageRelayCode;
    c.relay_token = kStorageRelayToken;
  };
  TestServer srv(std::move(setup));
  srv.start();
  for (const std::string target : {"/api/storage/usage", "/api/storage/clips", "/api/storage/all"}) {
    SCOPED_TRACE(target);
    auto r = fetch(srv.port, target == "/api/storage/usage" ? "GET" : "DELETE", target, {bearer()});
    EXPECT_EQ(r.status, 500u);
    const std::string error = storage_error_text(r);
    EXPECT_TRUE(error.starts_with("relay request failed: ")) << r.body;
    // Something has to follow the prefix, so that the cause is told and not just the failure.
    EXPECT_GT(error.size(), std::string("relay request failed: ").size());
    // The agent sends the token to the relay, and the message must not repeat it.
    EXPECT_EQ(error.find(kStorageRelayToken), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// What a deletion forgets

// Two clips, a reel of each and two backups, all with cloud copies, and a
// local file behind every clip and reel.
struct CloudCopyRows {
  std::vector<fs::path> files;

  // Reel i belongs to clip i, and the cloud names are built from the id in SQL: for i = 2,
  // 'clips/' || ?1 || '.mp4' gives clips/2.mp4. Failures are EXPECTs, since an ASSERT returns from
  // its function and cannot stand in a constructor.
  explicit CloudCopyRows(StorageRig& rig) {
    const fs::path media = rig.data_dir() / "media";
    fs::create_directories(media);
    auto c = rig.conn();
    for (int i = 1; i <= 2; ++i) {
      const fs::path clip = media / ("clip" + std::to_string(i) + ".mp4");
      const fs::path reel = media / ("reel" + std::to_string(i) + ".mp4");
      std::ofstream(clip) << "clip bytes";
      std::ofstream(reel) << "reel bytes";
      files.push_back(clip);
      files.push_back(reel);
      EXPECT_TRUE(c.execute(
          "INSERT INTO clips (id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
          "cloud_url, cloud_encoding, cloud_subtitle_url) VALUES (?1, 'rec.mkv', ?2, 1.0, 9.0, 'manual', 'l', "
          "'clips/' || ?1 || '.mp4', 'h264', 'clips/' || ?1 || '.srt')",
          i, clip.string()));
      EXPECT_TRUE(c.execute(
          "INSERT INTO social_reels (id, clip_id, output_path, render_status, cloud_url) VALUES (?1, ?1, ?2, 'done', "
          "'reels/' || ?1 || '.mp4')",
          i, reel.string()));
      EXPECT_TRUE(c.execute("INSERT INTO backup_log (filename, cloud_synced) VALUES (?1, 1)",
                            "backup-" + std::to_string(i) + ".db"));
    }
    // A backup never copied stays as it is.
    EXPECT_TRUE(c.execute("INSERT INTO backup_log (filename, cloud_synced) VALUES ('local-only.db', 0)"));
  }
};

// The cloud columns, then the other columns of the rows, as one text each.
struct CloudCopyState {
  std::string clips_cloud, reels_cloud, backups_cloud, others;
  bool operator==(const CloudCopyState&) const = default;
};
CloudCopyState read_cloud_copy_state(StorageRig& rig) {
  auto c = rig.conn();
  auto text = [&](const std::string& sql) {
    auto v = c.query_value<std::string>(sql);
    return v && *v ? **v : std::string("<none>");
  };
  CloudCopyState s;
  // ifnull turns NULL into '-': joining text with NULL gives NULL and group_concat leaves NULLs
  // out, so a cleared row would vanish from the text. Two cleared clips read "-,-,-;-,-,-". The
  // inner ORDER BY is there to put the rows in id order.
  s.clips_cloud = text(
      "SELECT group_concat(ifnull(cloud_url, '-') || ',' || ifnull(cloud_encoding, '-') || ',' || "
      "ifnull(cloud_subtitle_url, '-'), ';') FROM (SELECT * FROM clips ORDER BY id)");
  s.reels_cloud =
      text("SELECT group_concat(ifnull(cloud_url, '-'), ';') FROM (SELECT * FROM social_reels ORDER BY id)");
  s.backups_cloud = text(
      "SELECT group_concat(filename || '=' || cloud_synced, ';') FROM (SELECT * FROM backup_log ORDER BY filename)");
  // Holds the local paths and updated_at too, so a deletion that touches either is caught.
  s.others = text("SELECT group_concat(id || clip_path || label || start_seconds || end_seconds, ';') FROM clips") +
             "|" +
             text("SELECT group_concat(id || output_path || render_status || updated_at, ';') FROM social_reels") +
             "|" + text("SELECT group_concat(filename || created_at, ';') FROM backup_log");
  return s;
}

TEST(StorageCloud, SuccessfulDeletionForgetsExactlyItsKindsCloudCopiesAndLeavesTheFiles) {
  const std::string clips_kept = "clips/1.mp4,h264,clips/1.srt;clips/2.mp4,h264,clips/2.srt";
  const std::string clips_gone = "-,-,-;-,-,-";
  const std::string reels_kept = "reels/1.mp4;reels/2.mp4";
  const std::string reels_gone = "-;-";
  const std::string backups_kept = "backup-1.db=1;backup-2.db=1;local-only.db=0";
  const std::string backups_gone = "backup-1.db=0;backup-2.db=0;local-only.db=0";
  struct Case {
    std::string kind;
    std::string clips, reels, backups;
  };
  const std::vector<Case> cases = {
      {"clips", clips_gone, reels_kept, backups_kept},
      {"reels", clips_kept, reels_gone, backups_kept},
      {"backups", clips_kept, reels_kept, backups_gone},
      {"all", clips_gone, reels_gone, backups_gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    StorageRig rig;
    // The empty object is enough: what is forgotten follows from the kind asked for, not from what
    // the relay reports.
    rig.relay.route("DELETE", "/api/storage/" + c.kind,
                    [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    CloudCopyRows rows(rig);
    const CloudCopyState before = read_cloud_copy_state(rig);
    // Shows that the rows were really filled; otherwise columns empty from the start could pass as
    // forgotten ones.
    ASSERT_EQ(before.clips_cloud, clips_kept);

    auto r = rig.call("DELETE", "/api/storage/" + c.kind);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "{}");
    const CloudCopyState after = read_cloud_copy_state(rig);
    EXPECT_EQ(after.clips_cloud, c.clips);
    EXPECT_EQ(after.reels_cloud, c.reels);
    EXPECT_EQ(after.backups_cloud, c.backups);
    EXPECT_EQ(after.others, before.others);
    for (const auto& f : rows.files) EXPECT_TRUE(fs::exists(f)) << f;
  }
}

TEST(StorageCloud, FailedDeletionForgetsNothing) {
  const std::vector<std::pair<int, std::string>> answers = {{403, "denied"}, {500, "storage down"}, {404, ""}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(status);
    StorageRig rig;
    rig.relay.set_fallback([status, body](const FakeRequest&) { return FakeResponse::text(status, body); });
    CloudCopyRows rows(rig);
    const CloudCopyState before = read_cloud_copy_state(rig);
    // All four kinds run on the same rows, since none may change anything; one comparison at the
    // end covers them.
    for (const auto& kind : kStorageDeleteKinds) {
      auto r = rig.call("DELETE", "/api/storage/" + kind);
      EXPECT_EQ(r.status, 500u) << kind;
    }
    EXPECT_EQ(read_cloud_copy_state(rig), before);
  }
}

}  // namespace
}  // namespace vantorel::test
