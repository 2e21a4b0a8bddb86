// The agent binary rendering the words its editor shows: a new reel burns
// in its clip's transcript words and bleeps the censored one, a reel whose
// words a local auto-align re-timed keeps its speakers drawn, and the reel
// thumbnails run their programs one at a time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"
#include "word_timing_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kBlack = "color=c=black:size=320x240:rate=25";

// The brightest gray level in rows [y0, y1) of the frame at `t` seconds.
int brightest_at(const fs::path& video, double t, unsigned width, unsigned height, unsigned y0, unsigned y1) {
  auto frame = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(t), "-i",
                            video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  if (frame.out.size() != std::size_t{width} * height) return -1;
  int most = 0;
  for (unsigned y = y0; y < y1; ++y)
    for (unsigned x = 0; x < width; ++x)
      most = std::max(most, int{static_cast<unsigned char>(frame.out[std::size_t{y} * width + x])});
  return most;
}

// An agent that renders with libx264 and fetches fonts from the fake catalogue.
struct RenderingAgent {
  FontCatalogue fonts;
  RunningAgent agent;
  std::int64_t stream = 0;

  RenderingAgent() {
    agent.env["VANTOREL_ENDPOINT_FONT_CATALOG"] = fonts.server.url();
    EXPECT_TRUE(agent.set_config("render_encoding", "libx264"));
  }

  // A stream and a clip of `file` (0 to 2 s of a recording without a time in its name).
  std::int64_t add_clip(const fs::path& file) {
    auto conn = db::Db::open(agent.db_path());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
    stream = conn->last_insert_rowid();
    EXPECT_TRUE(
        conn->execute("INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, "
                      "trigger_type, status) VALUES (?1, 'rec.mkv', ?2, 0, 2, 'manual', 'approved')",
                      stream, file.string()));
    return conn->last_insert_rowid();
  }

