// One chunk through the real ffmpeg (loudness gate, levels, Opus encoding)
// and fake engine commands or a fake relay; and the readers of the outside
// programs' output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <fstream>

#include "audio/chunk_transcription.hpp"
#include "audio/chunk_wav.hpp"
#include "audio/engine_output.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tls.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Follows one chunk from samples to transcript. The first tests give literal program output to the
// readers that parse it; the later ones write a tone with Chunk, drive transcribe_chunk to its end
// through Runner, and then compare the outcome with what the fake engine or relay recorded.
// Outcomes come in three shapes that must not be mixed up: an error with a message, a success
// holding nothing (no transcript), and a success holding text and levels. The engine answers from
// a script, so the number and order of its recorded calls show which path was taken. The last test
// runs the start-up probe against real shell scripts.
TEST(EngineOutput, MeanVolumeAndAstatsReaders) {
  EXPECT_EQ(parse_mean_volume("[Parsed_volumedetect_0 @ 0x1] n_samples: 32000\r\n"
                              "[Parsed_volumedetect_0 @ 0x1] mean_volume: -23.5 dB\r\n"
                              "[Parsed_volumedetect_0 @ 0x1] mean_volume: -80.0 dB\n"),
            -23.5f)
      << "the first line counts";
  EXPECT_EQ(parse_mean_volume("mean_volume: junk dB\nmean_volume: -80.0 dB\n"), std::nullopt)
      << "a first value that does not parse lets the chunk through";
  // Padding before the number and a doubled unit do no harm: the reading stops after -55.
  EXPECT_EQ(parse_mean_volume("mean_volume:   -55 dB dB\n"), -55.0f);
  EXPECT_EQ(parse_mean_volume("nothing here"), std::nullopt);

  // Each line serves one check below: the first of two peak lines wins (-6.0206, not -1.0), text
  // after a number is ignored ("-9.03 extra" reads as -9.03), and "-inf" is a value, not a parse
  // failure.
  const std::string astats =
      "[Parsed_astats_0 @ 0x2] Channel: 1\n"
      "[Parsed_astats_0 @ 0x2] Peak level dB: -6.020600\n"
      "[Parsed_astats_0 @ 0x2] RMS level dB: -9.03 extra\n"
      "[Parsed_astats_0 @ 0x2] Peak level dB: -1.0\n"
      "[Parsed_astats_0 @ 0x2] Flat factor: -inf\n";
  EXPECT_FLOAT_EQ(parse_astats_value(astats, "Peak level dB").value(), -6.0206f);
  EXPECT_FLOAT_EQ(parse_astats_value(astats, "RMS level dB").value(), -9.03f);
  EXPECT_EQ(parse_astats_value(astats, "Crest factor"), std::nullopt);
  EXPECT_TRUE(std::isinf(parse_astats_value(astats, "Flat factor").value()));
  EXPECT_EQ(parse_astats_value("RMS level dB:: \n", "RMS level dB"), std::nullopt) << "later lines are not tried";
}

TEST(EngineOutput, ProgressLines) {
  // Lines wrongly skipped would lose speech, so "Processing" counts only at the start of a line,
  // after blanks: "The Processing was slow" is kept. The "audio seconds/s" mark is also found
  // after other text.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"  Processing audio with duration 00:12", true},
      {"Starting to process: x", true},
      {"Starting sequential", true},
      {"Operation finished in 2s", true},
      {"speed 14.2 audio seconds/s", true},
      {"Hello there.", false},
      {"The Processing was slow", false},
  };
  for (const auto& [line, skip] : cases) EXPECT_EQ(skip_progress_line(line), skip) << line;
}

