/*
 * Sets up a running test server on a freshly copied recording, then lets a test reach it from
 * three sides: HTTP calls, direct SQL on the server's own database, and direct writes into the
 * engine's state. Building a rig fills in the config, creates the directories, copies the
 * recording and only then starts the server. Range cuts are still refused until go_live() has
 * marked that recording as active. Cloud traffic goes to a relay inside the rig, which keeps
 * uploaded bytes in memory and lets the test look at the requests.
 */
#pragma once
// The clip library on a real HTTP server: a test server whose clip engine
// is live on a real recording made with ffmpeg (TZ=UTC, so the recording
// name "2024-05-01 20-15-07.mkv" starts at a known instant), a fake relay
// that stores uploads and answers the managed-AI exchange, and helpers for
// rows, files and ffprobe readings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "clip/engine.hpp"
#include "clip/media_support.hpp"
#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "fakes/tls.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Must stay the same instant as kRecordingName read as UTC: midnight of that day is 1714521600 s,
// and 20:15:07 adds 72907 s, giving 1714594507 s.
inline constexpr std::int64_t kRecordingStartMs = 1714594507000;  // 2024-05-01 20:15:07 UTC
inline constexpr const char* kRecordingName = "2024-05-01 20-15-07.mkv";

// Recordings shared by every test of the program (made once, 8 s).
struct Recordings {
  TempDir dir;
  fs::path two_tracks;  // mkv: one video and two audio tracks
  fs::path mp4;         // mp4: one video and one audio track
  static const Recordings& get() {
    // Function-local static, so ffmpeg runs on the first call and later calls reuse the files. If
    // the constructor throws, the next call tries again.
    static Recordings r;
    return r;
  }

private:
  Recordings() {
    // Separate subdirectories let each file keep a plain dated name, which LibraryRig copies
    // unchanged into the recordings directory.
    two_tracks = dir / "two" / kRecordingName;
    mp4 = dir / "mp4" / "2024-05-01 20-15-07.mp4";
    fs::create_directories(two_tracks.parent_path());
    fs::create_directories(mp4.parent_path());
    MediaShape two_tones;
    two_tones.tones = {440, 660};
    auto two = run_program(media_args(two_tones, two_tracks.string()));
    if (two.status != 0) throw std::runtime_error("ffmpeg: " + two.err);
    if (!make_recording(mp4, 8)) throw std::runtime_error("ffmpeg mp4 recording failed");
  }
};

// ffprobe's "codec_type,codec_name" lines of a file's streams.
inline std::vector<std::string> probe_streams(const fs::path& file) {
  // The exit status is not looked at: a failed probe just yields few or no lines, which suits
  // callers that poll until the expected streams appear.
  auto r = run_program(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", file.string()});
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no newline after it.
  if (!line.empty()) out.push_back(line);
  return out;
}

// Polls every 50 ms on the steady clock, so changes of the wall clock don't matter. The condition
// runs repeatedly and must be cheap to repeat; it gets one last try after the limit.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A relay on the fake model server's address: presigned uploads to itself,
// confirmations, deletions (status chosen by the test) and managed AI.
struct LibraryRelay {
  FakeModelServer server;
  std::mutex m;
  std::map<std::string, std::string> objects;  // r2_key -> bytes
  int delete_status = 200;

  LibraryRelay() {
    auto& http = server.http();
    // Hands out a key such as "clips/7/a.mkv" and a URL that leads back to this server's own
    // /store route, so the upload that follows lands in `objects`.
    http.route("POST", "/api/clips/upload-url", [this](const FakeRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      const std::string key =
          "clips/" + std::to_string(body["clip_id"].get<std::int64_t>()) + "/" + body["filename"].get<std::string>();
      nlohmann::json reply = {{"presigned_url", server.url() + "/store?key=" + key},
                              {"content_type", "application/octet-stream"},
                              {"r2_key", key}};
      return FakeResponse::json(200, reply.dump());
    });
    http.route("PUT", "/store", [this](const FakeRequest& r) {
      std::lock_guard lk(m);
      // A repeated upload under the same key replaces the bytes, so stored() counts distinct keys,
      // not requests.
      objects[r.query_param("key").value_or("")] = r.body;
      return FakeResponse::text(200, "");
    });
    http.route("POST", "/api/clips/upload-confirm", [](const FakeRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      return FakeResponse::json(200, nlohmann::json{{"r2_key", body["r2_key"]}}.dump());
    });
  }
  // Answers the deletion of the clip's cloud copy with `delete_status`.
  void serve_delete(std::int64_t clip_id) {
    // The route matches one clip's exact path, so call this for each clip. `delete_status` is read
    // when the request arrives, which lets a test change the answer between two attempts.
    server.http().route("DELETE", "/api/clips/cloud/" + std::to_string(clip_id), [this](const FakeRequest&) {
      std::lock_guard lk(m);
      return FakeResponse::json(delete_status, "{}");
    });
  }
  std::size_t stored() {
    std::lock_guard lk(m);
    return objects.size();
  }
  // Taken from the server's request log, so deletions answered with an error status are included.
  std::vector<FakeRequest> deletes() {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests())
      if (r.method == "DELETE") out.push_back(r);
    return out;
  }
};

