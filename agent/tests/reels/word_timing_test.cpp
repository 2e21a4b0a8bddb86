// Automatic word timing through POST /api/social-reels/{id}/auto-align on a
// running server: the real ffmpeg, a stand-in recognition command, the real
// vantorel-align with a generated model (and stand-ins where it must fail),
// the model download from a fake model host, and the cloud path through a
// fake relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/clips.hpp"
#include "db/streams.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/log_capture.hpp"
#include "reels/aligner.hpp"
#include "word_timing_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The words as the stand-in recognises them, and as the real aligner times them.
const json kEngineWords =
    json::parse(R"([{"text":"hi","start":0.0,"end":0.5},{"text":"damn","start":0.6,"end":1.25}])");
// The times follow from the 20 ms frames of kHiDamnFrames. "hi" holds frames 1 to 4, so it starts
// at 1 * 0.02 = 0.02 and ends after frame 4 at 5 * 0.02 = 0.1. "damn" holds frames 8 to 12, which
// gives 0.16 and 13 * 0.02 = 0.26. A change to that list has to be carried over here.
const json kAlignedWords =
    json::parse(R"([{"text":"hi","start":0.02,"end":0.1},{"text":"damn","start":0.16,"end":0.26}])");

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// The clip and the model are costly to make, so the suite makes them once and the tests share
// them. Each test gets a clip row and a reel of its own, and installs the programs and the model
// it needs into the data directory before it posts to auto-align.
class WordTiming : public ReelApiTest {
protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir;
    ASSERT_TRUE(make_spoken_clip(*clips_ / "spoken.mkv"));
    model_ = new fs::path(generated_model("ctc32"));
    ASSERT_TRUE(fs::exists(*model_));
  }
  static void TearDownTestSuite() {
    delete clips_;
    delete model_;
  }

  // The base class goes first, because the statements here already use its connection and server.
  // The model, language and device set here are what a request without its own values runs with,
  // and they reappear in the expected command lines.
  void SetUp() override {
    ReelApiTest::SetUp();
    ASSERT_TRUE(
        conn->execute("UPDATE transcriber_config SET whisper_model = 'base', language = 'en', "
                      "compute_device = 'auto'"));
    // The row points at the shared file, so a test that needs a missing clip changes the row and
    // leaves the file alone.
    auto clip = db::insert_clip(*conn, stream, "recording.mkv", (*clips_ / "spoken.mkv").string(), 10, 12, "manual",
                                std::nullopt, std::nullopt);
    ASSERT_TRUE(clip);
    clip_id = *clip;
    auto made = api_json("POST", "/api/social-reels", R"({"clip_id": )" + std::to_string(clip_id) + "}");
    reel = made["id"];
    path = "/api/social-reels/" + std::to_string(reel);
  }

  fs::path data() const { return current_config(*srv.state)->data_dir; }
  void install_whisper(const std::string& behaviour, const std::string& result = kHiDamnResult) {
    write_script(data() / "faster-whisper-xxl", whisper_script(behaviour, result));
  }
  // The log grows with each run until a test removes it. No log yet reads as an empty string, so a
  // count of its lines is then zero.
  std::string whisper_log() const {
    return fs::exists(data() / "whisper.log") ? read_file(data() / "whisper.log") : "";
  }
  // Throws if something already has that name, so call it at most once in a test unless the link
  // is removed first.
  void install_real_aligner() { fs::create_symlink(VANTOREL_ALIGN_BIN, data() / "vantorel-align"); }
  // The directory must exist before the copy, since copy_file makes no parents. It also throws if
  // the model is already there.
  void install_model() {
    fs::create_directories(data() / "_models");
    fs::copy_file(*model_, reels::alignment_model_path(data().string()));
  }

  // A NULL column gives a JSON null. Text that does not parse gives a discarded value instead of
  // an exception, because the last argument turns exceptions off.
  json stored_edits() {
    auto v = conn->query_value<std::string>("SELECT subtitle_edits_json FROM social_reels WHERE id = ?1", reel);
    if (!v || !*v) return nullptr;
    return json::parse(**v, nullptr, false);
  }
  // Gives a JSON null when there are no edits, when they are not an object or when they lack the
  // key, so a comparison fails in the test instead of throwing.
  json stored_words() {
    auto e = stored_edits();
    return e.is_object() && e.contains("aligned_words") ? e["aligned_words"] : json();
  }

  // Static because the suite-level functions are static, and pointers so that the directory is
  // removed in TearDownTestSuite and not at program exit.
  static TempDir* clips_;
  static fs::path* model_;
  std::int64_t clip_id = 0, reel = 0;
  std::string path;
};
TempDir* WordTiming::clips_ = nullptr;
fs::path* WordTiming::model_ = nullptr;