TEST(EngineOutput, FasterWhisperJson) {
  // The reader drops the odd parts and keeps the rest. Of the five words, the one with empty text
  // and the bare string "junk" go, which leaves " Hello", "x" and "three"; the segment that is a
  // plain string goes too. The segment texts are joined as they stand and trimmed once at the end,
  // so " Hello" and " world. " give "Hello world.".
  auto r = parse_faster_whisper_json(nlohmann::json::parse(R"({"segments":[
      {"text":" Hello","words":[{"word":" Hello","start":0.5,"end":0.9},{"word":"","start":1},{"word":"x"},
                                {"word":"three","start":3,"end":4},"junk"]},
      "skipped",
      {"text":" world. "},
      {"text":"   "}]})"));
  EXPECT_EQ(r.text, "Hello world.");
  ASSERT_EQ(r.words.size(), 3u);
  EXPECT_EQ(r.words[0].text, " Hello");
  EXPECT_EQ(r.words[0].start, 0.5);
  EXPECT_EQ(r.words[1].start, 0.0) << "a word without start";
  EXPECT_EQ(r.words[2].start, 3.0) << "integer times";
  EXPECT_FALSE(r.words[0].speaker_id);
  // JSON of the wrong shape, an object where the list should be or a list at the top, gives an
  // empty result instead of an exception.
  EXPECT_EQ(parse_faster_whisper_json(nlohmann::json::parse(R"({"segments":{}})")).text, "");
  EXPECT_EQ(parse_faster_whisper_json(nlohmann::json::parse(R"([1])")).words.size(), 0u);
}

TEST(EngineOutput, LibraryPath) {
  // Empty parts must leave no stray colon, because the dynamic loader reads an empty entry as the
  // current directory. The given directories come before the inherited value, so they are searched
  // first.
  EXPECT_EQ(engine_library_path({}, ""), "");
  EXPECT_EQ(engine_library_path({"/usr/lib/x86_64-linux-gnu"}, "/opt/x"), "/usr/lib/x86_64-linux-gnu:/opt/x");
  EXPECT_EQ(engine_library_path({}, "/opt/x"), "/opt/x");
  EXPECT_EQ(engine_library_path({"/a", "/b"}, ""), "/a:/b");
}

// A chunk file of `seconds` of a 440 Hz tone at `amplitude` (0: silence).
struct Chunk {
  // The paths handed out by inputs() lie in here, so a Chunk has to outlive the runs that use
  // them.
  test::TempDir dir;
  std::string wav;
  explicit Chunk(float amplitude, double seconds = 2.0) {
    wav = (dir / "_whisper_chunk.wav").string();
    // Two seconds at 16000 Hz are 32000 samples, which hold exactly 880 periods of 440 Hz. With
    // whole periods the RMS level is the amplitude divided by the square root of two, the value
    // the level checks rely on.
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    auto st = write_chunk_wav(wav, s, 16000);
    // gtest's ASSERT macros return from the function and so cannot be used in a constructor; the
    // exception fails the test instead.
    if (!st) throw std::runtime_error(st.error().message);
    fs::create_directories(dir / "stt");
  }
  // Gives a full set of inputs that a test then adjusts. The duration stays at 2 whatever length
  // the constructor was given, so a chunk of another length needs it set by hand. The data
  // directory is only named, not created, as the fake engine needs no model file.
  ChunkInputs inputs(const std::string& backend, const std::string& engine) const {
    ChunkInputs in;
    in.wav_path = wav;
    in.engine_path = engine;
    in.model = "small.en";
    in.backend = backend;
    in.language = "en";
    in.compute_device = "cuda";
    in.data_dir = (dir / "data").string();
    in.duration_seconds = 2;
    in.stt_dir = (dir / "stt").string();
    return in;
  }
};

struct Runner {
  asio::io_context io;
  asio::thread_pool pool{2};
  // Joining lets work already handed to the pool finish; the pool's own destructor would stop it
  // and drop what is still queued.
  ~Runner() { pool.join(); }
  // Turns the coroutine into a plain call: it runs on io until the outcome is there. The 60 s
  // limit is for a run that gets stuck and lies far above the times the tests set themselves.
  ChunkOutcome run(ChunkInputs in, EngineTools tools = {}) {
    return test::run_with_limit(io, transcribe_chunk(pool, std::move(in), tools), 60s);
  }
};

