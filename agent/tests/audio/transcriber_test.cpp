// The transcriber's own rules (overlap, engine choice, rows, cloud events)
// and the whole task on a real database with a stand-in microphone, the real
// ffmpeg and a fake engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "audio/overlap.hpp"
#include "audio/transcriber.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/sqlite.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "infra/crypto.hpp"
#include "infra/process.hpp"
#include "live/transcription_writer.hpp"
#include "model/json.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Checks the transcriber's rules as plain calls first, then the whole task inside a test state.
// There a fake microphone feeds the capture, chunks go to a scripted engine, and finished segments
// come back through the handler that TaskRig installs. The tests steer the running task from
// outside, with settings written to the database and the live flag in the clip engine, and read
// the effects from segments, bus events, log lines and recorded engine calls. The task runs on a
// thread of its own, so an effect has to be waited for, and what both threads touch needs a lock
// or an atomic.
TEST(Overlap, RepeatedWordsOfThePreviousTailAreRemoved) {
  struct Case {
    std::optional<std::string> tail;
    std::string text;
    std::string expect;
  };
  // The end of the tail is compared with the start of the text, ignoring case. For "The Store was
  // closed" two words match and go; at least two are needed. Text without an overlap comes back
  // untouched, double blanks included, while a cut text is joined again with single spaces.
  const Case cases[] = {
      {"we went to the store", "The Store was closed", "was closed"},
      {"we went to the store", "store was closed", "store was closed"},  // one word is never removed
      {"we went to the store", "the store. Then", "the store. Then"},    // punctuation must match
      {"went to the store", "the store", ""},
      {std::nullopt, "  keeps   its spacing ", "  keeps   its spacing "},
      {"", "a  b", "a  b"},
      {"x y", "nothing  in common", "nothing  in common"},
      {"to the store", "to  the store  and   back", "and back"},  // removed words leave single spaces
      {"ÜBER ALLES", "über alles hinaus", "hinaus"},              // Unicode lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(remove_overlap(c.tail, c.text), c.expect) << c.text;
  // Seven words with a limit of six: the first one falls away, because the overlap is looked for
  // at the end.
  EXPECT_EQ(tail_words("one two three four five six seven", 6), "two three four five six seven");
  EXPECT_EQ(tail_words("  a   b ", 6), "a b");
  EXPECT_EQ(tail_words("", 6), "");
}

TEST(EngineChoice, ByBackendName) {
  test::TempDir data;
  test::TempDir bin;
  // An empty file will do, so the choice does not depend on what the program contains.
  const std::string cli = (bin / "whisper-cli").string();
  test::write_file(cli, "");
  struct Case {
    std::string backend, startup;
    std::string expect;
    // False covers the cloud backend and also names that match nothing exactly, such as "Local"
    // with a capital.
    bool local;
  };
  // For whisper.cpp the start-up path is kept when the file exists. /missing/whisper-cli gives way
  // to the bare command name, while my-whisper, which has no slash, is kept without such a file.
  const std::vector<Case> cases{
      {"local", "/usr/bin/faster-whisper", "/usr/bin/faster-whisper", true},
      {"local-whisper-cpp", cli, cli, true},
      {"local-whisper-cpp", "/opt/faster-whisper", "whisper-cli", true},  // passed over
      {"local-whisper-cpp", "/missing/whisper-cli", "whisper-cli", true},
      {"local-whisper-cpp", "my-whisper", "my-whisper", true},  // a command name
      {"elevenlabs", "/x/engine", "/x/engine", false},
      {"Local", "/x/engine", "/x/engine", false},
  };
  for (const auto& c : cases) {
    auto e = choose_engine(c.backend, data.path().string(), c.startup);
    EXPECT_EQ(e.engine_path, c.expect) << c.backend << " " << c.startup;
    EXPECT_EQ(e.local, c.local) << c.backend;
  }
  // This file must be written after the loop: once it is in the data directory it wins over the
  // start-up path for "local", and the first case above would no longer hold.
  const std::string xxl = (data / "faster-whisper-xxl").string();
  test::write_file(xxl, "");
  EXPECT_EQ(choose_engine("local", data.path().string(), "/usr/bin/faster-whisper").engine_path, xxl);
}

TEST(SegmentRow, DetailsBecomeCompactJson) {
  TranscriptSegment s;
  s.text = "hello";
  s.start_ms = 1000;
  s.end_ms = 13000;
  s.rms_db = -12.5f;
  s.peak_db = -3.0f;
  s.crest_factor = 6.0f;
  // Without details the levels still reach the row, while the speaker and JSON columns stay empty.
  auto plain = transcription_row(s);
  EXPECT_FALSE(plain.stream_id);
  EXPECT_EQ(plain.rms_db, -12.5f);
  EXPECT_FALSE(plain.speaker_id);
  EXPECT_FALSE(plain.words_json);
  EXPECT_FALSE(plain.audio_events_json);

  TranscriptDetails d;
  d.speakers = {"spk_1"};
  // A word without a speaker is written with an explicit null rather than without the key, and
  // whole times come out as 1.0 and 2.0.
  d.words = {SttWord{" hi", std::nullopt, 0.5, 0.75}, SttWord{"x", "spk_1", 1, 2}};
  d.audio_events = {SttAudioEvent{"(laughter)", 1.5, 2.0}};
  d.entities = {model::Entity{"Anna", "name", 0, 4}};
  d.subtitle_content = "1\n";
  s.details = d;
  auto row = transcription_row(s);
  EXPECT_EQ(row.speaker_id.value_or(""), "spk_1");
  EXPECT_EQ(
      row.words_json.value_or(""),
      R"([{"text":" hi","start":0.5,"end":0.75,"speaker_id":null},{"text":"x","start":1.0,"end":2.0,"speaker_id":"spk_1"}])");
  EXPECT_EQ(row.audio_events_json.value_or(""), R"j([{"text":"(laughter)","start":1.5,"end":2.0}])j");
  EXPECT_EQ(row.entities_json.value_or(""), R"([{"text":"Anna","entity_type":"name","start_char":0,"end_char":4}])");
  EXPECT_EQ(row.subtitle_content.value_or(""), "1\n");
  // A row has room for one speaker, so two names give none rather than the first of them.
  d.speakers = {"a", "b"};
  s.details = d;
  EXPECT_FALSE(transcription_row(s).speaker_id) << "two speakers: none";
}

TEST(CloudResults, TimesNamesAndSwitches) {
  // Times are cut toward zero: 1.2345 s is 1234.5 ms and becomes 1234, and -0.9 ms becomes 0.
  // Converting NaN or an oversized value straight to an integer is undefined in C++, so NaN gives
  // 0 and huge values stop at the ends of the range.
  EXPECT_EQ(seconds_to_ms(1.2345), 1234);
  EXPECT_EQ(seconds_to_ms(-0.0009), 0);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0);
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(seconds_to_ms(-1e300), std::numeric_limits<std::int64_t>::min());
  // Brackets are stripped only from the two ends, and the rest is put in lower case. " (applause)
  // " starts and ends with a blank, so its brackets stay; in "(foot(steps))" the inner opening
  // bracket stays while both closing ones go.
  EXPECT_EQ(normalise_audio_event("((Laughter))"), "laughter");
  EXPECT_EQ(normalise_audio_event(" (applause) "), " (applause) ");
  EXPECT_EQ(normalise_audio_event("(MUSIC"), "music");
  EXPECT_EQ(normalise_audio_event("(foot(steps))"), "foot(steps");
}