TEST_F(WordTiming, TheEngineWordsAreRefinedByTheAlignerAndOnlyTheWordsChange) {
  install_whisper(kGpuFailsFirst);
  install_real_aligner();
  install_model();
  // The old word must be replaced, while "note", a key with no part in the timing, must survive.
  // Speaker A is marked as the main one, which decides the speaker_id of the new words.
  const json edits = {
      {"speaker_configs", json::array({{{"id", "A"}, {"name", "Ann"}, {"color", "#FF0000"}, {"isMain", true}}})},
      {"aligned_words", json::array({{{"text", "old"}, {"start", 0}, {"end", 1}}})},
      {"note", "kept"}};
  // "heck" is not spoken in the clip, so it can be in the result only because the stored list was
  // kept.
  const std::string censor = R"([{"word":"heck","replacement":"h*ck","bleep":false}])";
  api_json(
      "PUT", path,
      json{{"subtitle_edits_json", edits.dump()}, {"censor_words_json", censor}, {"censor_enabled", false}}.dump());
  LogCapture logs;

  auto done = api_json("POST", path + "/auto-align");
  ASSERT_TRUE(done.is_object());
  // The words had no speaker: they take the main one, whose words the render draws.
  EXPECT_EQ(done["words"], json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":"A"},
                                           {"text":"damn","start":0.16,"end":0.26,"speaker_id":"A"}])"));
  const json with_main = json::parse(R"([{"text":"hi","start":0.02,"end":0.1,"speaker_id":"A"},
                                         {"text":"damn","start":0.16,"end":0.26,"speaker_id":"A"}])");
  EXPECT_EQ(stored_words(), with_main);
  // Starting from the edits as sent and replacing one key makes the comparison cover the whole
  // object, so a lost, added or changed key elsewhere fails too.
  json expected = edits;
  expected["aligned_words"] = with_main;
  EXPECT_EQ(stored_edits(), expected) << "speaker settings and other keys stay";
  EXPECT_EQ(done["censor_words_json"],
            R"([{"word":"heck","replacement":"h*ck","bleep":false},{"word":"damn","replacement":"dang","bleep":true}])")
      << "the user's list stays, the new word is added";
  EXPECT_EQ(done["censor_enabled"], false) << "the user's switch stays";
  EXPECT_TRUE(logs.contains("[auto-align] CTC refined 2 word timestamps")) << logs.dump();
  EXPECT_TRUE(logs.contains("[auto-align] GPU attempt failed, retrying on CPU..."));
  // This is the engine's end time, 1.25, and not the aligner's 0.26. It prints as 1.2 because 1.25
  // is exact in binary and the tie goes to the even digit.
  EXPECT_TRUE(logs.contains("[auto-align] got 2 aligned words, last word ends at 1.2s"));

  // The GPU run, then the CPU run with its own thresholds and environment.
  const auto log = whisper_log();
  const auto args = lines_starting(log, "ARGS ");
  const auto envs = lines_starting(log, "ENV ");
  const auto dirs = lines_starting(log, "DIR ");
  // Fatal checks, since the lines below index into these lists.
  ASSERT_EQ(args.size(), 2u) << log;
  ASSERT_EQ(dirs.size(), 2u);
  // A DIR line is the directory, a space and the mode, as in "/some/dir 700". Splitting at the
  // last space keeps a directory whose own name has spaces intact.
  const std::string scratch = dirs[0].substr(0, dirs[0].rfind(' '));
  EXPECT_EQ(dirs[0].substr(dirs[0].rfind(' ') + 1), "700") << "the scratch directory is private";
  EXPECT_NE(scratch, "/tmp");
  const std::string wav = scratch + "/_vantorel_align_" + std::to_string(reel) + ".wav";
  auto common = [&](const std::string& device, const char* vad, const char* min_ms, const char* no_speech) {
    return "--model base --device " + device +
           " --language en --output_format json --word_timestamps true --vad_filter true --vad_threshold " + vad +
           " --vad_min_speech_duration_ms " + min_ms + " --no_speech_threshold " + no_speech + " --output_dir " +
           scratch + "/out -- " + wav;
  };
  EXPECT_EQ(args[0], common("auto", "0.3", "250", "0.4"));
  // The CPU run listens with lower thresholds than the first: 0.15 against 0.3 for voice
  // detection, 100 ms against 250 ms for the shortest speech, and 0.3 against 0.4 for no speech.
  EXPECT_EQ(args[1], common("cpu", "0.15", "100", "0.3"));
  ASSERT_EQ(envs.size(), 2u);
  // The second field is CUDA_FORCE_PTX_JIT. It is 1 for the first run and not passed to the CPU
  // run, where the script prints "unset".
  EXPECT_EQ(envs[0], "glibc.rtld.execstack=2 1");
  EXPECT_EQ(envs[1], "glibc.rtld.execstack=2 unset");
  EXPECT_FALSE(fs::exists(scratch)) << "the scratch directory goes with the run";

  // The request's model and language; "ElevenLabs" is not the cloud backend.
  fs::remove(data() / "whisper.log");
  // The log was removed just before, so the two lines counted below come from this request alone.
  // The cloud test spells its backend in lower case, so the case of the name decides the path.
  auto again = api_json("POST", path + "/auto-align", R"({"backend":"ElevenLabs","model":"tiny","language":"de"})");
  EXPECT_EQ(again["words"].size(), 2u);
  const auto args2 = lines_starting(whisper_log(), "ARGS ");
  ASSERT_EQ(args2.size(), 2u);
  EXPECT_TRUE(args2[0].starts_with("--model tiny --device auto --language de ")) << args2[0];
  EXPECT_EQ(again["censor_words_json"], done["censor_words_json"]) << "a word already listed is not added twice";
}