TEST(ChunkFile, FloatWavLayoutPrivateAndNeverThroughALink) {
  test::TempDir dir;
  const std::string path = (dir / "c.wav").string();
  const std::vector<float> samples{0.5f, -0.25f, 1.0f};
  ASSERT_TRUE(write_chunk_wav(path, samples, 16000));
  const std::string bytes = test::read_file(path);
  // A header of 44 bytes, then three samples of 4 bytes each.
  ASSERT_EQ(bytes.size(), 44u + 12u);
  // The offsets point into a character buffer, so the numbers are copied out rather than read
  // through a cast pointer. WAV stores them little-endian, so this reading needs a little-endian
  // host.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 48 for a file of 56.
  EXPECT_EQ(u32(4), 36u + 12u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  // Format 3 is IEEE float. One channel of 32 bits makes 4 bytes a frame, and 16000 frames a
  // second make the 64000 bytes a second checked below.
  EXPECT_EQ(u16(20), 3u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 32u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 12u);
  float f[3];
  std::memcpy(f, bytes.data() + 44, 12);
  EXPECT_EQ(std::vector<float>(f, f + 3), samples);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds recorded speech, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A planted link is refused, and its target is left alone.
  const std::string victim = (dir / "victim").string();
  test::write_file(victim, "precious");
  const std::string link = (dir / "link.wav").string();
  fs::create_symlink(victim, link);
  EXPECT_FALSE(write_chunk_wav(link, samples, 16000));
  EXPECT_EQ(test::read_file(victim), "precious");
}

TEST(TranscribeChunk, QuietChunkRunsNoEngine) {
  Chunk chunk(0.0f);
  test::FakeEngine engine;
  // This answer is a trap: had the gate let a chunk through, the run would show up in
  // engine.calls() below.
  engine.script({{0, "should not be asked", "", std::nullopt, 0}});
  Runner r;
  for (const char* backend : {"local", "local-whisper-cpp", "elevenlabs"}) {
    auto out = r.run(chunk.inputs(backend, engine.program().string()));
    ASSERT_TRUE(out) << out.error().message;
    // Silence is no error: the result succeeds and holds nothing, for the cloud backend as well as
    // for the local ones.
    EXPECT_FALSE(*out) << backend;
  }
  EXPECT_TRUE(engine.calls().empty());

  // A threshold below the chunk's level lets it through.
  auto in = chunk.inputs("local-whisper-cpp", engine.program().string());
  // ffmpeg's volumedetect reports even digital silence as a finite level, about -91 dB, so a
  // threshold of -200 lies below it.
  in.silence_threshold = -200.0f;
  auto out = r.run(in);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(engine.calls().size(), 1u);
}

TEST(TranscribeChunk, WhisperCppModelFileArgumentsAndErrors) {
  Chunk chunk(0.5f);
  test::FakeEngine engine;
  engine.script({{0, "\n\n  Hello from whisper.  \n\n", "", std::nullopt, 0}});
  Runner r;
  auto out = r.run(chunk.inputs("local-whisper-cpp", engine.program().string()));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->text, "Hello from whisper.");
  // The whisper.cpp path yields plain text only, so there are no word times to pass on.
  EXPECT_FALSE((*out)->details);
  // Real levels of a 0.5 sine: RMS about -9 dB, peak about -6 dB, crest about 1.41.
  EXPECT_NEAR((*out)->rms_db, -9.03f, 0.5f);
  EXPECT_NEAR((*out)->peak_db, -6.02f, 0.5f);
  // The crest factor is a plain ratio of peak to RMS, not decibels: 0.5 / 0.354 is 1.414. The two
  // levels above are the same numbers in dB, 20*log10(0.354) = -9.03 and 20*log10(0.5) = -6.02.
  EXPECT_NEAR((*out)->crest_factor, 1.414f, 0.05f);
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The short name "small.en" becomes ggml-small.en.bin in the data directory, and the chunk file
  // comes last.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-m", (chunk.dir / "data" / "ggml-small.en.bin").string(), "-l",
                                                     "en", "--no-timestamps", "-np", chunk.wav}));

  // A model given as a path, with either kind of slash, reaches the engine unchanged instead of
  // being built into a ggml file name.
  for (const std::string model : {"/opt/models/my.bin", "C:\\models\\x.bin"}) {
    auto in = chunk.inputs("local-whisper-cpp", engine.program().string());
    in.model = model;
    ASSERT_TRUE(r.run(in));
    EXPECT_EQ(engine.calls().back().args[1], model);
  }

  engine.script({{2, "", "  model missing \n", std::nullopt, 0}});
  auto failed = r.run(chunk.inputs("local-whisper-cpp", engine.program().string()));
  ASSERT_FALSE(failed);
  // The message is compared whole: the engine's error text is trimmed, and the model path that was
  // really used is added, not the short name from the settings.
  EXPECT_EQ(failed.error().message, "whisper.cpp failed (exit exit status: 2): model missing (model: " +
                                        (chunk.dir / "data" / "ggml-small.en.bin").string() + ")");

  // An engine that cannot be started is an error naming the program, not an empty outcome that
  // would look like silence.
  auto missing = r.run(chunk.inputs("local-whisper-cpp", (chunk.dir / "no-such-engine").string()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-such-engine"), std::string::npos);
}

// The result file a faster-whisper run leaves behind. Only the first of its two segments lists
// words, so the text has both parts while the details hold a single word.
const char* kJson =
    R"({"segments":[{"text":" Hello","words":[{"word":" Hello","start":0.5,"end":0.9}]},{"text":" world."}]})";

TEST(TranscribeChunk, FasterWhisperCommandEnvironmentAndJsonResult) {
  Chunk chunk(0.5f);
  test::FakeEngine engine;
  engine.script({{0, "Processing audio\n", "some warning\n", std::string(kJson), 0}});
  Runner r;
  test::LogCapture log;
  EngineTools tools;
  const std::string present = (chunk.dir / "stt").string();
  // Only directories that exist may reach the engine: "absent" is left out, and the present one
  // goes ahead of the inherited /opt/x.
  tools.cuda_library_dirs = {(chunk.dir / "absent").string(), present};
  test::ScopedEnv inherited("LD_LIBRARY_PATH", "/opt/x");
  auto in = chunk.inputs("local", engine.program().string());
  auto out = r.run(in, tools);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->text, "Hello world.");
  ASSERT_TRUE((*out)->details);
  ASSERT_EQ((*out)->details->words.size(), 1u);
  EXPECT_EQ((*out)->details->words[0].text, " Hello");
  EXPECT_FALSE((*out)->used_cpu_fallback);
  EXPECT_FALSE((*out)->used_float16);
  // Error output of a run that succeeds does not fail the chunk; it goes to the log.
  EXPECT_TRUE(log.contains("[transcriber] faster-whisper stderr: some warning"));
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The "--" ends the options, so the chunk's path cannot be read as one of them.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--model", "small.en", "--device", "cuda", "--language", "en",
                                                     "--output_format", "json", "--word_timestamps", "true",
                                                     "--output_dir", in.stt_dir, "--", chunk.wav}));
  // The loader reads these settings when a program starts, so they have to be in the child's
  // environment from the beginning.
  EXPECT_EQ(calls[0].env["GLIBC_TUNABLES"], "glibc.rtld.execstack=2");
  EXPECT_EQ(calls[0].env["CUDA_FORCE_PTX_JIT"], "1");
  EXPECT_EQ(calls[0].env["LD_LIBRARY_PATH"], present + ":/opt/x");

  // A backend name of another spelling runs faster-whisper too.
  for (const char* other : {"ElevenLabs", "local-whisper", "deepgram"}) {
    // Backend names are compared exactly: "ElevenLabs" with capitals does not reach the cloud. The
    // --output_format flag tells the two commands apart, since the whisper.cpp one has none. The
    // single scripted run answers these later calls too.
    auto o = r.run(chunk.inputs(other, engine.program().string()));
    ASSERT_TRUE(o && *o) << other;
    EXPECT_EQ(test::FakeEngine::flag_value(engine.calls().back(), "--output_format").value_or(""), "json");
  }
}