struct LibraryRig {
  // Comes first so that TZ is set before the server is built. The relay in turn precedes the
  // server, which is therefore destroyed while the relay still exists.
  ScopedEnv tz{"TZ", "UTC"};
  LibraryRelay relay;
  std::unique_ptr<TestServer> server;
  fs::path clips_dir;
  fs::path recording;

  explicit LibraryRig(const fs::path& source = Recordings::get().two_tracks) {
    ::tzset();
    ServerSetup setup;
    setup.configure = [this](Config& c) {
      // `clips_dir` gets its value here, inside the callback, so it can be used only after the
      // TestServer has been built.
      clips_dir = fs::path(c.data_dir) / "clips";
      c.clips_dir = clips_dir.string();
      c.recording_dir = (fs::path(c.data_dir) / "recordings").string();
      c.clip_pre_seconds = 2;
      c.clip_post_seconds = 0;
      c.relay_url = relay.server.url();
      c.relay_code = "PAIR-42";
      c.relay_token = "relay-secret-token";
    };
    server = std::make_unique<TestServer>(std::move(setup));
    fs::create_directories(clips_dir);
    fs::create_directories(current_config(*server->state)->recording_dir);
    recording = fs::path(current_config(*server->state)->recording_dir) / source.filename();
    // Copied before start(), so the recording is already complete on disk when the server begins
    // to run.
    fs::copy_file(source, recording);
    server->start();
  }

  AppState& state() { return *server->state; }

  // The engine as the broadcaster's recording start leaves it.
  void go_live() {
    ClipEngine& e = *state().clip_engine;
    {
      std::lock_guard lk(e.live_mutex);
      e.live.live_since_ms = kRecordingStartMs;
      e.live.live_mode = "recording";
    }
    std::unique_lock lk(e.recording_mutex);
    e.recording.active_recording = recording.string();
    e.recording.recording_start_ms = kRecordingStartMs;
    e.recording.obs_controlled = true;
  }

  Response call(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers = {bearer()};
    if (!body.empty()) headers.push_back("content-type: application/json");
    return fetch(server->port, method, target, headers, body);
  }
  nlohmann::json call_json(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = call(method, target, body);
    // Only an EXPECT: a wrong status is recorded and parsing still goes on, so a body that isn't
    // JSON then throws.
    EXPECT_TRUE(r.status == 200) << method << " " << target << ": " << r.status << " " << r.body;
    return nlohmann::json::parse(r.body);
  }

  // Opens a new connection for each call, separate from those the server uses.
  db::Db conn() {
    auto c = db::open_db(state().db_path);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
  void exec(const std::string& sql) {
    auto c = conn();
    auto r = c.exec_batch(sql);
    // A failed ASSERT leaves only this helper: the settings reload is skipped, but the calling
    // test carries on.
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
    reload_settings(*server->state);
  }
  std::optional<std::string> text(const std::string& sql) {
    auto c = conn();
    auto r = c.query_one(sql, [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
    // A failed query, a missing row and a NULL column all come back as nullopt.
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  std::int64_t scalar(const std::string& sql) {
    auto c = conn();
    // -1 stands for "no value", which keeps it apart from a real count of 0.
    return c.query_value<std::int64_t>(sql).value().value_or(-1);
  }
  std::int64_t add_stream() {
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT INTO streams (started_at, title) VALUES ('2024-05-01 20:15:00', 'Night run')"));
    return c.last_insert_rowid();
  }
  // The cue times inside `srt` count from the chunk's own start, not from the start of the
  // recording or the clip.
  void add_subtitles(std::int64_t stream_id, std::int64_t start_ms, std::int64_t end_ms, const std::string& srt,
                     const std::string& text = "words") {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO transcriptions (stream_id, start_time, end_time, text, subtitle_content) VALUES (?1, ?2, ?3, ?4, "
        "?5)",
        stream_id, start_ms, end_ms, text, srt));
  }
  // A clip row with a file of `bytes` bytes in the clips directory.
  std::int64_t add_clip(const std::string& name, const std::string& bytes, const std::string& extra_columns = "",
                        const std::string& extra_values = "") {
    const fs::path file = clips_dir / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the row is inserted.
    std::ofstream(file, std::ios::binary) << bytes;
    auto c = conn();
    const std::string sql =
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status" +
        extra_columns + ") VALUES (NULL, ?1, ?2, 1, 4, 'chat_spike', 'pending'" + extra_values + ")";
    EXPECT_TRUE(c.execute(sql, recording.string(), file.string()));
    return c.last_insert_rowid();
  }
};

}  // namespace vantorel::test
