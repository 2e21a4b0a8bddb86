#pragma once
// The agent binary set up for social publishing: pointed at the fake
// platforms, with a stream and a clip of a streamer's recording laid down
// before its start, accounts connected as a browser would, reels rendered
// by the agent, and the posts read back from its database.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "fakes/fake_platforms.hpp"
#include "fakes/running_agent.hpp"
#include "reels/reels_rig.hpp"

namespace vantorel::test {

namespace publishing_rig_detail {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The agent, pointed at the fake platforms, with a stream and a clip of a
// streamer's recording laid down before its start.
struct PublishingAgent {
  FakePlatforms fake;
  FontCatalogue fonts;
  RunningAgent agent;
  std::int64_t clip = 0;

  PublishingAgent() {
    for (const auto& [k, v] : fake.env()) agent.env[k] = v;
    agent.env["VANTOREL_ENDPOINT_FONT_CATALOG"] = fonts.server.url();
    agent.env["VANTOREL_SCHEDULER_TICK_MS"] = "200";
  }

  void add_clip(const fs::path& file, double seconds) {
    EXPECT_TRUE(agent.set_config("render_encoding", "auto"));
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-12-17 18:00:00')"));
    const auto stream = conn->last_insert_rowid();
    ASSERT_TRUE(
        conn->execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                      "trigger_type, status, ai_title) VALUES (?1, 'rec.mkv', ?2, 0, ?3, 'manual', 'approved', "
                      "'Clutch round')",
                      stream, file.string(), seconds));
    clip = conn->last_insert_rowid();
  }

  // The login the dashboard's popup makes for `platform`: the connect
  // route's address, then the platform's redirect back to the agent's
  // callback with a code and the state; the page the callback answers.
  Response log_in(const std::string& platform) {
    auto started = agent.request("POST", "/api/social-accounts/connect/" + platform);
    EXPECT_EQ(started.status, 200u) << started.body;
    const std::string auth_url = json::parse(started.body).value("auth_url", "");
    last_auth_url = auth_url;
    const auto at = auth_url.find("&state=");
    EXPECT_NE(at, std::string::npos) << auth_url;
    if (at == std::string::npos) return {};
    const auto end = auth_url.find('&', at + 7);
    const std::string state = auth_url.substr(at + 7, end == std::string::npos ? end : end - at - 7);
    return fetch(agent.port, "GET",
                 "/api/social-accounts/callback/" + platform + "?code=fake-code-" + platform + "&state=" + state);
  }

  // Connects `platform`; the page posts the outcome to the dashboard.
  void connect(const std::string& platform) {
    auto page = log_in(platform);
    ASSERT_EQ(page.status, 200u) << page.body << agent.log();
    EXPECT_NE(page.body.find("oauth_complete"), std::string::npos);
  }
  std::string last_auth_url;

  // A reel rendered by the agent from the clip; its id and its file.
  std::pair<std::int64_t, std::string> rendered_reel() {
    auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
    EXPECT_EQ(made.status, 200u) << made.body;
    const std::int64_t id = json::parse(made.body)["id"];
    const std::string path = "/api/social-reels/" + std::to_string(id);
    EXPECT_EQ(agent.request("PUT", path, R"({"output_resolution":"720","subtitles_enabled":false})").status, 200u);
    EXPECT_EQ(agent.request("POST", path + "/render").status, 200u);
    json reel;
    EXPECT_TRUE(agent.poll(
        [&] {
          reel = agent.get_json(path);
          return reel.is_object() && reel["render_status"] != "rendering";
        },
        60s))
        << agent.log();
    EXPECT_EQ(reel["render_status"], "done") << reel.dump() << agent.log();
    return {id, reel["output_path"].is_string() ? reel["output_path"].get<std::string>() : std::string()};
  }

  json post(std::int64_t id) {
    auto row = agent.text(
        "SELECT json_object('status', status, 'error', error, 'progress', progress, 'platform_post_id', "
        "platform_post_id, 'platform_url', platform_url, 'published_at', published_at) FROM social_posts WHERE id = " +
        std::to_string(id));
    return row ? json::parse(*row) : json();
  }

  // Waits until every post has left the in-flight states.
  bool settled(const std::vector<std::int64_t>& ids, std::chrono::milliseconds limit = 60s) {
    return agent.poll(
        [&] {
          for (auto id : ids) {
            // An uploader may report "published" itself; the run is over
            // once its final write has stored the platform's post id.
            auto done = agent.scalar(
                "SELECT status = 'failed' OR (status = 'published' AND platform_post_id IS NOT NULL) "
                "FROM social_posts WHERE id = " +
                std::to_string(id));
            if (!done || *done == 0) return false;
          }
          return true;
        },
        limit);
  }
};

}  // namespace publishing_rig_detail

using publishing_rig_detail::PublishingAgent;
using publishing_rig_detail::sha256_of_file;

}  // namespace vantorel::test