struct StateRig {
  test::TempDir dir;
  // io and pool stand before state because members are destroyed in reverse order: the state has
  // to go while the executor and pool it was made with still exist.
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;
  StateRig() {
    Config config;
    config.data_dir = dir.path().string();
    config.relay_url = "http://127.0.0.1:1";
    config.relay_code = "c";
    config.relay_token = "t";
    state = test::make_test_state(io.get_executor(), pool, config);
  }
  // For a TaskRig this runs after its own destructor has joined the io thread, so that thread can
  // hand no more work to the pool.
  ~StateRig() { pool.join(); }
};

TEST(CloudResults, EventsInOrderAndClipsForSwitchedOnKinds) {
  StateRig rig;
  // Subscribed before anything is published, so that the events reach this receiver.
  auto bus = rig.state->event_bus.subscribe();
  TranscriptDetails d;
  d.subtitle_content = "1\nsub";
  // One event for each clip rule: laughter is switched on, applause is switched off, footsteps is
  // no known kind, and music is on but has no usable end time.
  d.audio_events = {SttAudioEvent{"((Laughter))", 0.5, 1.25}, SttAudioEvent{"(applause)", 2, 3},
                    SttAudioEvent{"(footsteps)", 4, 5}, SttAudioEvent{"(music)", 6, std::nan("")}};
  d.entities = {model::Entity{"Anna", "name", 0, 4}};
  std::vector<std::pair<std::string, std::string>> clips;
  // The two large numbers are the chunk's start and end in milliseconds, while event times are
  // seconds within the chunk. Laughter at 0.5 to 1.25 s is therefore published as 1000500 to
  // 1001250.
  publish_cloud_results(
      *rig.state, 1'000'000, 1'012'000, d, "srt",
      AudioEventSwitches{.applause = false, .laughter = true, .cheering = true, .music = true},
      [&](const std::string& label, const json& meta) { clips.emplace_back(label, model::dump(meta)); });
  std::vector<std::pair<std::string, std::string>> events;
  while (auto item = bus.try_recv()) {
    // Only the first alternative of a received item carries an event.
    if (item->index() != 0) continue;
    const auto& e = *std::get<0>(*item);
    events.emplace_back(std::string(sse_wire_name(e.kind)), e.data);
  }
  // One subtitle, four audio events, one privacy alert. The switches hold back clips, not events,
  // so applause and footsteps are published as well.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].first, "cloud-subtitle-chunk");
  EXPECT_EQ(json::parse(events[0].second),
            json::parse(R"({"content":"1\nsub","format":"srt","start_ms":1000000,"end_ms":1012000})"));
  EXPECT_EQ(events[1].first, "cloud-audio-event");
  // The event keeps the label as the service sent it, brackets included; the clip below gets the
  // normalised "laughter".
  EXPECT_EQ(json::parse(events[1].second),
            json::parse(R"j({"event_type":"((Laughter))","start_ms":1000500,"end_ms":1001250})j"));
  EXPECT_EQ(events[4].first, "cloud-audio-event");
  EXPECT_EQ(events[5].first, "privacy-alert");
  // An entity has no time of its own, so the alert carries the start of the chunk.
  EXPECT_EQ(json::parse(events[5].second), json::parse(R"({"entity_type":"name","text":"Anna","timestamp":1000000})"));
  ASSERT_EQ(clips.size(), 2u) << "applause is switched off, footsteps is no clip kind";
  EXPECT_EQ(clips[0].first, "laughter detected");
  EXPECT_EQ(clips[0].second, R"({"end":1.25,"event_type":"laughter","source":"elevenlabs","start":0.5})");
  EXPECT_EQ(clips[1].first, "music detected");
  // JSON has no NaN, so the missing end time is written as null. Clip times remain seconds within
  // the chunk, unlike those of the events.
  EXPECT_EQ(clips[1].second, R"({"end":null,"event_type":"music","source":"elevenlabs","start":6.0})");
}