TEST_F(WordTiming, TwoRunsOfOneReelAtOnceUseDirectoriesOfTheirOwn) {
  // Each recognition waits until the other has started too.
  install_whisper(R"SH(touch "$(dirname "$0")/started.$$"
n=0
while [ "$(ls "$(dirname "$0")" | grep -c '^started\.')" -lt 2 ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done)SH");
  install_real_aligner();
  install_model();
  // The async policy is needed: a deferred call would start only at get(), and the first
  // recognition would then wait for a second one that had not begun.
  auto first = std::async(std::launch::async, [&] { return api("POST", path + "/auto-align", "{}"); });
  auto second = std::async(std::launch::async, [&] { return api("POST", path + "/auto-align", "{}"); });
  // If the ASSERT leaves early, the futures' destructors still wait for their threads, so what the
  // lambdas capture by reference outlives the requests.
  for (auto* run : {&first, &second}) {
    auto r = run->get();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["words"].size(), 2u);
  }
  // Both runs store the same words, so it does not matter which finishes last. This reel has no
  // speaker settings, and its words carry no speaker_id key, unlike those of the test with a main
  // speaker.
  EXPECT_EQ(stored_words(), kAlignedWords);
  const auto dirs = lines_starting(whisper_log(), "DIR ");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_NE(dirs[0], dirs[1]) << "each run has its own scratch directory";
}