TEST(TranscribeChunk, FasterWhisperGpuFallbacks) {
  using Runs = std::vector<test::EngineRun>;
  const test::EngineRun ok{0, "", "", std::string(kJson), 0};
  // The cuBLAS text in the error output is what sets off the float16 attempt. The run named other
  // lacks it, and it fills both output streams so that the order in which they are joined can be
  // checked.
  const test::EngineRun cublas{1, "", "CUBLAS_STATUS_NOT_SUPPORTED: int8", std::nullopt, 0};
  const test::EngineRun other{1, "partial", "CUDA out of memory", std::nullopt, 0};
  struct Case {
    const char* name;
    std::string device;
    bool force_cpu, use_float16;
    // One scripted answer for each attempt expected below.
    Runs runs;
    // Per run: device and compute type ("" none).
    std::vector<std::pair<std::string, std::string>> expect_runs;
    // When ok is false there is no segment, and the two flags after it are not checked.
    bool ok, float16, cpu_fallback;
  };
  // The order of attempts is the configured device, the same device with float16, then the CPU.
  // The first step needs the cuBLAS text, the second does not: other as the first answer ends the
  // chunk at once, while other as the answer to the float16 attempt leads on to the CPU.
  const Case cases[] = {
      {"gpu works", "cuda", false, false, {ok}, {{"cuda", ""}}, true, false, false},
      {"remembered float16", "cuda", false, true, {ok}, {{"cuda", "float16"}}, true, true, false},
      {"cpu forced wins over float16", "cuda", true, true, {ok}, {{"cpu", ""}}, true, false, false},
      {"cuBLAS then float16 works",
       "cuda",
       false,
       false,
       {cublas, ok},
       {{"cuda", ""}, {"cuda", "float16"}},
       true,
       true,
       false},
      {"float16 fails too, then the CPU",
       "auto",
       false,
       false,
       {cublas, other, ok},
       {{"auto", ""}, {"auto", "float16"}, {"cpu", ""}},
       true,
       false,
       true},
      {"all three fail",
       "cuda",
       false,
       false,
       {cublas, other, other},
       {{"cuda", ""}, {"cuda", "float16"}, {"cpu", ""}},
       false,
       false,
       false},
      {"another GPU failure is not retried", "cuda", false, false, {other}, {{"cuda", ""}}, false, false, false},
      {"the CPU is not retried", "cpu", false, false, {cublas}, {{"cpu", ""}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chunk, engine and runner for each case, so the recorded calls start from none.
    Chunk chunk(0.5f);
    test::FakeEngine engine;
    engine.script(c.runs);
    Runner r;
    auto in = chunk.inputs("local", engine.program().string());
    in.compute_device = c.device;
    in.force_cpu = c.force_cpu;
    in.use_float16 = c.use_float16;
    auto out = r.run(in);
    auto calls = engine.calls();
    // The loop below indexes the expected runs by call, so unequal counts have to end the test
    // here.
    ASSERT_EQ(calls.size(), c.expect_runs.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(test::FakeEngine::flag_value(calls[i], "--device").value_or(""), c.expect_runs[i].first) << i;
      EXPECT_EQ(test::FakeEngine::flag_value(calls[i], "--compute_type").value_or(""), c.expect_runs[i].second) << i;
    }
    ASSERT_EQ(static_cast<bool>(out), c.ok) << (out ? "" : out.error().message);
    if (c.ok) {
      ASSERT_TRUE(*out);
      EXPECT_EQ((*out)->used_float16, c.float16);
      EXPECT_EQ((*out)->used_cpu_fallback, c.cpu_fallback);
    } else if (calls.size() == 1 && c.device == "cpu") {
      // Error output and standard output are joined by a space, so an empty standard output leaves
      // a blank at the end. In the other failing cases the last run is the one reported, which
      // gives "CUDA out of memory" and then "partial".
      EXPECT_EQ(out.error().message, "local STT failed (exit exit status: 1): CUBLAS_STATUS_NOT_SUPPORTED: int8 ");
    } else {
      EXPECT_EQ(out.error().message, "local STT failed (exit exit status: 1): CUDA out of memory partial");
    }
  }
}

TEST(TranscribeChunk, FasterWhisperWithoutUsableJson) {
  Chunk chunk(0.5f);
  test::FakeEngine engine;
  Runner r;
  test::LogCapture log;
  // No JSON file: standard output without its progress lines.
  engine.script({{0, "Starting to process x\nProcessing audio\n  first line \n\nsecond  line\n12 audio seconds/s\n", "",
                  std::nullopt, 0}});
  auto out = r.run(chunk.inputs("local", engine.program().string()));
  ASSERT_TRUE(out && *out);
  // The two opening lines, the blank one and the speed line are dropped. The other two are joined
  // untrimmed with a space and only the whole is trimmed, hence the two blanks after "line".
  EXPECT_EQ((*out)->text, "first line  second  line");
  EXPECT_FALSE((*out)->details);

  // A JSON file that is no JSON: its whole text.
  engine.script({{0, "ignored", "", std::string("  just words {  "), 0}});
  out = r.run(chunk.inputs("local", engine.program().string()));
  ASSERT_TRUE(out && *out);
  // Once a result file exists it counts even if it cannot be parsed; the "ignored" on standard
  // output is not used. Blanks inside the text stay.
  EXPECT_EQ((*out)->text, "just words {");
  EXPECT_TRUE(log.contains("[transcriber] failed to parse JSON output: "));

  // Blank segments: no transcript.
  engine.script({{0, "", "", std::string(R"({"segments":[{"text":"  "},{"text":""}]})"), 0}});
  out = r.run(chunk.inputs("local", engine.program().string()));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);

  // The result of an earlier chunk never stands in for a missing one.
  engine.script({{0, "", "", std::string(kJson), 0}, {0, "fresh", "", std::nullopt, 0}});
  out = r.run(chunk.inputs("local", engine.program().string()));
  ASSERT_TRUE(out && *out);
  // This run writes no result file but shares the directory and the chunk name with the run
  // before. Were the old file still there, "Hello world." would come back instead of "fresh".
  out = r.run(chunk.inputs("local", engine.program().string()));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->text, "fresh");
}