// ---------------------------------------------------------------------------
// The task

struct TaskRig : StateRig {
  test::FakeMicrophone mic;
  test::FakeEngine engine;
  test::TempDir scratch;
  std::thread thread;
  // Keeps io.run() from returning while the task has nothing pending, and also after it has ended,
  // until the destructor lets go.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Guards segments, which the handler fills on the io thread while the test reads them on its
  // own.
  std::mutex m;
  std::vector<TranscriptSegment> segments;
  // Set on the io thread when the task finishes and polled by the test, hence atomic.
  std::atomic<bool> ended{false};

  // The text is an ffmpeg lavfi source, so the "microphone" plays a generated signal; the default
  // is a steady 440 Hz tone.
  explicit TaskRig(const std::string& lavfi = "sine=frequency=440:sample_rate=16000") : mic(lavfi) {}

  // Writes through a connection of its own, as another part of the agent would, and the running
  // task has to notice the change by itself. A failed ASSERT leaves only this helper, not the
  // calling test.
  void settings(const std::string& sql) {
    auto conn = db::open_db(state->db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(sql)) << sql;
  }
  void live(bool on) {
    std::lock_guard lk(state->clip_engine->live_mutex);
    // The 1 merely marks the period as live; an empty value means that nothing is live.
    state->clip_engine->live.live_since_ms = on ? std::optional<std::int64_t>(1) : std::nullopt;
  }
  // Short pauses keep the waits in the tests brief, and a scratch directory of the rig's own lets
  // a test look at what the task creates there.
  TranscriberOptions options() {
    TranscriberOptions o;
    o.capture.ffmpeg_program = mic.program().string();
    o.capture.restart_pause = 200ms;
    o.blocked_pause = 200ms;
    o.idle_pause = 100ms;
    o.temp_dir = scratch.path().string();
    return o;
  }
  void start(TranscriptSegmentHandler extra = {}, std::optional<TranscriberOptions> opts = {}) {
    TranscriptSegmentHandler on = [this, extra](const TranscriptSegment& s) {
      {
        std::lock_guard lk(m);
        segments.push_back(s);
      }
      // Called after the lock is released: an extra handler that asked for segment_count() would
      // otherwise block on the same mutex for good.
      if (extra) extra(s);
    };
    // Has to happen before the task is spawned, which reads the model and the engine's path from
    // the configuration.
    test::change_config(*state, [this](Config& c) {
      c.whisper_model_path = "small.en";
      c.whisper_cli_path = engine.program().string();
    });
    // The task is only queued here and begins once the thread below runs io. The completion
    // handler ignores the exception, so ended means that the task is over, not that it went well.
    asio::co_spawn(io,
                   run_transcriber(state, state->shutdown_flag->subscribe(), std::move(on), opts.value_or(options())),
                   [this](std::exception_ptr) { ended = true; });
    thread = std::thread([this] { io.run(); });
  }
  void shutdown() {
    state->shutdown_flag->send(true);
    // The result of the wait is dropped: if the task does not end within 30 s, ended simply stays
    // false for the caller to check.
    wait([&] { return ended.load(); });
  }
  ~TaskRig() {
    // Without start() there is no thread and nothing to undo. Otherwise the task is ended first,
    // then io is released and stopped, and the thread is joined last; destroying a joinable
    // std::thread would terminate the program, and the thread still uses members of this rig.
    if (thread.joinable()) {
      if (!ended) shutdown();
      work.reset();
      io.stop();
      thread.join();
    }
  }
  // Polls every 20 ms and tests the condition before looking at the clock, so one that already
  // holds succeeds at once. It runs on the calling thread, so a condition that reads shared data
  // has to take the lock itself.
  bool wait(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::size_t segment_count() {
    std::lock_guard lk(m);
    return segments.size();
  }
};

TEST(Transcriber, SpokenChunksBecomeSegmentsEventsAndRows) {
  TaskRig rig;
  test::LogCapture log;
  rig.settings(
      "UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local-whisper-cpp', audio_source = "
      "'alsa_input.mic'");
  // The second answer repeats the last two words of the first, "there general", so only "kenobi"
  // should remain of it.
  rig.engine.script({{0, "hello there general\n", "", std::nullopt, 0},
                     {0, "there general kenobi\n", "", std::nullopt, 0},
                     {0, "there general kenobi\n", "", std::nullopt, 0}});
  rig.live(true);
  auto bus = rig.state->event_bus.subscribe();
  auto [rows_tx, rows_rx] = Queue<db::NewTranscription>::make(rig.io.get_executor(), 0);
  rig.settings("INSERT INTO streams (id, mode) VALUES (42, 'recording')");
  // The rows are expected to carry this stream number, which the last query of the test checks.
  rig.state->current_stream_id.set(42);
  asio::co_spawn(rig.io, run_transcription_writer(std::move(rows_rx), rig.state, {200ms, 5}), asio::detached);
  rig.start([tx = rows_tx, engine = rig.state->clip_engine](const TranscriptSegment& s) mutable {
    on_transcript_segment(tx, *engine, s);
  });
  // Drops the test's own sender, leaving the one inside the handler. If this one stayed, the
  // writer's queue would remain open after the task has ended.
  rows_tx = {};
  ASSERT_TRUE(rig.wait([&] { return rig.segment_count() >= 2; })) << log.dump();
  {
    std::lock_guard lk(rig.m);
    EXPECT_EQ(rig.segments[0].text, "hello there general");
    EXPECT_EQ(rig.segments[1].text, "kenobi") << "the overlap with the previous tail is removed";
    for (const auto& s : rig.segments) {
      const auto span = s.end_ms - s.start_ms;
      EXPECT_GT(span, 0);
      EXPECT_LE(span, 3000) << "times follow the samples taken, at most the 3 s window";
      // Segment times are wall-clock milliseconds since the epoch; a minute of tolerance allows
      // for a slow machine.
      EXPECT_NEAR(
          s.end_ms,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          60000);
      // The generated sine has amplitude 1/8: about -21 dB RMS, measured by ffmpeg.
      EXPECT_GT(s.rms_db, -30.0f);
      EXPECT_LT(s.rms_db, -12.0f);
    }
  }
  ASSERT_TRUE(rig.wait([&] { return rig.engine.calls().size() >= 3; }));
  // The fourth argument of the recorded microphone command is the audio source from the settings.
  EXPECT_EQ(rig.mic.runs().at(0).at(3), "alsa_input.mic");
  const auto calls = rig.engine.calls();
  EXPECT_EQ(calls[0].args.at(0), "-m");
  EXPECT_EQ(calls[0].args.at(1), (fs::path(current_config(*rig.state)->data_dir) / "ggml-small.en.bin").string());
  const std::string wav = calls[0].args.back();
  EXPECT_EQ(fs::path(wav).filename(), "_whisper_chunk.wav");
  // Looked at while the task is running, since it is gone after the shutdown. It lies directly in
  // the given temporary directory and is open to its owner only, because it holds the recorded
  // speech.
  const fs::path private_dir = fs::path(wav).parent_path();
  EXPECT_EQ(private_dir.parent_path(), rig.scratch.path());
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<json> published;
  while (auto item = bus.try_recv())
    if (item->index() == 0 && std::get<0>(*item)->kind == SseKind::Transcription)
      published.push_back(json::parse(std::get<0>(*item)->data));
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0]["text"], "hello there general");
  EXPECT_TRUE(published[0]["speaker_id"].is_null());
  EXPECT_EQ(published[0]["audio_events"], json::array());

  rig.shutdown();
  EXPECT_FALSE(fs::exists(private_dir)) << "the scratch directory goes with the task";
  for (int pid : rig.mic.pids()) EXPECT_TRUE(rig.wait([&] { return !test::process_alive(pid); })) << pid;
  // The writer ends with the last sender and stores what it has.
  ASSERT_TRUE(rig.wait([&] {
    auto conn = db::open_db(rig.state->db_path);
    return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM transcriptions").value().value_or(0) >= 2;
  }));
  auto conn = db::open_db(rig.state->db_path);
  auto first = conn->query_value<std::string>("SELECT text FROM transcriptions ORDER BY id LIMIT 1");
  EXPECT_EQ(first.value().value_or(""), "hello there general");
  // Compares the number of rows that meet the conditions with the number of all rows, so a single
  // row that differs fails it. The two fallback values, 0 and -1, differ so that two missing
  // counts cannot pass as equal.
  EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM transcriptions WHERE stream_id = 42 AND rms_db IS "
                                            "NOT NULL AND words_json IS NULL")
                .value()
                .value_or(0),
            conn->query_value<std::int64_t>("SELECT COUNT(*) FROM transcriptions").value().value_or(-1));
}

