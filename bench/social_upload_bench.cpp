// A 300 MB reel published by the running agent to the tests' fake
// platforms (plain HTTP on 127.0.0.1), against curl sending the same bytes
// to the same endpoint of the same fake in the same iterations:
//
//   BM_ReelUploadAgainstCurl/0: the Facebook reel alone.
//   BM_ReelUploadAgainstCurl/4: the same while 4 YouTube posts hang at the
//   fake (their first chunk's answer held back), so that each holds an
//   upload slot and a connection of its own for the whole run.
//
// The agent's time runs from the publish request to the post stored
// "published" (the start, the upload of the whole file in one streamed
// request, the finish); curl's is the upload request alone. An iteration
// counts only when the post ended "published" and the fake holds all of the
// file's bytes with the file's SHA-256 from both senders, and the hung
// posts are still uploading. The agent's resident memory (VmRSS) is sampled
// every 5 ms while it uploads.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platforms.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/sha256.hpp"
#include "infra/crypto.hpp"
#include "proc_status.hpp"
#include "social/accounts.hpp"
#include "social/publish_rig.hpp"
#include "social/uploader_rig.hpp"

namespace vantorel::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::FakePlatforms;
using Step = FakePlatforms::Step;

constexpr std::uint64_t kReelBytes = 300ull * 1000 * 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The highest VmRSS of `pid` while it lives.
class RssSampler {
public:
  explicit RssSampler(int pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), status_kib(pid, "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_kib() const { return peak_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The agent pointed at the fake, with a YouTube account and a Facebook Page.
struct Rig {
  FakePlatforms fake;
  test::RunningAgent agent;
  fs::path reels_dir;
  std::string reel_path;
  std::string reel_sha256;
  int reels = 0;

  bool start() {
    // The whole reel arrives in one request.
    fake.server().set_body_limit(kReelBytes + 1024 * 1024);
    for (const auto& [k, v] : fake.env()) agent.env[k] = v;
    if (!agent.set_config("render_encoding", "auto")) return false;
    const std::string data_dir = agent.env.at("VANTOREL_DATA_DIR");
    auto key = load_key_file(data_dir);
    if (!key) return false;
    reels_dir = fs::path(data_dir) / "reels";
    fs::create_directories(reels_dir);
    const auto s = fake.settings();
    test::PublishRows rows(agent.db_path());
    rows.store_account(**key, "youtube", s.google_access_token);
    if (!social::store_social_account(rows.conn(), **key, "facebook", std::string("streamer"), s.facebook_page_id,
                                      s.meta_page_token, std::nullopt, std::nullopt, std::string("scope")))
      return false;
    reel_path = test::write_video(reels_dir / "big.mp4", kReelBytes, 7);
    reel_sha256 = test::file_sha256(reel_path);
    return static_cast<bool>(agent.start());
  }

  std::int64_t reel(const std::string& path) { return test::PublishRows(agent.db_path()).add_reel("done", path); }
  std::int64_t small_reel() {
    const int n = ++reels;
    return reel(test::write_video(reels_dir / ("small_" + std::to_string(n) + ".mp4"), 64 * 1024, n));
  }

  // Publishes the reel to `platform`; the post's id, or -1.
  std::int64_t publish(std::int64_t reel_id, const std::string& platform) {
    auto r = agent.request("POST", "/api/social-reels/" + std::to_string(reel_id) + "/publish",
                           R"({"platforms":{")" + platform + R"(":{"text":"gg","hashtags":["clutch"]}}})");
    auto ids = json::parse(r.body, nullptr, false)["post_ids"];
    return r.status == 200u && ids.is_array() && ids.size() == 1 ? ids[0].get<std::int64_t>() : -1;
  }
  std::string status_of(std::int64_t post) {
    return agent.text("SELECT status FROM social_posts WHERE id = " + std::to_string(post)).value_or("<none>");
  }
  bool ended(std::int64_t post) {
    return agent.poll(
        [&] {
          auto done = agent.scalar(
              "SELECT status = 'failed' OR (status = 'published' AND platform_post_id IS NOT NULL) "
              "FROM social_posts WHERE id = " +
              std::to_string(post));
          return done && *done == 1;
        },
        std::chrono::minutes(5));
  }
  // The fake's Facebook reel of `video_id` holds the whole file.
  bool holds_whole_reel(const std::string& video_id) {
    for (const auto& r : fake.facebook_reels())
      if (r.video_id == video_id)
        return r.uploaded && r.received == kReelBytes && r.declared_size == kReelBytes && r.sha256 == reel_sha256;
    return false;
  }
};

int run(const std::string& command) { return std::system(command.c_str()); }

void BM_ReelUploadAgainstCurl(benchmark::State& st) {
  const auto hung_posts = static_cast<int>(st.range(0));
  Rig rig;
  if (!rig.start()) {
    st.SkipWithError("the agent did not start");
    return;
  }
  const int pid = rig.agent.proc->pid();
  const auto s = rig.fake.settings();

  auto gate = std::make_shared<test::FakeHold>();
  std::vector<std::int64_t> hung;
  if (hung_posts > 0) {
    rig.fake.hold(Step::youtube_chunk, gate);
    for (int i = 0; i < hung_posts; ++i) hung.push_back(rig.publish(rig.small_reel(), "youtube"));
    if (!gate->wait_for_held(static_cast<std::size_t>(hung_posts))) {
      st.SkipWithError("the YouTube posts were not held");
      return;
    }
  }

  const long rss_before = status_kib(pid, "VmRSS:");
  long rss_peak = rss_before;
  std::vector<double> agent_s, curl_s;
  int iteration = 0;
  for (auto _ : st) {
    // A video id of its own for each upload, so each one is checked alone.
    const std::string agent_video = "7100000000" + std::to_string(++iteration);
    rig.fake.script([&](FakePlatforms::Script& sc) { sc.facebook_video_id = agent_video; });
    const auto reel_id = rig.reel(rig.reel_path);
    std::int64_t post = -1;
    const auto agent_start = Clock::now();
    {
      RssSampler sampler(pid);
      post = rig.publish(reel_id, "facebook");
      if (post < 0 || !rig.ended(post)) {
        st.SkipWithError("the post did not end");
        break;
      }
      rss_peak = std::max(rss_peak, sampler.peak_kib());
    }
    agent_s.push_back(seconds_since(agent_start));
    if (rig.status_of(post) != "published" || !rig.holds_whole_reel(agent_video)) {
      const std::string why =
          rig.status_of(post) + ": " +
          rig.agent.text("SELECT error FROM social_posts WHERE id = " + std::to_string(post)).value_or("") + "\n" +
          rig.agent.log();
      st.SkipWithError(("the post was not published with the whole file: " + why).c_str());
      break;
    }

    // curl: the same file to the same fake's upload address, after a start
    // of its own (not timed).
    const std::string curl_video = "7200000000" + std::to_string(iteration);
    rig.fake.script([&](FakePlatforms::Script& sc) { sc.facebook_video_id = curl_video; });
    const std::string base = rig.fake.url();
    if (run("curl -sS -o /dev/null --fail -X POST --data-urlencode upload_phase=start --data-urlencode access_token=" +
            s.meta_page_token + " --data-urlencode appsecret_proof=" + rig.fake.meta_proof(s.meta_page_token) + " " +
            base + "/v25.0/" + s.facebook_page_id + "/video_reels") != 0) {
      st.SkipWithError("curl's start failed");
      break;
    }
    const std::string upload = "curl -sS -o /dev/null --fail -H 'Expect:' -X POST -H 'Authorization: OAuth " +
                               s.meta_page_token + "' -H 'offset: 0' -H 'file_size: " + std::to_string(kReelBytes) +
                               "' -H 'Content-Type: application/octet-stream' -T " + rig.reel_path + " " + base +
                               "/video-upload/v25.0/" + curl_video;
    const auto curl_start = Clock::now();
    const int curl_rc = run(upload);
    curl_s.push_back(seconds_since(curl_start));
    if (curl_rc != 0 || !rig.holds_whole_reel(curl_video)) {
      st.SkipWithError("curl's upload was not taken whole");
      break;
    }
    for (auto id : hung)
      if (rig.status_of(id) != "uploading") {
        st.SkipWithError("a hung YouTube post ended while the fake held it");
        break;
      }
    st.SetIterationTime(agent_s.back());
  }

  const long rss_after = status_kib(pid, "VmRSS:");
  gate->open();
  for (auto id : hung)
    if (!rig.ended(id) || rig.status_of(id) != "published") st.SkipWithError("a held YouTube post did not publish");

  if (!agent_s.empty() && agent_s.size() == curl_s.size()) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < agent_s.size(); ++i) ratios.push_back(agent_s[i] / curl_s[i]);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    st.counters["agent_s"] = median(agent_s);
    st.counters["curl_s"] = median(curl_s);
    st.counters["ratio"] = median(ratios);
  }
  st.counters["hung"] = hung_posts;
  st.counters["rss_before_MiB"] = rss_before / 1024.0;
  st.counters["rss_peak_MiB"] = rss_peak / 1024.0;
  st.counters["rss_after_MiB"] = rss_after / 1024.0;
  st.counters["hwm_MiB"] = status_kib(pid, "VmHWM:") / 1024.0;
  std::error_code ec;
  fs::remove(rig.reel_path, ec);
}
BENCHMARK(BM_ReelUploadAgainstCurl)->Arg(0)->Arg(4)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorel::bench

BENCHMARK_MAIN();
