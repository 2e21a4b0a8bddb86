// The cloud copies of clips and reels against a fake relay over TLS: a
// confirmation that names no storage key is a failed upload (nothing stored,
// the clip stays due for the retry), and a deletion counts as done only when
// the relay deleted the copy (2xx) or never had it (404).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "db/clips.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_relay_http.hpp"
#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tls.hpp"
#include "library/cloud.hpp"
#include "reels/cloud.hpp"
#include "relay/cloud_storage.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Runs the agent's upload and deletion coroutines against an in-process TLS relay and judges them
// by returned keys, relay state and database rows. The rig joins a fake HTTP server, the relay on
// top of it and a started agent; its helpers write files, insert clip and reel rows, and run one
// coroutine to its end. Both tests follow the same order: program the relay's reply, run the
// coroutine, then read the row back. The programmed confirmation stays in force until it is
// replaced, so each step sets the one it needs.
struct CloudRig {
  // Members are built in this order and destroyed in reverse, so the certificate stays in place
  // for as long as the server and the agent exist.
  ScopedCertFile trust{shared_test_certificate()};
  FakeHttpServer server{{.tls = true}};
  FakeRelayHttp relay{server};
  TestServer agent;
  // Must come after the server, whose URL it reads; the code and token are the pair the
  // constructor tells the relay to expect.
  relay::Access access{server.url() + "/", "RC-1", "AT-1"};

  CloudRig() {
    relay.expect_identity("RC-1", "AT-1");
    agent.start();
  }

  template <class T>
  T run(awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(agent.io()), std::move(work), asio::use_future).get();
  }

  db::Db conn() {
    auto c = db::open_db(agent.state->db_path);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = agent.dir / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::int64_t add_clip(const std::string& path, std::optional<std::string> cloud_url = std::nullopt) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status, "
        "cloud_url) VALUES (NULL, '/rec.mkv', ?1, 1, 4, 'chat_spike', 'approved', ?2)",
        path, cloud_url));
    // SQLite keeps the last row id per connection, so it is read from the same connection that did
    // the insert.
    return c.last_insert_rowid();
  }
  std::int64_t add_reel(const std::string& path, std::optional<std::string> cloud_url = std::nullopt) {
    // Each reel gets a clip row of its own, without a cloud URL even when the reel is given one.
    const std::int64_t clip = add_clip(path);
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO social_reels (clip_id, render_status, output_path, cloud_url) VALUES (?1, "
                  "'done', ?2, ?3)",
                  clip, path, cloud_url));
    return c.last_insert_rowid();
  }
  std::optional<std::string> text(const std::string& sql) {
    auto v = conn().query_value<std::string>(sql);
    // A failed query gives nullopt, just as an absent value does.
    return v ? *v : std::nullopt;
  }
};