TEST(Transcriber, QuietMicrophoneRunsNoEngine) {
  TaskRig rig("anullsrc=r=16000:cl=mono");
  test::LogCapture log;
  rig.settings("UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local-whisper-cpp'");
  rig.live(true);
  rig.start();
  // Several chunks are cut and measured, none is transcribed.
  ASSERT_TRUE(rig.wait([&] { return log.count("[transcriber] starting AudioCapture for source: default") == 1; }));
  // The wait above shows that the capture really began; without it, a task that did nothing would
  // pass too. Four seconds leave time for several chunks of one second.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(rig.engine.calls().empty()) << log.dump();
  EXPECT_EQ(rig.segment_count(), 0u);
  // A chunk that failed to be measured would also run no engine, so failures are ruled out
  // separately.
  EXPECT_EQ(log.count("[transcriber] chunk failed"), 0u) << log.dump();
}

// A stand-in microphone speaking a sentence made with espeak-ng, then
// silence: the speech passes the loudness gate and is transcribed with its
// levels, the silence after it runs no engine.
TEST(Transcriber, SpeechPassesTheGateAndTheSilenceAfterItDoesNot) {
  test::TempDir voice;
  const fs::path wav = voice / "speech.wav";
  ProcessOptions say;
  say.argv = {"espeak-ng", "-w", wav.string(), "this is the stand in microphone speaking one two three four"};
  // The speech file has to be complete before the microphone opens it.
  auto said = run_capture(say, std::chrono::seconds(60));
  ASSERT_TRUE(said && said->status == 0) << (said ? said->err : said.error().message);
  // amovie plays the file, aresample brings it to the 16000 Hz of a chunk, and apad adds endless
  // silence, so the stream goes on after the sentence instead of ending.
  TaskRig rig("amovie=" + wav.string() + ",aresample=16000,apad");
  test::LogCapture log;
  rig.settings("UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local-whisper-cpp'");
  rig.engine.script({{0, "this is the stand in microphone\n", "", std::nullopt, 0}});
  rig.live(true);
  rig.start();
  ASSERT_TRUE(rig.wait([&] { return rig.segment_count() >= 1; })) << log.dump();
  {
    std::lock_guard lk(rig.m);
    EXPECT_EQ(rig.segments[0].text, "this is the stand in microphone");
    // Speech: loud enough for the gate, well below full scale, peaks far above its mean.
    EXPECT_GT(rig.segments[0].rms_db, -45.0f);
    EXPECT_LT(rig.segments[0].rms_db, -3.0f);
    // A steady tone has a crest factor of only 1.41, so a value above 2 points to real speech.
    EXPECT_GT(rig.segments[0].crest_factor, 2.0f);
  }
  // The sentence lasts about 3.5 s; once the windows hold only silence no engine runs.
  std::this_thread::sleep_for(6s);
  // How many windows still contain speech depends on timing, so the test asks only that the count
  // stops growing, not for a fixed number.
  const auto settled = rig.engine.calls().size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(rig.engine.calls().size(), settled) << log.dump();
  EXPECT_GE(settled, 1u);
  EXPECT_EQ(log.count("[transcriber] chunk failed"), 0u) << log.dump();
}