// Refinement is optional: whatever goes wrong with it, the request succeeds with the engine's
// times and the reason goes to the log. The model is installed up front, so it is the aligner that
// decides each case.
TEST_F(WordTiming, TheEngineWordsStayWhenTheAlignerCannotHelp) {
  install_whisper("");
  install_model();
  struct Case {
    const char* name;
    const char* aligner;  // a stand-in script; empty for none at all
    const char* logged;
  } cases[] = {
      {"exits 1", "echo 'error: inference failed: boom' >&2; exit 1",
       "[auto-align] CTC refinement skipped: vantorel-align failed: error: inference failed: boom"},
      {"prints one word too few", R"(echo '[{"text":"hi","start":0.5,"end":0.6}]')",
       "[auto-align] CTC refinement skipped: word count mismatch: whisper=2, ctc=1"},
      {"prints no JSON", "echo 'not json'", "[auto-align] CTC refinement skipped: failed to parse output: "},
      {"is missing", "", "[auto-align] CTC refinement skipped: vantorel-align binary not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's script. Removing a file that does not exist is no error, which
    // covers the first case.
    fs::remove(data() / "vantorel-align");
    if (*c.aligner) write_script(data() / "vantorel-align", c.aligner);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the check.
    LogCapture logs;
    auto done = api_json("POST", path + "/auto-align");
    EXPECT_EQ(stored_words(), kEngineWords);
    ASSERT_EQ(done["words"].size(), 2u);
    EXPECT_EQ(done["words"][1]["end"], 1.25);
    EXPECT_TRUE(logs.contains(c.logged)) << logs.dump();
  }
}

// The cases run in order and build on each other, because nothing undoes an `arrange`. The
// configured command stays in place and working after its own case, yet the later cases get the
// results of faster-whisper-xxl in the data directory, so that one is taken first. Moving a case
// can change what it tests.
TEST_F(WordTiming, RecognitionCommandAndItsFailures) {
  FakeHttpServer host;
  ScopedEnv model_host("VANTOREL_ENDPOINT_MODEL_HOST", host.url());
  const std::string mine = (data() / "my-faster-whisper").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    unsigned status;
    // Matched as a prefix, so a message that ends in a parser's or the system's own text is
    // checked up to that point. Empty for the case that succeeds.
    std::string error;
  } cases[] = {
      {"nothing installed", [] {}, 400,
       "faster-whisper-xxl not installed. Install it from Settings to use auto-align."},
      // A stored program outside the data directory is never taken.
      {"a stored command outside the data directory",
       [&] {
         ASSERT_TRUE(
             conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('whisper_cli_path', '/usr/bin/true')"));
         // The row is written straight to the database, so the server has to be told to read its
         // settings again.
         reload_settings(*srv.state);
       },
       400, "faster-whisper-xxl not installed. Install it from Settings to use auto-align."},
      {"a configured faster-whisper that does not exist",
       [&] {
         ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('whisper_cli_path', ?1)", mine));
         reload_settings(*srv.state);
       },
       400,
       "faster-whisper-xxl not found (configured cli '" + mine + "' is not faster-whisper). Install it from Settings."},
      {"a configured faster-whisper that exists", [&] { write_script(mine, whisper_script("", kHiDamnResult)); }, 200,
       ""},
      {"a failure without a GPU marker", [&] { install_whisper("echo 'boom: no space left' >&2; exit 3"); }, 500,
       "faster-whisper failed: boom: no space left\n"},
      {"the CPU retry fails too", [&] { install_whisper("echo 'GPU lost' >&2; exit 1"); }, 500,
       "faster-whisper failed on CPU too: GPU lost\n"},
      {"a result without segments", [&] { install_whisper("", R"({"text":"hello"})"); }, 400,
       "faster-whisper produced no words — the clip may have no speech"},
      {"a result that is not JSON", [&] { install_whisper("", "{oops"); }, 500, "failed to parse whisper JSON: "},
      {"no result file", [&] { install_whisper("exit 0"); }, 500, "failed to read whisper output: "},
  };
  auto before = stored_edits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = api("POST", path + "/auto-align", "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // The one success stores new words, and these become the state that the failures after it
      // must leave untouched.
      before = stored_edits();
    } else {
      auto body = json::parse(r.body);
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << r.body;
      EXPECT_EQ(stored_edits(), before) << "a failed run changes nothing";
    }
  }
  EXPECT_EQ(host.request_count(), 0u) << "no aligner, so no model download";

  // The clip and reel checks come first.
  install_whisper("");
  // A working command is installed again, so the errors below come from the checks on the clip and
  // the reel and not from recognition.
  ASSERT_TRUE(conn->execute("UPDATE clips SET clip_path = '/nowhere/c.mkv' WHERE id = ?1", clip_id));
  EXPECT_EQ(api("POST", path + "/auto-align").body,
            R"({"error":"clip file not found: /nowhere/c.mkv. Check clips_folder setting."})");
  ASSERT_TRUE(conn->execute("UPDATE clips SET clip_path = NULL WHERE id = ?1", clip_id));
  EXPECT_EQ(api("POST", path + "/auto-align").body, R"({"error":"clip has no extracted file"})");
  EXPECT_EQ(api("POST", "/api/social-reels/9999/auto-align").body,
            R"({"error":"database error: Query returned no rows"})");
  // A wrong type in the body is refused with 422, apart from the errors of the run itself.
  EXPECT_EQ(api("POST", path + "/auto-align", R"({"model": 3})").status, 422u);
  // Without this SQLite would refuse to let the reel point at clip 777, which does not exist.
  ASSERT_TRUE(conn->execute("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(conn->execute("UPDATE social_reels SET clip_id = 777 WHERE id = ?1", reel));
  EXPECT_EQ(api("POST", path + "/auto-align").body, R"({"error":"not found: clip 777 not found"})");
}

TEST_F(WordTiming, TheCloudPathStoresBoundedWordsWithSpeakers) {
  FakeHttpServer relay;
  // Covers the rules for word ends. "hi" claims 5.0 but is cut to 0.5, where "there" starts; the
  // spacing entry at 0.4 is dropped and does not count as the next word. "there" keeps its 0.9.
  // "damn" has no successor and is cut from 9.0 to 3.5, 1.5 s after its start.
  std::string answer = R"({"text":"hi there damn","words":[
      {"text":"hi","start":0.0,"end":5.0,"speaker_id":"S1"},{"text":" ","start":0.4,"end":0.5,"type":"spacing"},
      {"text":"there","start":0.5,"end":0.9,"speaker_id":"S2"},{"text":"damn","start":2.0,"end":9.0}]})";
  int status = 200;
  // The handler holds `status` and `answer` by reference, so assigning to them later changes what
  // the relay replies without a new route.
  relay.route("POST", "/api/transcribe", [&](const FakeRequest&) { return FakeResponse::json(status, answer); });

  // Without pairing nothing runs.
  EXPECT_EQ(api("POST", path + "/auto-align", R"({"backend":"elevenlabs"})").body,
            R"({"error":"Relay pairing required for ElevenLabs transcription. Set up relay in Settings."})");
  set_relay_override(*srv.state, RelayOverride{relay.url(), "CODE", "TOKEN", 443});

  auto done = api_json("POST", path + "/auto-align", R"({"backend":"elevenlabs","language":"fr"})");
  EXPECT_EQ(done["words"], json::parse(R"([{"text":"hi","start":0.0,"end":0.5,"speaker_id":"S1"},
                                           {"text":"there","start":0.5,"end":0.9,"speaker_id":"S2"},
                                           {"text":"damn","start":2.0,"end":3.5,"speaker_id":null}])"));
  // The word without a speaker differs between the two places: null in the reply, an empty string
  // in the stored edits.
  EXPECT_EQ(stored_words(), json::parse(R"([{"text":"hi","start":0.0,"end":0.5,"speaker_id":"S1"},
                                            {"text":"there","start":0.5,"end":0.9,"speaker_id":"S2"},
                                            {"text":"damn","start":2.0,"end":3.5,"speaker_id":""}])"));
  EXPECT_EQ(done["censor_words_json"], R"([{"word":"damn","replacement":"dang","bleep":true}])");
  auto sent = relay.requests_to("/api/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  // The boundary between the parts is in the content-type header, so the body cannot be split
  // without it.
  auto form = parse_multipart(sent[0].header("content-type").value_or(""), sent[0].body);
  std::map<std::string, std::string> fields;
  for (const auto& p : form) fields[p.name] = p.data;
  // "OggS" is the capture pattern that opens an Ogg page.
  EXPECT_TRUE(fields["audio"].starts_with("OggS")) << "Ogg/Opus audio";
  // The request's language wins over the "en" set in SetUp.
  EXPECT_EQ(fields["language"], "fr");
  EXPECT_EQ(fields["duration_seconds"], "2.00");
  EXPECT_EQ(fields["cloud_diarize"], "true");
  EXPECT_EQ(fields["cloud_audio_events"], "false");

  // Pairs the relay's reply with the server's: a 503 stays a 503 with a message of its own, a 500
  // carries the relay's status and body along, and a good reply whose only word is blank becomes a
  // 400.
  struct Case {
    int status;
    std::string answer;
    unsigned http;
    std::string error;
  } failures[] = {
      {503, "busy", 503, "service unavailable: ElevenLabs is temporarily unavailable. Try again later or use Local."},
      {500, "broken", 500, "ElevenLabs transcribe error: relay transcribe error 500: broken"},
      {200, R"({"words":[{"text":"  ","start":1,"end":2}]})", 400,
       "ElevenLabs produced no words — the clip may have no speech"},
  };
  for (const auto& f : failures) {
    status = f.status;
    answer = f.answer;
    auto r = api("POST", path + "/auto-align", R"({"backend":"elevenlabs"})");
    EXPECT_EQ(r.status, f.http) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], f.error);
  }
  // Index 2 is "damn", with the shortened end stored by the successful run above.
  EXPECT_EQ(stored_words()[2]["end"], 3.5) << "failed runs leave the words";
}