TEST(CloudStorage, AConfirmationWithoutAKeyIsAFailedUpload) {
  CloudRig rig;
  const std::string clip_file = rig.file("a.mp4", "clip bytes");
  struct Case {
    const char* name;
    std::optional<std::string> confirm;  // none: the key echoed
    const char* clip_error;              // none: success
    const char* reel_error;
  };
  // An empty, null or absent key parses but names nothing; a repeated key or a number fails in
  // parsing, hence the two different messages.
  const std::vector<Case> cases = {
      {"echoed key", std::nullopt, nullptr, nullptr},
      {"empty key", R"({"r2_key":""})", "relay confirm named no storage key",
       "relay reel confirm named no storage key"},
      {"null key", R"({"r2_key":null})", "relay confirm named no storage key",
       "relay reel confirm named no storage key"},
      {"no key", R"({"other":1})", "relay confirm named no storage key", "relay reel confirm named no storage key"},
      {"key twice", R"({"r2_key":"a","r2_key":"b"})", "failed to parse confirm response",
       "failed to parse reel confirm response"},
      {"key not a text", R"({"r2_key":5})", "failed to parse confirm response",
       "failed to parse reel confirm response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.relay.set_confirm_body(c.confirm);
    // The expected key is kind, id and file name, so id 7 with a.mp4 gives clips/7/a.mp4 for a
    // clip and reels/7/a.mp4 for a reel.
    for (auto [kind, error, key] : {std::tuple{relay::CloudKind::Clip, c.clip_error, "clips/7/a.mp4"},
                                    std::tuple{relay::CloudKind::Reel, c.reel_error, "reels/7/a.mp4"}}) {
      auto got = rig.run(relay::upload_to_cloud(rig.agent.state->pool, rig.access, kind, 7, clip_file, "a.mp4"));
      if (!error) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, key);
        // Checks that the file's bytes really arrived under the returned key, not just that a key
        // came back.
        EXPECT_EQ(rig.relay.objects().at(key), "clip bytes");
      } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message, error);
      }
    }
  }

  // Through the callers: nothing is stored, and the clip stays due for the
  // retry of the uploads that did not happen.
  rig.relay.set_confirm_body(R"({"r2_key":""})");
  const std::int64_t clip = rig.add_clip(clip_file);
  library::CloudUpload job{clip, clip_file, std::nullopt, VideoCodec::H264, rig.access};
  rig.run(library::run_clip_cloud_upload(library::job_env(*rig.agent.state), job));
  const std::string row = "FROM clips WHERE id = " + std::to_string(clip);
  EXPECT_FALSE(rig.text("SELECT cloud_url " + row));
  EXPECT_FALSE(rig.text("SELECT cloud_encoding " + row));
  {
    auto c = rig.conn();
    auto pending = db::collect_pending_clip_uploads(c);
    ASSERT_TRUE(pending);
    bool due = false;
    // The list may hold other clips as well, so the test looks for this id rather than comparing
    // the whole list.
    for (const auto& p : *pending) due = due || p.id == clip;
    EXPECT_TRUE(due);
  }
  const std::int64_t reel = rig.add_reel(clip_file);
  rig.run(reels::upload_reel_to_cloud(rig.agent.state, rig.access, clip_file, reel));
  EXPECT_FALSE(rig.text("SELECT cloud_url FROM social_reels WHERE id = " + std::to_string(reel)));

  // A key confirmed: stored.
  rig.relay.set_confirm_body(std::nullopt);
  // The same job runs a second time, which shows that the failed attempt left nothing behind that
  // blocks a later upload.
  rig.run(library::run_clip_cloud_upload(library::job_env(*rig.agent.state), job));
  EXPECT_EQ(rig.text("SELECT cloud_url " + row), "clips/" + std::to_string(clip) + "/a.mp4");
  rig.run(reels::upload_reel_to_cloud(rig.agent.state, rig.access, clip_file, reel));
  EXPECT_EQ(rig.text("SELECT cloud_url FROM social_reels WHERE id = " + std::to_string(reel)),
            "reels/" + std::to_string(reel) + "/a.mp4");
}

TEST(CloudStorage, ADeletionIsDoneOnlyWhenTheRelayDeletedOrNeverHadTheCopy) {
  CloudRig rig;
  LogCapture log;
  const std::string f = rig.file("b.mp4", "x");
  struct Case {
    int status;
    bool gone;
  };
  for (const Case& c : {Case{500, false}, Case{403, false}, Case{404, true}, Case{204, true}, Case{200, true}}) {
    SCOPED_TRACE(c.status);
    // New rows in each round start with a held URL, so a result from an earlier status cannot
    // carry over.
    const std::int64_t clip = rig.add_clip(f, "clips/held");
    const std::int64_t reel = rig.add_reel(f, "reels/held");
    // The reply is set per kind and row id, so it has to follow the inserts and precede the
    // deletions.
    rig.relay.set_delete_status("clips", clip, c.status);
    rig.relay.set_delete_status("reels", reel, c.status);
    rig.run(library::run_clip_cloud_delete(library::job_env(*rig.agent.state), rig.access, clip));
    rig.run(reels::delete_reel_from_cloud(rig.agent.state, rig.access, reel));
    const auto clip_copy = rig.text("SELECT cloud_url FROM clips WHERE id = " + std::to_string(clip));
    const auto reel_copy = rig.text("SELECT cloud_url FROM social_reels WHERE id = " + std::to_string(reel));
    if (c.gone) {
      EXPECT_FALSE(clip_copy);
      EXPECT_FALSE(reel_copy);
    } else {
      // The URL survives a refusal, so the row still points to the copy the relay may hold.
      EXPECT_EQ(clip_copy, "clips/held");
      EXPECT_EQ(reel_copy, "reels/held");
      EXPECT_TRUE(log.contains("cloud clip delete failed")) << log.dump();
      EXPECT_TRUE(log.contains("for cloud reel delete")) << log.dump();
    }
  }
  // Five statuses times one clip and one reel make ten requests: refused deletions reach the relay
  // too, and none is repeated within a run.
  EXPECT_EQ(rig.relay.deletions().size(), 10u);
}

}  // namespace
}  // namespace vantorel::test