TEST(Transcriber, DisablingOrLeavingTheLivePeriodStopsTheCapture) {
  TaskRig rig;
  test::LogCapture log;
  rig.settings("UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local-whisper-cpp'");
  rig.engine.script({{0, "words\n", "", std::nullopt, 0}});
  rig.start();
  // Nothing live: no capture.
  ASSERT_TRUE(log.wait_for("[transcriber] activated (backend=local-whisper-cpp", 20s)) << log.dump();
  // Three times the idle pause, long enough for the task to look again and start a capture if it
  // wrongly wanted to.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.mic.runs().empty());
  rig.live(true);
  ASSERT_TRUE(rig.wait([&] { return rig.segment_count() >= 1; })) << log.dump();
  rig.settings("UPDATE transcriber_config SET enabled = 0");
  ASSERT_TRUE(log.wait_for("[transcriber] deactivated", 20s)) << log.dump();
  ASSERT_TRUE(log.wait_for("[transcriber] stopping AudioCapture (not capturing)", 20s));
  for (int pid : rig.mic.pids()) EXPECT_TRUE(rig.wait([&] { return !test::process_alive(pid); })) << pid;
  rig.settings("UPDATE transcriber_config SET enabled = 1");
  // The 2 asks for the second occurrence, because the line from the first activation is already in
  // the log and would end the wait at once.
  ASSERT_TRUE(log.wait_for("[transcriber] activated (backend=local-whisper-cpp", 20s, 2)) << log.dump();
  ASSERT_TRUE(log.wait_for("[transcriber] starting AudioCapture for source: default", 20s, 2));
  rig.live(false);
  ASSERT_TRUE(log.wait_for("[transcriber] stopping AudioCapture (not capturing)", 20s, 2)) << log.dump();
  // Leaving the live period stops the capture but does not count as a deactivation, so only the
  // change of the setting is logged as one.
  EXPECT_EQ(log.count("[transcriber] deactivated"), 1u);
}