// ---------------------------------------------------------------------------
// The refinement on its own

struct Refinement : ::testing::Test {
  // The short default is there for the timeout test. Tests that load a real model pass 30s so that
  // a slow machine does not run into the limit.
  reels::AlignerSetup setup(std::chrono::milliseconds limit = 2s) const {
    reels::AlignerSetup s;
    s.data_dir = dir.path().string();
    s.limit = limit;
    return s;
  }
  // An empty result means there was no refinement and the caller keeps the words it had. The audio
  // path is passed whether or not the file exists; only the test that runs the real aligner here
  // writes it.
  std::optional<ojson> refine(const reels::AlignerSetup& s, const ojson& words) {
    return run_coro(reels::refine_with_aligner(s, (dir / "a.wav").string(), words, "en"));
  }
  TempDir dir;
};

TEST_F(Refinement, AnAlignerPastItsLimitIsKilledAndTheWordsStay) {
  fs::create_directories(dir / "_models");
  write_file(reels::alignment_model_path(dir.path().string()), "any file under the model name counts");
  // `exec` turns the shell into the sleep, so the process id written to the file is that of the
  // process which has to be killed. Without it the sleep would be a child with another id.
  write_script(dir / "vantorel-align", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 70\n");
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto out = refine(setup(), ojson::parse(R"([{"text":"hi","start":0,"end":1}])"));
  EXPECT_FALSE(out);
  // The bound lies well above the 2 s limit, to allow for a loaded machine, and well below the 70
  // s sleep, so waiting for the script to finish fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(logs.contains("[auto-align] CTC refinement skipped: CTC alignment timed out (2s)")) << logs.dump();
  const int pid = std::stoi(read_file(dir / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing, so ESRCH shows that it was reaped as well.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "killed and reaped, not left running";
}

TEST_F(Refinement, AWordListTooLongForOneArgumentIsNotSent) {
  fs::create_directories(dir / "_models");
  write_file(reels::alignment_model_path(dir.path().string()), "");
  // The marker file shows whether the aligner was started at all, which an empty result alone
  // would not tell.
  write_script(dir / "vantorel-align", "touch \"$(dirname \"$0\")/ran\"; echo '[]'\n");
  ojson many = ojson::array();
  // Measures the serialised list and stops as soon as it reaches the limit, so the list is at most
  // one word past it.
  while (many.dump().size() < reels::kMaxArgumentBytes)
    many.push_back(ojson{{"text", "supercalifragilistic"}, {"start", 1.25}, {"end", 2.5}});
  LogCapture logs;
  EXPECT_FALSE(refine(setup(), many));
  EXPECT_TRUE(logs.contains("[auto-align] CTC refinement skipped: word list too long for one argument")) << logs.dump();
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The failing answers come first and must each leave no model behind, so that the next case
// downloads again. The good model comes last and stays for the checks after the loop.
TEST_F(Refinement, TheModelIsKeptOnlyWhenWholeAndLoadable) {
  fs::create_symlink(VANTOREL_ALIGN_BIN, dir / "vantorel-align");
  const std::string model = read_file(generated_model("ctc32"));
  FakeHttpServer host;
  ScopedEnv env("VANTOREL_ENDPOINT_MODEL_HOST", host.url());
  struct Case {
    const char* name;
    FakeResponse answer;
    bool installed;
    const char* logged;
  } cases[] = {
      {"not found", FakeResponse::text(404, "no such file"), false,
       "[auto-align] CTC model download failed: download HTTP 404 Not Found, skipping refinement"},
      {"a web page", FakeResponse::html(200, "<html><body>Please log in</body></html>"), false,
       "[auto-align] CTC model download failed: downloaded file is not a usable model"},
      {"a truncated model", FakeResponse{200, model.substr(0, model.size() / 2), {}, 0ms, false}, false,
       "[auto-align] CTC model download failed: downloaded file is not a usable model"},
      {"the model", FakeResponse{200, model, {}, 0ms, false}, true, "[auto-align] downloading CTC alignment model"},
  };
  asio::thread_pool pool(2);
  const fs::path target = reels::alignment_model_path(dir.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is set anew in each round, so the download meets this case's answer.
    host.route("GET", reels::kAlignmentModelSource, [&](const FakeRequest&) { return c.answer; });
    LogCapture logs;
    run_coro(reels::ensure_alignment_model(pool, setup(30s)));
    EXPECT_EQ(fs::exists(target), c.installed);
    EXPECT_TRUE(logs.contains(c.logged)) << logs.dump();
    // The partial file has the model's path with the extension changed to "part". The copy is
    // needed because replace_extension changes the path it is called on.
    EXPECT_FALSE(fs::exists(fs::path(target).replace_extension("part"))) << "no partial file is left";
  }
  EXPECT_EQ(read_file(target), model);
  // Installed once; the refinement runs on it.
  const auto asked = host.request_count();
  run_coro(reels::ensure_alignment_model(pool, setup(30s)));
  EXPECT_EQ(host.request_count(), asked);
  // 20 frames are 0.4 s of sound: the 14 listed ones and 6 silent ones.
  write_frames_wav(dir / "a.wav", kHiDamnFrames, 20);
  // The times passed in reach 2 s, far past the end of the sound, so the expected result can come
  // only from the alignment and not from these values.
  auto out = refine(setup(30s), ojson::parse(R"([{"text":"hi","start":0,"end":1},{"text":"damn","start":1,"end":2}])"));
  ASSERT_TRUE(out);
  // The result keeps its keys in order, while the expected value is plain json. Converting makes
  // the types equal and leaves key order out of the comparison.
  EXPECT_EQ(json(*out), kAlignedWords);
  pool.join();
}

}  // namespace
}  // namespace vantorel::test
