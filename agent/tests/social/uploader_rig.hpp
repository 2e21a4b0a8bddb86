#pragma once
// The uploaders run in-process against the fake platforms: a test state on
// a real database with one post row, the run's PostProgress over that row,
// the uploader awaited on the test's io_context, and what it left behind
// (its result, the "social-post-progress" events, the row, the log).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "coro_runner.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_platforms.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/sha256.hpp"
#include "fakes/tls.hpp"
#include "infra/race_check.hpp"
#include "social/post_progress.hpp"
#include "social/uploader.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {

inline constexpr std::uint64_t kMiB = 1048576;

// A file of `size` bytes that differ from place to place (so a misplaced or
// repeated chunk changes the hash).
inline std::string write_video(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<char> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path.string();
}

// An answer that breaks off: the connection closes in the middle of its body.
inline FakeResponse broken_answer() {
  FakeResponse r = FakeResponse::json(200, R"({"data":)");
  r.cut_off = true;
  return r;
}

// One "social-post-progress" event.
struct ProgressEvent {
  std::string status;
  double progress = 0;
  std::optional<std::string> platform_url;
  std::optional<std::string> error;
};

struct UploadRun {
  social::UploadResult result = std::unexpected(Error{"not run"});
  std::vector<ProgressEvent> events;
  std::string error() const { return result ? std::string() : result.error().message; }
};

class UploaderRig {
public:
  explicit UploaderRig(std::string platform) : platform_(std::move(platform)) {
    Config config;
    config.data_dir = dir.path().string();
    state = make_test_state(io.get_executor(), pool, config);
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type) "
                  "VALUES ('/rec.mkv', '/clip.mp4', 0, 10, 'manual')"));
    EXPECT_TRUE(
        c.execute("INSERT INTO social_reels (clip_id, output_path) VALUES (?1, '/reel.mp4')", c.last_insert_rowid()));
    EXPECT_TRUE(c.execute("INSERT INTO social_posts (reel_id, platform, status) VALUES (?1, ?2, 'uploading')",
                          c.last_insert_rowid(), platform_));
    post_id = c.last_insert_rowid();
  }
  ~UploaderRig() {
    state.reset();
    pool.join();
  }

  // The token the uploader is handed: the one the fake issued for the platform.
  std::string token() const {
    const auto s = fake.settings();
    if (platform_ == "youtube") return s.google_access_token;
    if (platform_ == "tiktok") return s.tiktok_access_token;
    return s.x_access_token;
  }

  std::string video(const std::string& name, std::uint64_t size, std::uint64_t seed = 1) {
    return write_video(dir / name, size, seed);
  }

  // Runs `uploader` to its end, then waits until its reports are written.
  // Every run also checks that the token is in no log line and not in the error.
  UploadRun upload(social::Uploader uploader, const std::string& path, const model::PlatformContent& content = {},
                   std::optional<std::string> given_token = std::nullopt) {
    const std::string access_token = given_token.value_or(token());
    const std::size_t lines_before = log.lines().size();
    auto rx = state->event_bus.subscribe();
    UploadRun out;
    run([&]() -> awaitable<void> {
      social::PostProgress progress(state, post_id, platform_);
      const social::UploadJob job{*state,      progress, post_id, access_token, path, content, nlohmann::json::object(),
                                  std::nullopt};
      out.result = co_await uploader(job);
      co_await progress.settle();
    });
    while (auto item = rx.try_recv()) {
      if (item->index() != 0) continue;
      const SseEvent& e = *std::get<0>(*item);
      if (e.kind != SseKind::SocialPostProgress) continue;
      auto j = nlohmann::json::parse(e.data);
      EXPECT_EQ(j["post_id"], post_id);
      EXPECT_EQ(j["platform"], platform_);
      ProgressEvent p{j["status"].get<std::string>(), j["progress"].get<double>(), std::nullopt, std::nullopt};
      if (j["platform_url"].is_string()) p.platform_url = j["platform_url"].get<std::string>();
      if (j["error"].is_string()) p.error = j["error"].get<std::string>();
      out.events.push_back(std::move(p));
    }
    const auto lines = log.lines();
    for (std::size_t i = lines_before; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].text.find(access_token), std::string::npos) << "token in the log: " << lines[i].text;
    EXPECT_EQ(out.error().find(access_token), std::string::npos) << "token in the error: " << out.error();
    return out;
  }

  // Runs `body` on a strand of the test's io_context (two threads) until it returns.
  void run(const std::function<awaitable<void>()>& body) { run_on(io, body); }

  db::Db conn() { return open_state_db(*state); }
  std::optional<std::string> text(const std::string& sql) { return state_db_text(*state, sql); }
  std::optional<std::string> post_column(const std::string& column) {
    return text("SELECT CAST(" + column + " AS TEXT) FROM social_posts WHERE id = " + std::to_string(post_id));
  }

  // The events as "status progress" texts, progress rounded to two decimals.
  static std::vector<std::string> steps(const std::vector<ProgressEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s %.2f", e.status.c_str(), e.progress);
      out.emplace_back(buf);
    }
    return out;
  }

  TempDir dir;
  FakePlatforms fake;
  FakePlatforms::PointedEnv pointed = fake.point_env();
  LogCapture log;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;
  std::int64_t post_id = 0;

private:
  std::string platform_;
};

}  // namespace vantorel::test