TEST(Transcriber, BackendsThatCannotWorkWaitAndLeaveTheCaptureRunning) {
  TaskRig rig;
  test::LogCapture log;
  rig.settings("UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local-whisper-cpp'");
  rig.engine.script({{0, "words\n", "", std::nullopt, 0}});
  rig.live(true);
  rig.start();
  ASSERT_TRUE(rig.wait([&] { return rig.segment_count() >= 1; })) << log.dump();
  rig.settings("UPDATE transcriber_config SET stt_backend = 'deepgram'");
  ASSERT_TRUE(log.wait_for("[transcriber] cloud backend 'deepgram' selected but no API key configured", 20s, 2))
      << log.dump();
  // One run in total: the microphone was not stopped and started again while the backend was
  // waiting.
  EXPECT_EQ(rig.mic.runs().size(), 1u);
  EXPECT_FALSE(log.contains("[transcriber] stopping AudioCapture"));
  for (int pid : rig.mic.pids()) EXPECT_TRUE(test::process_alive(pid)) << "the capture keeps running";
  // No engine runs while the key is missing, so a higher count later means that the stored key was
  // picked up, without a restart.
  const auto calls = rig.engine.calls().size();
  // A stored key lets it through.
  auto enc = encrypt_secret(*rig.state->secret_key, "key-123");
  ASSERT_TRUE(enc);
  {
    // The key is stored encrypted with the state's own secret key, and the nonce goes with it
    // because decryption needs both.
    auto conn = db::open_db(rig.state->db_path);
    ASSERT_TRUE(conn->execute("INSERT INTO secrets (key, ciphertext, nonce) VALUES ('stt_deepgram_key', ?1, ?2)",
                              enc->ciphertext, enc->nonce));
  }
  ASSERT_TRUE(rig.wait([&] { return rig.engine.calls().size() > calls; })) << log.dump();
  EXPECT_EQ(test::FakeEngine::flag_value(rig.engine.calls().back(), "--output_format").value_or(""), "json")
      << "another cloud name runs the faster-whisper command";
}

