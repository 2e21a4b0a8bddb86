#pragma once
// Shared pieces of the reel tests: generated clips, ffprobe readings, a fake
// font catalogue serving a real TrueType file, and a coroutine runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clip/media_support.hpp"
#include "db/schema.hpp"
#include "db/streams.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "reels/render_command.hpp"
#include "server/server_fixture.hpp"
#include "support.hpp"

namespace vantorel::test {

inline constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A clip of `seconds` made from the shared recording arguments, with `video`
// (a lavfi source) in place of their test picture.
inline bool make_clip(const std::filesystem::path& out, double seconds,
                      const std::string& video = "testsrc2=size=320x240:rate=25") {
  auto args = media_args(seconds, false, out.string());
  for (auto& a : args)
    if (a.starts_with("testsrc2=")) a = video;
  return run_program(std::move(args)).status == 0;
}

struct VideoInfo {
  unsigned width = 0, height = 0;
  double duration = -1;
  std::string streams;
};

inline VideoInfo video_info(const std::filesystem::path& file) {
  VideoInfo v;
  auto wh = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                         "-of", "csv=p=0", file.string()});
  std::sscanf(wh.out.c_str(), "%u,%u", &v.width, &v.height);
  auto p = probe(file);
  v.duration = p.duration;
  v.streams = p.streams;
  return v;
}

// The overall RMS level (dB) of the audio in [from, to) after a band-pass around `hz`.
inline double band_level(const std::filesystem::path& file, double from, double to, int hz) {
  const std::string band = "bandpass=f=" + std::to_string(hz) + ":width_type=h:w=40";
  auto r = run_program({"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-vn", "-af",
                        "atrim=start=" + std::to_string(from) + ":end=" + std::to_string(to) + "," + band + "," + band +
                            "," + band + ",astats=measure_perchannel=none",
                        "-f", "null", "-"});
  auto at = r.err.rfind("RMS level dB:");
  if (at == std::string::npos) return 1000;
  return std::atof(r.err.c_str() + at + 13);
}

// The fake font catalogue: /css2 answers a stylesheet whose first url() is a
// WOFF2 file and whose second is the TTF; /fonts/f.ttf serves DejaVu Sans.
struct FontCatalogue {
  FakeHttpServer server;
  ScopedEnv env{"VANTOREL_ENDPOINT_FONT_CATALOG", server.url()};
  bool serve_html = false;

  FontCatalogue() {
    server.route("GET", "/css2", [this](const FakeRequest&) {
      std::string base = server.url();
      return FakeResponse::text(200, "@font-face {\n  src: url(" + base + "/fonts/f.woff2) format('woff2');\n}\r\n" +
                                         "@font-face {\n  src: url( " + base +
                                         "/fonts/f.ttf ) format('truetype');\n}\n");
    });
    server.route("GET", "/fonts/f.ttf", [this](const FakeRequest&) {
      if (serve_html) return FakeResponse::html(200, "<html><body>Rate limited</body></html>");
      FakeResponse r;
      r.body = read_file(kDejaVu);
      r.headers = {{"Content-Type", "font/ttf"}};
      return r;
    });
  }
};

// A running server with a real SQLite file, a stream row, and requests
// with the API token.
class ReelApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    srv.start();
    auto c = db::open_db(srv.state->db_path);
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    auto s = db::insert_stream_row(*conn, "recording");
    ASSERT_TRUE(s);
    stream = *s;
  }

  Response api(std::string_view method, const std::string& target, const std::string& body = {},
               std::vector<std::string> headers = {}) {
    headers.push_back(bearer());
    if (!body.empty()) headers.push_back("content-type: application/json");
    return fetch(srv.port, method, target, headers, body);
  }

  // The answer as JSON, expecting `status`.
  nlohmann::json api_json(std::string_view method, const std::string& target, const std::string& body = {},
                          unsigned status = 200) {
    auto r = api(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  TestServer srv;
  std::optional<db::Db> conn;
  std::int64_t stream = 0;
};

// The clip's picture as the render start measures it.
inline reels::ClipMedia clip_media(const std::filesystem::path& clip) {
  auto m = run_coro(reels::probe_clip_media(clip.string()));
  EXPECT_TRUE(m) << clip << ": " << (m ? std::string() : m.error().message);
  return m ? *m : reels::ClipMedia{};
}

struct RenderRun {
  bool started = false;
  std::string error;  // why it did not start
  int status = -1;
  std::string err;  // ffmpeg's standard error
  reels::RenderPlan plan;
};

// Starts the render and waits for ffmpeg to end, all on one io_context; an
// ffmpeg still running after `limit` is killed (status -9).
inline RenderRun render_to_end(const reels::RenderInputs& in, std::string encoder = "libx264",
                               std::chrono::seconds limit = std::chrono::seconds(90)) {
  return run_coro([&]() -> awaitable<RenderRun> {
    RenderRun run;
    auto started = co_await reels::render_reel(in, encoder);
    if (!started) {
      run.error = started.error().message;
      co_return run;
    }
    run.started = true;
    asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
    ChildProcess* proc = started->process.get();
    watchdog.async_wait([proc](boost::system::error_code ec) {
      if (!ec) proc->kill();
    });
    auto err = co_await read_all(started->process->stderr_pipe());
    auto out = co_await read_all(started->process->stdout_pipe());
    (void)out;
    run.err = std::move(err);
    run.status = co_await started->process->wait();
    watchdog.cancel();
    run.plan = std::move(started->plan);
    co_return run;
  }());
}

}  // namespace vantorel::test
