#pragma once
// Shared pieces of the publishing tests: a running server on a real SQLite
// file with reels, posts and accounts laid down directly, requests with the
// API token, the event stream, and a small real MP4 as the rendered reel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/posts.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"
#include "infra/crypto.hpp"
#include "infra/process.hpp"
#include "server/server_fixture.hpp"
#include "social/accounts.hpp"
#include "support.hpp"

namespace vantorel::test {

// A one-second MP4 made once per test program with the real ffmpeg.
inline const std::filesystem::path& tiny_mp4() {
  static TempDir holder;
  static const std::filesystem::path path = [] {
    auto p = holder / "tiny.mp4";
    ProcessOptions o;
    o.argv = {"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=160x120:rate=10",
              "-t",
              "1",
              "-pix_fmt",
              "yuv420p",
              "-c:v",
              "mpeg4",
              p.string()};
    auto r = run_capture(o, std::chrono::seconds(120));
    if (!r || r->status != 0)
      ADD_FAILURE() << "ffmpeg could not make the test video: " << (r ? r->err : r.error().message);
    return p;
  }();
  return path;
}

// Reels, posts and accounts written straight into a database file, as the
// other parts of the agent would have left them.
class PublishRows {
public:
  explicit PublishRows(const std::filesystem::path& db_path) {
    auto c = db::open_db(db_path);
    if (!c) throw std::runtime_error("open_db: " + c.error().message);
    conn_.emplace(std::move(*c));
  }

  db::Db& conn() { return *conn_; }

  std::int64_t add_clip() {
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
        "VALUES ('rec.mkv', 'clip.mp4', 0, 1, 'manual', 'approved')"));
    return conn_->last_insert_rowid();
  }

  // A reel of a new clip with the render status and output path given.
  std::int64_t add_reel(const std::string& render_status, const std::optional<std::string>& output_path,
                        const std::optional<std::string>& title = std::string("Big moment")) {
    const auto clip = add_clip();
    EXPECT_TRUE(
        conn_->execute("INSERT INTO social_reels (clip_id, render_status, output_path, title) VALUES (?1, ?2, ?3, ?4)",
                       clip, render_status, output_path, title));
    return conn_->last_insert_rowid();
  }

  // A post of a reel; `scheduled_at` is an SQL expression ("datetime('now', '-20 minutes')") or empty.
  std::int64_t add_post(std::int64_t reel, const std::string& platform, const std::string& status,
                        const std::string& scheduled_at_sql = {}, const std::string& scheduled_status = "scheduled") {
    const std::string at = scheduled_at_sql.empty() ? "NULL" : scheduled_at_sql;
    const std::optional<std::string> sched =
        scheduled_at_sql.empty() ? std::nullopt : std::optional<std::string>(scheduled_status);
    EXPECT_TRUE(
        conn_->execute("INSERT INTO social_posts (reel_id, platform, title, description, hashtags_json, "
                       "visibility, status, scheduled_at, scheduled_status) "
                       "VALUES (?1, ?2, 'T', 'D', '[\"a\"]', 'public', ?3, " +
                           at + ", ?4)",
                       reel, platform, status, sched));
    return conn_->last_insert_rowid();
  }

  void store_account(const SecretKey& key, const std::string& platform, const std::string& access,
                     const std::optional<std::string>& refresh = std::nullopt,
                     const std::optional<std::string>& username = std::string("streamer")) {
    auto st = social::store_social_account(*conn_, key, platform, username, std::string("uid-1"), access, refresh,
                                           std::string("2020-01-01 00:00:00"), std::string("scope"));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
  }

  std::optional<std::string> text(const std::string& sql) {
    auto v = conn_->query_value<std::string>(sql);
    return v ? *v : std::nullopt;
  }
  std::optional<std::int64_t> scalar(const std::string& sql) {
    auto v = conn_->query_value<std::int64_t>(sql);
    return v ? *v : std::nullopt;
  }
  // "status|error|progress" of a post, with "-" for NULL.
  std::string post_state(std::int64_t id) {
    return text("SELECT status || '|' || coalesce(error, '-') || '|' || progress FROM social_posts WHERE id = " +
                std::to_string(id))
        .value_or("<no row>");
  }

private:
  std::optional<db::Db> conn_;
};

// A running server (real SQLite file, real state) with the rows helper and
// requests carrying the API token.
class PublishApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    srv.start();
    rows.emplace(srv.state->db_path);
  }

  // A copy of the test video inside this test's directory.
  std::string reel_file(const std::string& name = "reel.mp4") {
    const auto dir = srv.dir / "reels";
    std::filesystem::create_directories(dir);
    const auto p = dir / name;
    std::filesystem::copy_file(tiny_mp4(), p, std::filesystem::copy_options::overwrite_existing);
    return p.string();
  }

  // A rendered reel with its file in place.
  std::int64_t rendered_reel() { return rows->add_reel("done", reel_file()); }

  Response api(std::string_view method, const std::string& target, const std::string& body = {}) {
    std::vector<std::string> headers{bearer()};
    if (!body.empty()) headers.push_back("content-type: application/json");
    return fetch(srv.port, method, target, headers, body);
  }

  nlohmann::json api_json(std::string_view method, const std::string& target, const std::string& body = {},
                          unsigned status = 200) {
    auto r = api(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Polls until `done` holds (at most 15 s).
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TestServer srv;
  std::optional<PublishRows> rows;
};

// The "social-post-progress" frames of one post, in order, each as its
// status, or as "status: error" when it carries an error.
inline std::vector<std::string> progress_of(const EventStreamReader& events, std::int64_t post_id) {
  std::vector<std::string> out;
  for (const auto& f : events.frames()) {
    if (f.event != "social-post-progress" || !f.data.is_object() || f.data.value("post_id", -1LL) != post_id) continue;
    std::string s = f.data.value("status", "");
    if (auto e = f.data.find("error"); e != f.data.end() && e->is_string()) s += ": " + e->get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vantorel::test