TEST(Transcriber, GpuFallbackIsRememberedUntilTheSettingsChange) {
  TaskRig rig;
  test::LogCapture log;
  rig.settings("UPDATE transcriber_config SET chunk_seconds = 1, stt_backend = 'local', compute_device = 'cuda'");
  const std::string ok_json = R"({"segments":[{"text":"fine"}]})";
  // The first run is the start-up probe.
  rig.engine.script({{0, "usage", "", std::nullopt, 0},
                     {1, "", "CUBLAS_STATUS_NOT_SUPPORTED", std::nullopt, 0},
                     {0, "", "", ok_json, 0}});
  rig.live(true);
  rig.start();
  // Four calls are the probe, the failed GPU attempt, its float16 retry, and the next chunk. The
  // last scripted answer serves the fourth call as well.
  ASSERT_TRUE(rig.wait([&] { return rig.engine.calls().size() >= 4; })) << log.dump();
  auto calls = rig.engine.calls();
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--help"}));
  EXPECT_EQ(calls[0].env["GLIBC_TUNABLES"], "glibc.rtld.execstack=2");
  EXPECT_EQ(test::FakeEngine::flag_value(calls[1], "--compute_type").value_or(""), "");
  EXPECT_EQ(test::FakeEngine::flag_value(calls[2], "--compute_type").value_or(""), "float16");
  EXPECT_EQ(test::FakeEngine::flag_value(calls[3], "--compute_type").value_or(""), "float16")
      << "the next chunk goes straight to float16";
  EXPECT_FALSE(log.contains("local STT binary not found"));
  // The language has nothing to do with the GPU, yet changing it is enough to clear the remembered
  // fallback.
  rig.settings("UPDATE transcriber_config SET language = 'de'");
  ASSERT_TRUE(log.wait_for("[transcriber] settings changed, re-enabling GPU attempts", 20s)) << log.dump();
  // Counted after the log line, so the call at index seen is the first one made under the new
  // settings: German, and again without a compute type.
  const auto seen = rig.engine.calls().size();
  ASSERT_TRUE(rig.wait([&] { return rig.engine.calls().size() > seen; }));
  auto last = rig.engine.calls()[seen];
  EXPECT_EQ(test::FakeEngine::flag_value(last, "--language").value_or(""), "de");
  EXPECT_EQ(test::FakeEngine::flag_value(last, "--compute_type").value_or(""), "");
}

TEST(Transcriber, NoSettingsRowRunsWithDefaultsAndShutdownEndsIt) {
  TaskRig rig;
  test::LogCapture log;
  // The row is removed before the start, so the task has to fall back on its defaults, among them
  // the "local" backend.
  rig.settings("DELETE FROM transcriber_config");
  rig.start();
  ASSERT_TRUE(log.wait_for("[transcriber] activated (backend=local", 20s)) << log.dump();
  EXPECT_TRUE(log.contains("[transcriber] starting (model: small.en, cli: " + rig.engine.program().string() + ")"));
  // Nothing was ever live, so the shutdown has to reach a task that is merely waiting; no
  // microphone was opened in the meantime.
  rig.shutdown();
  EXPECT_TRUE(rig.ended);
  EXPECT_TRUE(rig.mic.runs().empty());
}

}  // namespace
}  // namespace vantorel