TEST(TranscribeChunk, HungEngineIsKilledAtTheTimeLimit) {
  Chunk chunk(0.5f);
  test::FakeEngine engine;
  engine.script({{0, "late", "", std::nullopt, 30}});
  Runner r;
  test::LogCapture log;
  EngineTools tools;
  tools.time_limit = 1500ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = r.run(chunk.inputs("local-whisper-cpp", engine.program().string()), tools);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("timed out after 1.5s"), std::string::npos) << out.error().message;
  // The bound stays under the engine's 30 s yet leaves a slow machine plenty of room above the 1.5
  // s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s) << "the engine did not run its 30 s";
  EXPECT_TRUE(log.contains("timed out after 1.5s, killed"));
}

TEST(TranscribeChunk, CloudBranchSendsOpusAndPassesDetails) {
  test::FakeHttpServer relay;
  std::string reply = R"j({"text":"clap clap","words":[
      {"type":"word","text":"clap","start":0.1,"end":0.3,"speaker_id":"spk_0"},
      {"type":"audio_event","text":"(applause)","start":0.4,"end":1.6}],
      "entities":[{"text":"Anna","entity_type":"name","start_char":0,"end_char":4}],
      "additional_formats":[{"content":"WEBVTT"}]})j";
  // The relay's handler refers to status and reply, so changing them below changes what the next
  // request gets.
  int status = 200;
  relay.route("POST", "/api/transcribe",
              [&](const test::FakeRequest&) { return test::FakeResponse::json(status, reply); });
  Chunk chunk(0.5f);
  Runner r;
  test::LogCapture log;
  // No engine path is given: the cloud branch has to manage without one.
  auto in = chunk.inputs("elevenlabs", "");
  in.relay_url = relay.url();
  in.relay_code = "code";
  in.relay_token = "token";
  in.duration_seconds = 12;
  auto out = r.run(in);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->text, "clap clap");
  ASSERT_TRUE((*out)->details);
  EXPECT_EQ((*out)->details->audio_events.size(), 1u);
  EXPECT_EQ((*out)->details->speakers, (std::vector<std::string>{"spk_0"}));
  EXPECT_EQ((*out)->details->subtitle_content.value_or(""), "WEBVTT");
  EXPECT_TRUE(log.contains("[cloud-stt] audio event: (applause) at 0.4s-1.6s"));
  EXPECT_TRUE(log.contains("[cloud-stt] entity detected: name (Anna)"));
  auto reqs = relay.requests_to("/api/transcribe");
  ASSERT_EQ(reqs.size(), 1u);
  auto form = test::parse_multipart(reqs[0].header("content-type").value_or(""), reqs[0].body);
  ASSERT_FALSE(form.empty());
  EXPECT_EQ(form[0].name, "audio");
  // "OggS" opens an Ogg page and "OpusHead" is the first packet of an Opus stream, so sending the
  // WAV file as it is would fail both checks.
  EXPECT_EQ(form[0].data.substr(0, 4), "OggS") << "the chunk goes as Ogg";
  EXPECT_NE(form[0].data.find("OpusHead"), std::string::npos);

  // A 503 is taken as trouble behind the relay: the chunk is given up quietly, as a success
  // without a transcript. The 500 below is an error and carries the relay's answer in its message.
  status = 503;
  out = r.run(in);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_TRUE(log.contains("[transcriber] ElevenLabs upstream error — skipping chunk"));

  status = 500;
  reply = "broken";
  out = r.run(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "relay transcribe error 500: broken");
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// The engine's start-up probe has a limit of its own (10 s unless told) that
// holds whatever the engine does with its output: one that hangs on --help
// is killed and reaped, one that talks a lot still passes.
TEST(EngineProbe, AHungEngineIsKilledAtTheProbeLimitAndAChattyOnePasses) {
  test::TempDir dir;
  EXPECT_EQ(EngineTools{}.probe_limit, 10s);
  const auto pid_file = dir / "pid";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // In the first script exec keeps the shell's process number, so the file names the sleeping
  // process itself. In the second a background child also holds the output, so waiting for its end
  // could last 600 s even with the shell gone. The third writes far more than a pipe holds, 64 KiB
  // by default on Linux, and would block if nobody read it.
  const Case cases[] = {
      {"hangs with its output on the null device", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n", false},
      {"hangs holding its output open", "echo $$ > '" + pid_file.string() + "'\nsleep 600 &\nwait\n", false},
      {"writes a megabyte of help", "head -c 1048576 /dev/zero | tr '\\0' x\nexit 0\n", true},
      {"fails", "exit 3\n", false},
  };
  for (const auto& c : cases) {
    // The last two cases write no pid file; one left over from a case before them would be checked
    // again.
    std::filesystem::remove(pid_file);
    const auto engine = dir / "engine";
    test::write_file(engine, "#!/bin/sh\n" + c.body);
    ::chmod(engine.c_str(), 0755);
    EngineTools tools;
    // Short, so that the two hanging cases end quickly; the 10 s bound below is far above it.
    tools.probe_limit = 500ms;
    asio::io_context io;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = test::run_with_limit(io, probe_engine(engine.string(), tools), 30s);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.name;
    if (std::filesystem::exists(pid_file)) {
      const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
      // Signal 0 sends nothing and only asks whether the process exists. A killed process that
      // nobody has waited for still exists, so -1 shows that it was reaped as well.
      EXPECT_EQ(::kill(pid, 0), -1) << c.name << ": the engine still runs";
    }
  }
}

}  // namespace
}  // namespace vantorel