  void add_transcription(std::int64_t start_ms, std::int64_t end_ms, const std::string& text) {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)",
                      stream, start_ms, end_ms, text));
  }

  // A reel of the clip at 404x720; its path.
  std::string make_reel(std::int64_t clip, json* made_out = nullptr) {
    auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
    EXPECT_EQ(made.status, 200u) << made.body;
    auto j = json::parse(made.body);
    if (made_out) *made_out = j;
    const std::string path = "/api/social-reels/" + std::to_string(j["id"].get<std::int64_t>());
    auto put = agent.request("PUT", path, R"({"output_resolution":"720"})");
    EXPECT_EQ(put.status, 200u) << put.body;
    return path;
  }

  // Renders the reel; its output file.
  fs::path render(const std::string& path) {
    auto started = agent.request("POST", path + "/render");
    EXPECT_EQ(started.status, 200u) << started.body;
    json reel;
    EXPECT_TRUE(agent.poll(
        [&] {
          reel = agent.get_json(path);
          return reel["render_status"] != "rendering";
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(reel["render_status"], "done") << reel.dump() << agent.log();
    return reel["output_path"].is_string() ? fs::path(reel["output_path"].get<std::string>()) : fs::path();
  }
};

TEST(AgentReelWords, ANewReelBurnsInItsTranscriptWordsAndBleepsTheCensoredOne) {
  RenderingAgent r;
  ASSERT_TRUE(make_clip(r.agent.dir / "black.mp4", 2, kBlack));
  ASSERT_TRUE(r.agent.start());
  const auto clip = r.add_clip(r.agent.dir / "black.mp4");
  r.add_transcription(0, 900, "HELLO");
  r.add_transcription(1100, 1700, "damn");

  json made;
  const std::string path = r.make_reel(clip, &made);
  EXPECT_EQ(made["words"].size(), 2u) << made;
  EXPECT_EQ(made["censor_words_json"], R"([{"word":"damn","replacement":"dang","bleep":true}])");
  const fs::path out = r.render(path);
  ASSERT_FALSE(out.empty());

  // The words are drawn in the lower part; the upper part stays black.
  EXPECT_GT(brightest_at(out, 0.5, 404, 720, 360, 720), 150) << "the transcript's words are burnt in";
  EXPECT_LT(brightest_at(out, 0.5, 404, 720, 0, 300), 60);
  // The censored word is a tone; before it there is none.
  const double tone = band_level(out, 1.2, 1.6, 1000);
  EXPECT_GT(tone, -40) << "the censored word is bleeped";
  EXPECT_LT(band_level(out, 0.2, 0.8, 1000), tone - 30);
}

TEST(AgentReelWords, AfterALocalAutoAlignTheMainSpeakersWordsAreStillBurntIn) {
  RenderingAgent r;
  const fs::path data = r.agent.dir / "data";
  fs::create_directories(data / "_models");
  write_script(data / "faster-whisper-xxl", whisper_script("", kHiDamnResult));
  fs::create_symlink(VANTOREL_ALIGN_BIN, data / "vantorel-align");
  fs::copy_file(generated_model("ctc32"), reels::alignment_model_path(data.string()));
  ASSERT_TRUE(make_spoken_clip(r.agent.dir / "spoken.mkv", kBlack));
  ASSERT_TRUE(r.agent.start());
  const auto clip = r.add_clip(r.agent.dir / "spoken.mkv");
  const std::string path = r.make_reel(clip);

  // The editor told the speakers apart and made A the main one.
  const json edits = {{"aligned_words", json::parse(R"([{"text":"hi","start":0.0,"end":0.12,"speaker_id":"A"},
                                        {"text":"damn","start":0.14,"end":0.3,"speaker_id":"B"}])")},
                      {"speaker_configs", json::parse(R"([{"id":"A","name":"Host","color":"#FFFFFF","isMain":true},
                                          {"id":"B","name":"Guest","color":"#FFFFFF","isMain":false}])")}};
  auto put = r.agent.request("PUT", path, json{{"subtitle_edits_json", edits.dump()}}.dump());
  ASSERT_EQ(put.status, 200u) << put.body;

  auto aligned = r.agent.request("POST", path + "/auto-align", "{}");
  ASSERT_EQ(aligned.status, 200u) << aligned.body << r.agent.log();
  EXPECT_EQ(json::parse(aligned.body)["words"], json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":"A"},
                            {"text":"damn","start":0.16,"end":0.26,"speaker_id":"B"}])"));
  auto stored = json::parse(r.agent.get_json(path)["subtitle_edits_json"].get<std::string>());
  EXPECT_EQ(stored["speaker_configs"], edits["speaker_configs"]);

  const fs::path out = r.render(path);
  ASSERT_FALSE(out.empty());
  EXPECT_GT(brightest_at(out, 0.08, 404, 720, 360, 720), 150) << "the main speaker's words are burnt in";
}

TEST(AgentReelWords, ThumbnailsRunOneProgramAtATime) {
  // ffmpeg and ffprobe behind a stand-in that notes every thumbnail run and
  // whether another one was running at the same moment.
  RunningAgent agent;
  const fs::path runs = agent.dir / "runs";
  fs::create_directories(runs);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    write_script(agent.dir / tool, "case \"$*\" in *mjpeg*|*format=duration*) ;; *) exec " + std::string(tool) +
                                       " \"$@\";; esac\n"
                                       "d='" +
                                       runs.string() +
                                       "'\n"
                                       "echo run >> \"$d/log\"\n"
                                       "if ! mkdir \"$d/busy\" 2>/dev/null; then echo overlap >> \"$d/log\"; fi\n"
                                       "sleep 0.05\n" +
                                       tool + " \"$@\"; s=$?\nrmdir \"$d/busy\" 2>/dev/null\nexit $s\n");
  }
  agent.env["VANTOREL_FFMPEG"] = (agent.dir / "ffmpeg").string();
  agent.env["VANTOREL_FFPROBE"] = (agent.dir / "ffprobe").string();
  const fs::path reels = agent.dir / "data" / "reels";
  fs::create_directories(reels);
  ASSERT_TRUE(make_clip(reels / "reel.mp4", 1, "testsrc2=size=160x120:rate=25"));
  ASSERT_TRUE(agent.start());
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
                      "VALUES ('rec.mkv', 'c.mp4', 0, 2, 'manual', 'approved')"));
    ASSERT_TRUE(conn->execute("INSERT INTO social_reels (clip_id, render_status, output_path) VALUES (?1, 'done', ?2)",
                              conn->last_insert_rowid(), (reels / "reel.mp4").string()));
  }
  // Two requests at once; the second waits for the first one's runs.
  auto get_thumbnails = [&] {
    Client c(agent.port);
    c.send(request_text("GET", "/api/social-reels/1/thumbnails", {"authorization: Bearer " + agent.token}, {}));
    return c.read_response(false, std::chrono::seconds(120));
  };
  Response answers[2];
  std::thread other([&] { answers[1] = get_thumbnails(); });
  answers[0] = get_thumbnails();
  other.join();
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200u) << a.body << read_file(runs / "log") << agent.log();
    EXPECT_EQ(json::parse(a.body).size(), 10u);
  }
  const std::string log = read_file(runs / "log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 22) << log;
  EXPECT_EQ(log.find("overlap"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantorel::test
