#pragma once
// The Facebook and Instagram tests: an agent state on a real database file,
// one fake server standing in for Meta's four hosts, the Meta app settings,
// real post rows, and the openssl command for the cross-checks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "coro_runner.hpp"
#include "db/sqlite.hpp"
#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tls.hpp"
#include "infra/race_check.hpp"
#include "model/json.hpp"
#include "social/accounts.hpp"
#include "social/post_progress.hpp"
#include "social/uploader.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {

inline constexpr const char* kMetaAppId = "4815162342";
inline constexpr const char* kMetaSecret = "meta-app-secret-0f9e8d7c";

// Removes a variable for its lifetime; the earlier value comes back after.
class ScopedUnsetEnv {
public:
  explicit ScopedUnsetEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) previous_ = v;
    ::unsetenv(name_.c_str());
  }
  ~ScopedUnsetEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  }
  ScopedUnsetEnv(const ScopedUnsetEnv&) = delete;
  ScopedUnsetEnv& operator=(const ScopedUnsetEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The openssl program on PATH.
inline std::string openssl_program() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    auto candidate = std::filesystem::path(path.substr(start, end - start)) / "openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  ADD_FAILURE() << "no openssl on PATH";
  return "openssl";
}

// Runs the real openssl command; its standard output.
inline std::string run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{openssl_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  Process p(argv, env);
  auto rc = p.wait_exit(std::chrono::seconds(20));
  EXPECT_EQ(rc, 0) << p.stderr_text();
  return p.stdout_text();
}

// HMAC-SHA256 of the bytes of `message` under `key`, in hex, by openssl.
inline std::string openssl_hmac_hex(const TempDir& dir, const std::string& key, const std::string& message) {
  auto file = dir / "hmac-message.bin";
  write_file(file, message);
  std::string out = run_openssl({"dgst", "-sha256", "-hmac", key, file.string()});
  auto eq = out.rfind("= ");
  EXPECT_NE(eq, std::string::npos) << out;
  std::string hex = out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

// A reply that never comes: the connection closes instead.
inline FakeResponse dropped_reply() {
  FakeResponse r;
  r.drop = true;
  return r;
}

struct ProgressSeen {
  std::string status;
  double progress = 0;
  std::optional<std::string> url;
  bool operator==(const ProgressSeen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProgressSeen& p) {
  return os << "(" << p.status << ", " << p.progress << ", " << p.url.value_or("-") << ")";
}

struct MetaRig {
  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  FakeHttpServer meta;
  ScopedEnv graph{"VANTOREL_ENDPOINT_META_GRAPH", meta.url()};
  ScopedEnv upload{"VANTOREL_ENDPOINT_META_UPLOAD", meta.url()};
  ScopedEnv facebook_web{"VANTOREL_ENDPOINT_FACEBOOK_WEB", meta.url()};
  ScopedEnv instagram_web{"VANTOREL_ENDPOINT_INSTAGRAM_WEB", meta.url()};
  std::optional<ScopedEnv> app_id{std::in_place, "META_APP_ID", kMetaAppId};
  std::optional<ScopedEnv> app_secret{std::in_place, "META_APP_SECRET", kMetaSecret};
  ScopedEnv poll{"VANTOREL_SOCIAL_POLL_MS", "1"};
  std::shared_ptr<AppState> state;

  MetaRig() {
    declare_run_threads(io, 2);
    Config config;
    config.data_dir = dir.path().string();
    config.db_path = (dir / "vantorel.db").string();
    config.clips_dir = (dir / "clips").string();
    state = make_test_state(io.get_executor(), pool, config);
  }
  ~MetaRig() { pool.join(); }

  // Runs `body` on a strand of the io_context (two threads) until it returns.
  void run(const std::function<awaitable<void>()>& body) { run_on(io, body); }

  db::Db conn() { return open_state_db(*state); }
  std::optional<std::string> text(const std::string& sql) { return state_db_text(*state, sql); }

  // A post row of `platform` for a rendered reel of a clip.
  std::int64_t add_post(const std::string& platform) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, status) "
        "VALUES ('/nonexistent/rec.mkv', '/nonexistent/clip.mp4', 1.0, 9.0, 'manual', 'hype', 'approved')"));
    auto clip = c.last_insert_rowid();
    EXPECT_TRUE(c.execute("INSERT INTO social_reels (clip_id) VALUES (?1)", clip));
    auto reel = c.last_insert_rowid();
    EXPECT_TRUE(
        c.execute("INSERT INTO social_posts (reel_id, platform, status) VALUES (?1, ?2, 'uploading')", reel, platform));
    return c.last_insert_rowid();
  }

  void connect(const std::string& platform, const std::optional<std::string>& user_id, const std::string& token) {
    auto c = conn();
    auto st = social::store_social_account(c, *state->secret_key, platform, std::string("name"), user_id, token,
                                           std::nullopt, std::nullopt, std::string(social::account_scopes(platform)));
    ASSERT_TRUE(st) << st.error().message;
  }

  // A reel file of `n` bytes that are not all alike.
  std::string reel_file(std::size_t n) {
    std::string bytes(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x & 0xff);
    }
    auto path = dir / "reel.mp4";
    write_file(path, bytes);
    return path.string();
  }

  struct Outcome {
    social::UploadResult result = std::unexpected(Error{"not run"});
    std::vector<ProgressSeen> progress;
  };

  // Runs `uploader` for a new post of `platform`, waits for its progress
  // writes, and collects its progress events.
  Outcome publish(social::Uploader uploader, const std::string& platform, const std::string& token,
                  const std::string& path, const model::PlatformContent& content = {}) {
    Outcome out;
    auto post = add_post(platform);
    last_post = post;
    auto bus = state->event_bus.subscribe();
    run([&]() -> awaitable<void> {
      social::PostProgress progress(state, post, platform);
      social::UploadJob job{*state, progress, post, token, path, content, nlohmann::json::object(), std::nullopt};
      out.result = co_await uploader(job);
      co_await progress.settle();
    });
    while (auto item = bus.try_recv()) {
      if (item->index() != 0) continue;
      const SseEvent& e = *std::get<0>(*item);
      if (e.kind != SseKind::SocialPostProgress) continue;
      auto j = nlohmann::json::parse(e.data);
      EXPECT_EQ(j["post_id"], post);
      EXPECT_EQ(j["platform"], platform);
      EXPECT_TRUE(j["error"].is_null());
      out.progress.push_back(
          {j["status"].get<std::string>(), j["progress"].get<double>(),
           j["platform_url"].is_null() ? std::nullopt : std::optional(j["platform_url"].get<std::string>())});
    }
    return out;
  }
  std::int64_t last_post = 0;
};

// Whether `text` holds any of `secrets`.
inline bool holds_any(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (!s.empty() && text.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace vantorel::test
